/*
 * Keeps named mutexes and events as files on which a shared flock marks each open handle. Both
 * classes turn the name into a file stem with HostPathOf, hold the namespace's Guard and call
 * TakeHandle, which finds out whether another handle is open and leaves the shared lock on the
 * descriptor it returns. An event adds a FIFO whose content is its state: Set writes to it, Reset
 * drains it and Wait polls it. Closing the descriptors gives up the handle, which the kernel also
 * does when a process dies.
 */
#include "platform/process/NamedObject.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/machine/Machine.h"
#include "platform/process/Session.h"

namespace nobj {
namespace {

using win::SetLastError;

bool Fail(DWORD e) {
  SetLastError(e);
  return false;
}

bool IsPlain(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-' ||
         c == u'.';
}

// Serialises creation and opening in one namespace, so that "does a handle exist"
// and "take a handle" are one step for every process.
class Guard {
 public:
  explicit Guard(const std::string& stem) {
    // The guard file sits in the namespace's own folder, so objects of different namespaces do not
    // wait for each other.
    const std::string dir = stem.substr(0, stem.find_last_of('/'));
    m_fd = ::open((dir + "/.guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (m_fd >= 0)
      while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~Guard() {
    // Closing the descriptor drops the flock with it.
    if (m_fd >= 0) ::close(m_fd);
  }
  bool Ok() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// Opens (or creates) the object's lock file and takes a shared lock on it as this
// handle's mark. *existed tells whether another handle was open. Caller holds the guard.
int TakeHandle(const std::string& path, bool create, bool* existed) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? win::ERROR_FILE_NOT_FOUND : win::FromErrno(errno));
    return -1;
  }
  *existed = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  // Getting the exclusive lock proves that no handle holds a shared one. A file left by handles
  // since closed is therefore no object, and opening it fails as if it were missing.
  if (!*existed && !create) {
    ::close(fd);
    SetLastError(win::ERROR_FILE_NOT_FOUND);
    return -1;
  }
  // Turns the exclusive lock into a shared one, or joins the handles that already share it. The
  // change from exclusive to shared is not atomic, so the caller's guard has to keep other
  // creators and openers out meanwhile.
  if (::flock(fd, LOCK_SH) != 0) {
    const int e = errno;
    ::close(fd);
    SetLastError(win::FromErrno(e));
    return -1;
  }
  return fd;
}

}  // namespace

bool HostPathOf(WStr name, std::string& stem) {
  if (machine::Root().empty()) return Fail(win::ERROR_PATH_NOT_FOUND);
  std::string ns;
  WStr rest = name;
  if (text::StartsWithNoCase(name, u"Global\\")) {
    ns = "Global";
    rest = name.substr(7);
  } else {
    if (text::StartsWithNoCase(name, u"Local\\")) rest = name.substr(6);
    const DWORD session = sess::CurrentSessionId();
    ns = session == 0 ? "Global" : "Session" + std::to_string(session);
  }
  if (rest.empty() || rest.find(u'\\') != WStr::npos) return Fail(win::ERROR_INVALID_NAME);
  std::string esc;
  for (char16_t c : rest) {
    if (IsPlain(c)) {
      esc.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      // The percent sign is not plain either and is escaped too, so two different names cannot end
      // up as one file: "a b" becomes "a%0020b".
      std::snprintf(buf, sizeof buf, "%%%04X", static_cast<unsigned>(c));
      esc += buf;
    }
  }
  stem = machine::EnsureDir("objects/" + ns) + "/" + esc;
  return true;
}

// ---------------------------------------------------------------------------

bool NamedMutex::Acquire(WStr name, bool create) {
  // The old handle goes first, so a failed call leaves this object closed.
  Close();
  std::string stem;
  if (!HostPathOf(name, stem)) return false;
  Guard g(stem);
  if (!g.Ok()) return Fail(win::ERROR_ACCESS_DENIED);
  bool existed = false;
  m_fd = TakeHandle(stem + ".mutex", create, &existed);
  if (m_fd < 0) return false;
  SetLastError(create && existed ? win::ERROR_ALREADY_EXISTS : win::ERROR_SUCCESS);
  return true;
}

bool NamedMutex::Create(WStr name) { return Acquire(name, true); }

bool NamedMutex::Open(WStr name) { return Acquire(name, false); }

void NamedMutex::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

// ---------------------------------------------------------------------------

bool NamedEvent::OpenImpl(WStr name, bool create, bool manualReset, bool initialState) {
  Close();
  std::string stem;
  if (!HostPathOf(name, stem)) return false;
  Guard g(stem);
  if (!g.Ok()) return Fail(win::ERROR_ACCESS_DENIED);
  bool existed = false;
  const int lockFd = TakeHandle(stem + ".event", create, &existed);
  if (lockFd < 0) return false;
  const std::string fifo = stem + ".fifo";
  char kind = 'A';
  if (!existed) {
    // A fresh object: no handle was open, so no state survives; write its kind.
    ::unlink(fifo.c_str());
    kind = manualReset ? 'M' : 'A';
    // The kind is the first byte of the lock file, where later openers read it. The guard is still
    // held, so none of them can look before both the byte and the FIFO are there.
    if (::ftruncate(lockFd, 0) != 0 || ::pwrite(lockFd, &kind, 1, 0) != 1 || ::mkfifo(fifo.c_str(), 0666) != 0) {
      const int e = errno;
      ::close(lockFd);
      return Fail(win::FromErrno(e));
    }
  } else if (::pread(lockFd, &kind, 1, 0) != 1) {
    kind = 'A';
  }
  // Opening for both reading and writing keeps a writer on the FIFO, so the open does not wait for
  // a peer and poll reports no hang-up when other handles close.
  const int fifoFd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fifoFd < 0) {
    const int e = errno;
    ::close(lockFd);
    return Fail(win::FromErrno(e));
  }
  m_lockFd = lockFd;
  m_fifoFd = fifoFd;
  m_manual = kind == 'M';
  // Needs m_fifoFd, so it comes after the fields are set. An existing event keeps its state.
  if (!existed && initialState) Set();
  SetLastError(existed && create ? win::ERROR_ALREADY_EXISTS : win::ERROR_SUCCESS);
  return true;
}

bool NamedEvent::Create(WStr name, bool manualReset, bool initialState) {
  return OpenImpl(name, true, manualReset, initialState);
}

bool NamedEvent::Open(WStr name) { return OpenImpl(name, false, false, false); }

void NamedEvent::Close() {
  if (m_fifoFd >= 0) ::close(m_fifoFd);
  if (m_lockFd >= 0) ::close(m_lockFd);
  m_fifoFd = m_lockFd = -1;
}

bool NamedEvent::Set() {
  if (m_fifoFd < 0) return Fail(win::ERROR_INVALID_HANDLE);
  struct pollfd p {
    m_fifoFd, POLLIN, 0
  };
  if (::poll(&p, 1, 0) == 1) return true;  // already signalled
  const char b = 1;
  // EAGAIN means the FIFO is full, which is signalled as well.
  if (::write(m_fifoFd, &b, 1) == 1 || errno == EAGAIN) return true;
  return Fail(win::FromErrno(errno));
}

bool NamedEvent::Reset() {
  if (m_fifoFd < 0) return Fail(win::ERROR_INVALID_HANDLE);
  char buf[256];
  // Two Sets at the same moment can both write, so it reads until the FIFO is empty; the
  // descriptor is non-blocking, so the last read returns instead of waiting.
  while (::read(m_fifoFd, buf, sizeof buf) > 0) {
  }
  return true;
}

DWORD NamedEvent::Wait(DWORD timeoutMs) {
  if (m_fifoFd < 0) {
    SetLastError(win::ERROR_INVALID_HANDLE);
    return win::WAIT_FAILED;
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int wait = -1;
    if (timeoutMs != win::INFINITE) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      // Each round waits only for what is left: with a time-out of 100 ms and 30 ms spent, poll
      // gets 70.
      wait = spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
    }
    struct pollfd p {
      m_fifoFd, POLLIN, 0
    };
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      SetLastError(win::FromErrno(errno));
      return win::WAIT_FAILED;
    }
    if (r == 0) return win::WAIT_TIMEOUT;
    // The byte stays in the FIFO, so every other waiter sees it too.
    if (m_manual) return win::WAIT_OBJECT_0;
    // Auto-reset: the waiter that takes the byte wins; another waiter goes on waiting.
    char buf[256];
    ssize_t got = 0, n;
    while ((n = ::read(m_fifoFd, buf, sizeof buf)) > 0) got += n;
    if (got > 0) return win::WAIT_OBJECT_0;
    // Another waiter took the byte first and no time is left for a further round.
    if (wait == 0) return win::WAIT_TIMEOUT;
  }
}

}  // namespace nobj
