#pragma once
// Named pipes. A Windows pipe pair <name>"_S"/<name>"_R" is one AF_UNIX
// SOCK_SEQPACKET connection: the server writes on it and reads from it, one
// write is one message, and a message is never split or merged.
//
// Names: "\\.\pipe\<name>" (any case) becomes a socket in the machine root's
// "pipe" folder. The socket's file name is <name> lower-cased when it is short
// and made of [a-z0-9_.-]; otherwise "h-" plus a 64-bit hash of the lower-cased
// name. A socket address holds at most 107 bytes of path: when
// "<root>/pipe/<file>" is longer, the folder is opened and the socket is reached
// as "/proc/self/fd/<folder fd>/<file>", which stays short whatever the root is.
//
// A live server holds "<file>.lock" (flock) for as long as it listens, so a
// second server cannot take a name in use, and a server that died leaves a
// stale socket that the next one replaces.
//
// Failures set win::GetLastError(): ERROR_FILE_NOT_FOUND (no server),
// ERROR_PIPE_BUSY (name held / backlog full), ERROR_BROKEN_PIPE (peer gone),
// ERROR_TIMEOUT (send time-out), ERROR_INVALID_NAME.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace npipe {

// Credentials of a process at the other end: of the one that connected, taken when
// the connection was made, or of the one that wrote a message, taken by the kernel
// when it was written (the pipes pass credentials with every message, so a process
// cannot speak as another that shares its connection).
struct PeerCred {
  bool valid = false;
  int32_t pid = 0;
  uint32_t uid = 0xFFFFFFFFu;
  uint32_t gid = 0xFFFFFFFFu;
  // The local system account (root) or the account this process runs as.
  bool IsPrivileged() const;
};

// File name of the pair's socket inside the pipe folder; "" when pipeName is not
// "\\.\pipe\<name>".
std::string SocketFileName(WStr pipeName);
// Host folder of the pipe namespace ("<root>/pipe"); "" without a machine root.
std::string PipeFolder();

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool IsOpen() const { return m_fd >= 0; }
  // Sends one message whole, waiting at most timeoutMs for room. Nothing of a
  // message that timed out was sent.
  bool Send(const void* data, size_t size, uint32_t timeoutMs);
  // Waits for one message and copies up to cap bytes of it. *size is the
  // message's full length (larger than cap when it did not fit; the rest is
  // gone). With `sender`, the credentials the kernel gave the message (not valid
  // when it gave none). False when the connection ended (peer closed, Shutdown,
  // error).
  bool Recv(void* buf, size_t cap, size_t* size, PeerCred* sender = nullptr);
  // Ends the connection both ways: a Recv blocked on another thread returns
  // false and later Sends fail. Safe from any thread; the descriptor stays
  // valid until Close or the destructor.
  void Shutdown();
  // Closes the descriptor; no other thread may be using the connection.
  void Close();
  const PeerCred& Peer() const { return m_peer; }
  int Fd() const { return m_fd; }

 private:
  friend class Listener;
  friend bool Connect(WStr pipeName, Connection& out);
  int m_fd = -1;
  PeerCred m_peer;
};

// The server end of a pipe name.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Takes the name and listens; backlog clients may wait to be accepted.
  bool Create(WStr pipeName, int backlog);
  bool IsOpen() const { return m_fd >= 0; }
  // Waits up to timeoutMs (win::INFINITE) for a client. False on time-out,
  // after Interrupt, or on an error.
  bool Accept(Connection& out, uint32_t timeoutMs);
  // Wakes a blocked Accept and fails every later one. Safe from any thread at
  // any time in the listener's life.
  void Interrupt();
  // Removes the socket and gives up the name; no Accept may be running.
  void Close();

 private:
  int m_fd = -1;
  int m_lockFd = -1;
  int m_wakeFd = -1;
  std::string m_file;
};

// One process that sent a message, held by a process descriptor: a later message
// is from it only when it carries the same process id while that process still
// runs, so an id the system gave again to another process never passes. Safe
// from any thread.
class BoundSender {
 public:
  BoundSender() = default;
  ~BoundSender();
  BoundSender(const BoundSender&) = delete;
  BoundSender& operator=(const BoundSender&) = delete;

  // Holds that process; false (holding none) when it has ended or the
  // credentials are not valid.
  bool Bind(const PeerCred& sender);
  void Reset();
  // The message with these credentials came from the held process.
  bool Same(const PeerCred& sender) const;

 private:
  mutable std::mutex m_lock;
  int m_pidfd = -1;
  int32_t m_pid = 0;
};

// Connects to a listening server at once; a missing or busy server is not
// waited for.
bool Connect(WStr pipeName, Connection& out);

}  // namespace npipe
