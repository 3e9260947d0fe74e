/*
 * Carries Windows-style named pipes over Unix SOCK_SEQPACKET sockets, which keep message
 * boundaries: one Send is one Recv. Server and client turn the pipe name into the same socket path
 * through SocketFileName and PipeFolder, so they meet without any registry. Listener::Create
 * claims the name with a file lock and binds the socket, then Accept hands out a Connection;
 * Connect makes the client's end. A false return from these, or from Send and Recv, leaves a
 * Windows error code set. Identity comes from the kernel: once per connection from ReadPeer, per
 * message from Recv, and BoundSender ties later messages to one live process.
 */
#include "platform/pipe/Pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/machine/Machine.h"
#include "platform/pipe/UnixAddress.h"

namespace npipe {
namespace {

constexpr char16_t kPrefix[] = u"\\\\.\\pipe\\";
constexpr size_t kMaxPlainName = 64;

void SetErr(DWORD e) { win::SetLastError(e); }

// The socket address of a file in the pipe folder.
class Address : public npipe::UnixAddress {
 public:
  explicit Address(const std::string& file) : UnixAddress(PipeFolder(), file) {}
};

// For a Unix socket SO_PEERCRED gives the identity recorded when the connection was made, not that
// of whoever writes later. For the writer of a given message use Recv's sender argument. On
// failure `out` is left untouched.
bool ReadPeer(int fd, PeerCred& out) {
  ucred c{};
  socklen_t len = sizeof(c);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0) return false;
  out.valid = true;
  out.pid = c.pid;
  out.uid = c.uid;
  out.gid = c.gid;
  return true;
}

// Takes each unit's low byte first, then its high byte, so the result does not depend on the
// machine's byte order. Server and client must get the same hash, so any change here moves every
// hashed pipe name to another file.
uint64_t Fnv1a(const std::u16string& s) {
  uint64_t h = 1469598103934665603ull;
  for (char16_t c : s) {
    h ^= static_cast<uint8_t>(c & 0xFF);
    h *= 1099511628211ull;
    h ^= static_cast<uint8_t>(c >> 8);
    h *= 1099511628211ull;
  }
  return h;
}

// Every message carries its writer's credentials (SCM_CREDENTIALS): set on the
// listener, accepted connections inherit it, and it is set on each again for
// kernels that do not pass it on.
void PassCredentials(int fd) {
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
}

// Gives the ready events (positive), 0 on time-out, or a negative value with errno set. POLLERR
// and POLLHUP can be returned even though they were not asked for.
int PollOne(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    return p.revents;
  }
}

}  // namespace

// Privileged means root or the same user this process runs as; credentials that were not obtained
// never count.
bool PeerCred::IsPrivileged() const { return valid && (uid == 0 || uid == ::geteuid()); }

// Names are lowered first, so spellings that differ only in case reach one socket: "\\.\pipe\Foo"
// gives "foo". A name with other characters, such as "a b" or one containing a backslash, or one
// over 64 units, becomes "h-" and 16 hex digits, which keeps it a single short path component. An
// empty result means the prefix is missing or nothing follows it.
std::string SocketFileName(WStr pipeName) {
  const std::u16string_view prefix(kPrefix);
  if (pipeName.size() <= prefix.size() || !text::StartsWithNoCase(pipeName, prefix)) return {};
  const std::u16string name = text::Lower(pipeName.substr(prefix.size()));
  bool plain = name.size() <= kMaxPlainName && name != u"." && name != u"..";
  for (char16_t c : name) {
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-' || c == u'.';
    if (!ok) plain = false;
  }
  // ".lock" is the name lock's suffix; keep socket names clear of it.
  if (plain && text::EndsWithNoCase(name, u".lock")) plain = false;
  if (plain) return text::ToUtf8(name);
  char buf[32];
  std::snprintf(buf, sizeof(buf), "h-%016llx", static_cast<unsigned long long>(Fnv1a(name)));
  return buf;
}

std::string PipeFolder() {
  if (machine::Root().empty()) return {};
  const std::string dir = machine::EnsureDir("pipe");
  // Any local account may reach the sockets; only the folder's owner adds names.
  ::chmod(dir.c_str(), 0755);
  return dir;
}

// ---- Connection ----

Connection::~Connection() { Close(); }

// The source gives up its descriptor, otherwise both destructors would close the same number.
Connection::Connection(Connection&& o) noexcept : m_fd(o.m_fd), m_peer(o.m_peer) { o.m_fd = -1; }

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    Close();
    m_fd = o.m_fd;
    m_peer = o.m_peer;
    o.m_fd = -1;
  }
  return *this;
}

bool Connection::Send(const void* data, size_t size, uint32_t timeoutMs) {
  if (m_fd < 0) {
    SetErr(win::ERROR_INVALID_HANDLE);
    return false;
  }
  // A transport time-out: measured in real time, whatever clock the caller runs on.
  const auto start = std::chrono::steady_clock::now();
  // Each round tries the send first and waits only when the socket is full. With a time-out of 100
  // ms and 30 already spent, the poll gets 70; when it runs out, the loop tries once more and then
  // reports ERROR_TIMEOUT. A time-out of 0 therefore means a single attempt.
  for (;;) {
    const ssize_t n = ::send(m_fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      if (static_cast<size_t>(n) == size) return true;
      SetErr(win::ERROR_WRITE_FAULT);  // a packet socket never sends part of a message
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      SetErr(errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN ? win::ERROR_NO_DATA
             : errno == EMSGSIZE                                       ? win::ERROR_INVALID_PARAMETER
                                                                       : win::FromErrno(errno));
      return false;
    }
    // No room: wait for the reader, within the time-out.
    int wait = -1;
    if (timeoutMs != win::INFINITE) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (spent >= static_cast<long long>(timeoutMs)) {
        SetErr(win::ERROR_TIMEOUT);
        return false;
      }
      wait = static_cast<int>(timeoutMs - spent);
    }
    // Ready events are not examined: if the peer has gone, the next send fails and its errno picks
    // the error.
    if (PollOne(m_fd, POLLOUT, wait) < 0) {
      SetErr(win::FromErrno(errno));
      return false;
    }
  }
}

// Blocks until a packet arrives or the connection ends. *size may exceed cap: a 700-byte packet
// read with cap 512 fills 512 bytes, sets *size to 700 and the rest is lost, so callers must
// compare the two before using buf.
bool Connection::Recv(void* buf, size_t cap, size_t* size, PeerCred* sender) {
  if (m_fd < 0) {
    SetErr(win::ERROR_INVALID_HANDLE);
    return false;
  }
  for (;;) {
    iovec io{buf, cap};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    // MSG_TRUNC makes the result the packet's real length.
    const ssize_t n = ::recvmsg(m_fd, &m, MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (n > 0) {
      *size = static_cast<size_t>(n);
      if (sender) {
        *sender = PeerCred{};
        for (cmsghdr* h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h)) {
          if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_CREDENTIALS || h->cmsg_len < CMSG_LEN(sizeof(ucred)))
            continue;
          ucred c{};
          std::memcpy(&c, CMSG_DATA(h), sizeof(c));
          // Id 0: the writer is outside our view of the processes; it proves nothing.
          if (c.pid > 0) *sender = PeerCred{true, c.pid, c.uid, c.gid};
        }
      }
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // 0 is the end of the connection (an empty packet is no message either).
    SetErr(win::ERROR_BROKEN_PIPE);
    return false;
  }
}

// Keeps the descriptor open, so a thread blocked in Recv wakes with the end of the connection
// while the number cannot be reused under it. Close does not give that protection.
void Connection::Shutdown() {
  if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

void Connection::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

// ---- Listener ----

Listener::Listener() : m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Listener::~Listener() {
  Close();
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

bool Listener::Create(WStr pipeName, int backlog) {
  // Must come before m_file changes, because Close removes the socket named by the old m_file.
  Close();
  m_file = SocketFileName(pipeName);
  if (m_file.empty()) {
    SetErr(win::ERROR_INVALID_NAME);
    return false;
  }
  const std::string folder = PipeFolder();
  if (folder.empty()) {
    SetErr(win::ERROR_PATH_NOT_FOUND);
    return false;
  }
  const std::string lockPath = folder + "/" + m_file + ".lock";
  m_lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (m_lockFd < 0) {
    SetErr(win::FromErrno(errno));
    return false;
  }
  // The kernel drops this lock when its holder dies, so holding it proves that a socket file still
  // present is stale and may be removed. On failure m_fd is still -1, so Close leaves the live
  // server's socket alone.
  if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
    SetErr(win::ERROR_PIPE_BUSY);  // a live server holds the name
    Close();
    return false;
  }
  const Address addr(m_file);
  if (!addr.Ok()) {
    SetErr(win::ERROR_FILENAME_EXCED_RANGE);
    Close();
    return false;
  }
  ::unlink(addr.Path().c_str());  // left by a server that died
  m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (m_fd >= 0) PassCredentials(m_fd);
  if (m_fd < 0 || ::bind(m_fd, addr.Get(), addr.Len()) != 0) {
    SetErr(win::FromErrno(errno));
    Close();
    return false;
  }
  ::chmod(addr.Path().c_str(), 0666);
  if (::listen(m_fd, backlog > 0 ? backlog : 1) != 0) {
    SetErr(win::FromErrno(errno));
    Close();
    return false;
  }
  return true;
}

bool Listener::Accept(Connection& out, uint32_t timeoutMs) {
  if (m_fd < 0 || m_wakeFd < 0) {
    SetErr(win::ERROR_INVALID_HANDLE);
    return false;
  }
  pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
  const int wait = timeoutMs == win::INFINITE ? -1 : static_cast<int>(timeoutMs);
  int r;
  do {
    r = ::poll(p, 2, wait);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    SetErr(win::ERROR_TIMEOUT);
    return false;
  }
  // The wake-up wins over a waiting client. Nothing here reads the event counter back, so after
  // one Interrupt later Accept calls on this object are aborted too.
  if (r < 0 || (p[1].revents & POLLIN)) {
    SetErr(win::ERROR_OPERATION_ABORTED);
    return false;
  }
  const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    SetErr(win::FromErrno(errno));
    return false;
  }
  PassCredentials(fd);
  Connection c;
  c.m_fd = fd;
  ReadPeer(fd, c.m_peer);
  out = std::move(c);
  return true;
}

void Listener::Interrupt() {
  if (m_wakeFd >= 0) {
    // An eventfd takes writes of exactly eight bytes, hence the 64-bit value.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof(one));
  }
}

// The socket file goes while the lock is still held; released first, a new server could bind the
// name and have its fresh socket deleted here. The lock file stays on disk, since removing it
// could let two servers lock different files under one path. The wake descriptor lives until the
// destructor.
void Listener::Close() {
  if (m_fd >= 0) {
    const Address addr(m_file);
    if (addr.Ok()) ::unlink(addr.Path().c_str());
    ::close(m_fd);
    m_fd = -1;
  }
  if (m_lockFd >= 0) ::close(m_lockFd);  // gives up the name
  m_lockFd = -1;
}

// ---- client ----

bool Connect(WStr pipeName, Connection& out) {
  out.Close();
  const std::string file = SocketFileName(pipeName);
  if (file.empty()) {
    SetErr(win::ERROR_INVALID_NAME);
    return false;
  }
  const Address addr(file);
  if (!addr.Ok()) {
    SetErr(win::ERROR_FILE_NOT_FOUND);
    return false;
  }
  // Non-blocking only for the connect, so a full backlog reports ERROR_PIPE_BUSY instead of
  // hanging. The flag is cleared afterwards because Recv relies on a blocking socket.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetErr(win::FromErrno(errno));
    return false;
  }
  int r;
  do {
    r = ::connect(fd, addr.Get(), addr.Len());
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // Saved because close may overwrite errno. A refused connection, as from a socket file whose
    // server died, counts as ERROR_FILE_NOT_FOUND.
    const int e = errno;
    ::close(fd);
    SetErr(e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS ? win::ERROR_PIPE_BUSY
           : e == EACCES || e == EPERM                          ? win::ERROR_ACCESS_DENIED
                                                                : win::ERROR_FILE_NOT_FOUND);
    return false;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  Connection c;
  c.m_fd = fd;
  ReadPeer(fd, c.m_peer);
  out = std::move(c);
  return true;
}

// ---- BoundSender ----

BoundSender::~BoundSender() { Reset(); }

// Replaces any earlier binding, even when it fails; the object is then unbound and Same answers
// false.
bool BoundSender::Bind(const PeerCred& sender) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_pidfd >= 0) ::close(m_pidfd);
  m_pidfd = -1;
  m_pid = 0;
  if (!sender.valid || sender.pid <= 0) return false;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(sender.pid), 0));
  if (fd < 0) return false;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  m_pidfd = fd;
  m_pid = sender.pid;
  return true;
}

void BoundSender::Reset() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_pidfd >= 0) ::close(m_pidfd);
  m_pidfd = -1;
  m_pid = 0;
}

// The pid alone is not enough, as numbers are reused: if process 1234 ends and a new one gets
// 1234, the pid matches but the old descriptor is readable, so the answer is false. The lock keeps
// Bind and Reset from closing the descriptor during the poll.
bool BoundSender::Same(const PeerCred& sender) const {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_pidfd < 0 || !sender.valid || sender.pid != m_pid) return false;
  // A process descriptor turns readable once its process has ended.
  return PollOne(m_pidfd, POLLIN, 0) == 0;
}

}  // namespace npipe
