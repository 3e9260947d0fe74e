#pragma once
// Pipe messages and the base class of every pipe server.
//
// A connection is one duplex pipe (the "_S"/"_R" pair). Every message starts
// with PipeMessageHeader; each connection has a receive thread that reads whole
// messages into a queue and a dispatch thread that hands them, one at a time
// and in order, to PreCheck and OnReceive. Connections are shared between the
// server's list and their threads, so nothing a thread still uses is freed
// under it, and no call into the server starts once Stop has begun. A server
// that is shared-owned is held by the dispatch thread for each call into it: a
// handler that outlived Stop's wait keeps its server, and the last holder frees.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "common/LogFile.h"
#include "common/PipeQueue.h"
#include "platform/pipe/Pipe.h"
#include "platform/text/Text.h"
#include "platform/thread/Thread.h"

// The first 8 bytes of every message, little-endian: id, then the total size
// (header included). Id -1 ends the dispatching of a connection.
struct PipeMessageHeader {
  int32_t id = 0;
  uint32_t size = 0;

  static constexpr uint32_t kSize = 8;
  // False when fewer than 8 bytes are there.
  static bool Read(const void* data, size_t available, PipeMessageHeader& out);
  void Write(void* data) const;
};

// One received message, whole and checked (8 <= Size()), seen where it was
// queued: it is valid for the handler's call and holds exactly its own bytes.
class PipeMessage {
 public:
  PipeMessage(const uint8_t* data, uint32_t size, const npipe::PeerCred& sender = {})
      : m_data(data), m_size(size), m_sender(sender) {}
  int32_t Id() const;
  // The process that wrote the message, as the kernel saw it (not valid when
  // unknown). Rights go by the writer of each message, not by whoever connected.
  const npipe::PeerCred& Sender() const { return m_sender; }
  uint32_t Size() const { return m_size; }
  const uint8_t* Data() const { return m_data; }
  const uint8_t* Payload() const { return m_data + PipeMessageHeader::kSize; }
  uint32_t PayloadSize() const { return m_size - PipeMessageHeader::kSize; }

 private:
  const uint8_t* m_data;
  uint32_t m_size;
  npipe::PeerCred m_sender;
};

// The message at `offset` of a batch of whole, checked messages (as a
// PipeQueue hands them out); moves offset past it.
PipeMessage NextPipeMessage(const std::vector<uint8_t>& batch, size_t& offset);

// Header plus payload, ready to send.
std::vector<uint8_t> MakePipeMessage(int32_t id, const void* payload = nullptr, size_t payloadSize = 0);

// Splits what one read returned into whole messages (offset, size). Every
// message needs its header and a size of at least 8; the bytes must be exactly
// whole messages, else none of them is used (false).
bool SplitPipeMessages(const uint8_t* data, size_t size, std::vector<std::pair<size_t, uint32_t>>& out);

struct PipeConfig {
  int nMaxConnections = 1;
  int nInBufferSize = 1500;   // also the largest message received
  int nOutBufferSize = 1500;
  int nDefaultTimeOut = 0;
  CString strPipeName;        // "\\.\pipe\<name>"; "_S" and "_R" are its two directions
};

class CPipeServer;

// One accepted client, owned jointly by its server's list and its threads.
class PipeConnection {
 public:
  // Lines the messages of one connection may add, within its account's budget, so one
  // chatty connection does not take the lines of the account's others.
  static constexpr uint32_t kUntrustedLogLines = 16;

  explicit PipeConnection(size_t queueLimit) : m_queue(queueLimit), m_messageLines(kUntrustedLogLines) {}
  int PipeId() const { return m_nPipeId; }
  // This connection among all of its server's, never reused (a pipe id is, once its
  // connection has gone); 0 for none.
  uint64_t Serial() const { return m_nSerial; }
  // Who is at the other end (taken when it connected).
  const npipe::PeerCred& Peer() const { return m_pipe.Peer(); }

 private:
  friend class CPipeServer;
  int m_nPipeId = -1;
  uint64_t m_nSerial = 0;
  npipe::Connection m_pipe;  // stands for both the "_S" and the "_R" handle
  thr::WorkerThread m_recvThread;
  thr::WorkerThread m_dispatchThread;
  PipeQueue m_queue;
  // The log lines of the connecting account, shared by all of its connections.
  std::shared_ptr<LogBudget> m_logBudget;
  LogBudget m_messageLines;
  // Under the server's gate: a handler (or the OnDisconnect) of this connection is
  // running on its dispatch thread; OnDisconnect is owed once it returns;
  // OnDisconnect was called.
  bool m_bInCall = false;
  bool m_bDisconnectOwed = false;
  bool m_bDisconnected = false;
  thr::Event m_callDone{true, true};  // set while no call of the dispatch thread runs
};

class CPipeServer : public std::enable_shared_from_this<CPipeServer> {
 public:
  CPipeServer();
  virtual ~CPipeServer();
  CPipeServer(const CPipeServer&) = delete;
  CPipeServer& operator=(const CPipeServer&) = delete;

  virtual bool Start(const PipeConfig& config);
  // Runs on the connection's dispatch thread; -1 ends that connection's dispatching.
  virtual int OnReceive(int nPipeId, const PipeMessage& msg);
  virtual int PreCheck(const PipeMessage& msg);
  virtual void OnConnect(PipeConnection* pConn);
  // Once per connection: when its client has gone (after a handler of it has
  // returned), or from Stop, which calls it before returning even beside a
  // handler that outlived Stop's wait.
  virtual void OnDisconnect(PipeConnection* pConn);
  // Whether the message's writer answers for what it asks: a privileged process,
  // or (in the servers that have agent logins) the logged-in agent. The log lines
  // that the messages of any other writer cause, and those of an unprivileged
  // account's connects and disconnects, are bounded per account over time, across
  // its connections: past the budget they are counted, and the count is written
  // once the window has passed.
  virtual bool IsTrustedSender(int nPipeId, const PipeMessage& msg);

  // Writes one message (as many bytes as its header says) to the connection
  // with that id / to every connection.
  bool SendTo(const void* pMsg, int nPipeId);
  bool Broadcast(const void* pMsg);
  void Stop();
  void RemoveConnection(PipeConnection* pConn);

  void SetName(const CString& name) { m_strName = name; }
  const CString& GetName() const { return m_strName; }
  int GetConnectionCount();
  bool IsStopping() const;
  // Credentials of the client on that connection; false when there is none.
  bool GetPeer(int nPipeId, npipe::PeerCred& out);
  // The serial of the connection that has that id now; 0 when none has.
  uint64_t ConnectionSerial(int nPipeId);
  // True when that client runs as the local system account or as this process's account.
  bool IsPeerPrivileged(int nPipeId);
  // True when the message was written by the process that made its connection
  // (not by one it forked or handed the connection to).
  bool FromConnector(int nPipeId, const PipeMessage& msg);
  // The writer of a login message, when it may log in at all: a privileged one, or
  // the process that made the connection; not valid otherwise.
  npipe::PeerCred LoginWriter(int nPipeId, const PipeMessage& msg);
  // The most bytes one connection has had queued, waiting for its handler.
  size_t GetPeakQueuedBytes();

  // Instances of one pipe that one unprivileged account may hold at once.
  static constexpr int kMaxConnectionsPerAccount = 4;

 protected:
  // Bounds of the waits (milliseconds on the process clock); tests shorten them.
  struct Waits {
    uint32_t nRecvThreadMs = 10000;      // Stop, for each receive thread
    uint32_t nDispatchThreadMs = 60000;  // a receive thread, for its dispatch thread
    uint32_t nListenerMs = 10000;        // Stop, for the listener thread
    uint32_t nSendMs = 5000;             // a write to a client that does not read
  };
  Waits m_waits;
  PipeConfig m_config;

 private:
  struct Core;
  using ConnPtr = std::shared_ptr<PipeConnection>;

  // The server as its threads know it. They outlive bounded waits, so they are not
  // its members' calls: each touches the server only under a hold taken while it is
  // not stopping (a shared-owned server) or before its stop (any other).
  struct Self {
    CPipeServer* raw;
    std::weak_ptr<CPipeServer> weak;
  };
  static CPipeServer* HoldLocked(const Self& self, const Core& core, std::shared_ptr<CPipeServer>& hold);
  static void ListenThread(const Self& self, const std::shared_ptr<Core>& core);
  static void RecvThread(const Self& self, const std::shared_ptr<Core>& core, const ConnPtr& conn, uint32_t bufSize,
                         uint32_t dispatchWait);
  static void DispatchThread(const Self& self, const std::shared_ptr<Core>& core, const ConnPtr& conn);
  // Hands one message to the handlers; true when the dispatching ends.
  static bool Dispatch(const Self& self, const std::shared_ptr<Core>& core, const ConnPtr& conn,
                       const PipeMessage& msg);
  // Whether a client may have an instance now; under m_sendLock.
  bool HasSlotFor(const npipe::PeerCred& peer, int maxConn) const;
  uint32_t InBufferSize() const;
  // Called by a receive thread that may outlive the server: touches only what it owns.
  static void NotePeak(Core& core, PipeConnection& conn);
  bool WriteTo(PipeConnection& conn, const uint8_t* data, uint32_t size);
  // OnDisconnect once per connection, never while a handler of it runs.
  void NotifyDisconnect(const ConnPtr& conn, bool byStop);
  // After the OnDisconnect: the count of the account's lines left out of the log, when due.
  static void NoteDroppedLines(const PipeConnection& conn);
  void Unlist(PipeConnection* pConn);

  std::shared_ptr<Core> m_core;
  thr::WorkerThread m_listenThread;
  std::list<ConnPtr> m_connections;  // in order of acceptance, under m_sendLock
  uint64_t m_nLastSerial = 0;        // under m_sendLock
  CString m_strName;
  thr::CriticalSection m_sendLock;
};
