#pragma once
// The client side of a CPipeServer pipe: connects once, or keeps trying in the
// background and reconnects after the server goes away. Each connection has its
// own receive thread, dispatch thread and queue, shared with those threads.
// The threads outlive their bounded waits: a client whose handlers may block
// past Disconnect is shared-owned, and they keep it alive until they return.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/PipeServer.h"
#include "platform/pipe/Pipe.h"
#include "platform/thread/Thread.h"

struct PipeClientConfig {
  CString strPipeName;       // "\\.\pipe\<name>"
  int nRecvBufferSize = 1500;
  int nReconnect = 0;        // 0: connect once; else keep trying and reconnect
  int nRetryInterval = 1000;  // milliseconds between attempts
};

class CPipeClient : public std::enable_shared_from_this<CPipeClient> {
 public:
  CPipeClient();
  virtual ~CPipeClient();
  CPipeClient(const CPipeClient&) = delete;
  CPipeClient& operator=(const CPipeClient&) = delete;

  // Runs on the dispatch thread; -1 ends the dispatching of this connection.
  virtual int OnReceive(const PipeMessage& msg);
  // Runs on the thread that connected, before any message is read.
  virtual void OnConnect();
  // The server went away: closes the connection and, with reconnect on, starts
  // trying again.
  virtual void OnDisconnect();

  // A connected client ends its connection first, as Disconnect would.
  bool Connect(const PipeClientConfig& config);
  // Ends the connection and any reconnecting; waits for a connect in flight
  // (unless called from OnConnect, which that connect is running). Afterwards the
  // threads start no handler, and those that outlived their waits touch the client
  // only under the hold they took before.
  void Disconnect();
  // Writes one message (as many bytes as its header says) in one write.
  bool Send(const void* pMsg);

  bool IsConnected() const { return m_bConnected.load(); }
  int GetConnectCount() const { return m_nConnectCount.load(); }
  // Credentials of the server on the current connection.
  bool GetServerPeer(npipe::PeerCred& out);

 protected:
  // Bounds of the waits (milliseconds); tests shorten them.
  struct Waits {
    uint32_t nDispatchThreadMs = 3000;  // a receive thread, for its dispatch thread
    uint32_t nRecvThreadMs = 10000;     // Disconnect, for the receive thread
    uint32_t nConnectThreadMs = 10000;  // OnDisconnect and Disconnect, for the connect thread
    uint32_t nSendMs = 5000;            // a write to a server that does not read
  };
  Waits m_waits;

 private:
  struct Session;
  struct Core;  // one round, from Connect to Disconnect
  using CorePtr = std::shared_ptr<Core>;
  using SessionPtr = std::shared_ptr<Session>;

  // The client as its threads know it: they call into it only under a hold taken
  // before its Disconnect (a shared-owned client then lives until they let it go).
  struct Self {
    CPipeClient* raw;
    std::weak_ptr<CPipeClient> weak;
  };
  static CPipeClient* Hold(const Self& self, Core& core, std::shared_ptr<CPipeClient>& hold);
  static void ConnectThread(const Self& self, const CorePtr& core);
  static void RecvThread(const Self& self, const CorePtr& core, const SessionPtr& s, uint32_t dispatchWait);
  static void DispatchThread(const Self& self, const CorePtr& core, const SessionPtr& s);
  bool TryConnect(const CorePtr& core, const PipeClientConfig& config);
  void StartConnectThread();
  PipeClientConfig GetConfig();
  // Ends the current connection as its owner: no OnDisconnect for it.
  void CloseSession();
  // True inside OnConnect, on the thread making that connection.
  bool OnConnectingThread() const;

  std::mutex m_stateLock;         // round, config, session and thread objects
  CorePtr m_core;
  std::mutex m_connectLock;       // one connect attempt at a time, and Disconnect waits for it
  PipeClientConfig m_config;
  SessionPtr m_session;  // the current connection (read and write handle)
  std::unique_ptr<thr::WorkerThread> m_recvThread;
  std::unique_ptr<thr::WorkerThread> m_connectThread;
  thr::CriticalSection m_sendLock;
  std::atomic<bool> m_bConnected{false};
  std::atomic<int> m_nConnectCount{0};
  std::atomic<bool> m_bReconnectPending{false};
  std::atomic<bool> m_bReconnect{false};
  std::atomic<uint32_t> m_connectingTid{0};  // the thread running OnConnect, 0 when none
};
