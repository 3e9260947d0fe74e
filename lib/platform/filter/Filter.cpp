#include "platform/filter/Filter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/fs/Drives.h"
#include "platform/machine/Machine.h"
#include "platform/pipe/UnixAddress.h"

namespace flt {
namespace {

void SetErr(DWORD e) { win::SetLastError(e); }

// The largest packet a port or device carries (the settings block is 53416 bytes).
constexpr size_t kMaxPacket = 128 * 1024;

// The socket address of a file in the filter folder.
class Address : public npipe::UnixAddress {
 public:
  explicit Address(const std::string& file) : UnixAddress(FilterFolder(), file) {}
};

int PollOne(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    return p.revents;
  }
}

bool PlainName(const std::u16string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char16_t c : name) {
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-' || c == u'.';
    if (!ok) return false;
  }
  return name != u"." && name != u"..";
}

int ConnectTo(const std::string& file) {
  Address addr(file);
  if (!addr.Ok()) {
    SetErr(win::ERROR_FILE_NOT_FOUND);
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetErr(win::FromErrno(errno));
    return -1;
  }
  if (::connect(fd, addr.Get(), addr.Len()) != 0) {
    const int e = errno;
    ::close(fd);
    SetErr(e == ENOENT || e == ECONNREFUSED ? win::ERROR_FILE_NOT_FOUND : win::FromErrno(e));
    return -1;
  }
  return fd;
}

// Receives one packet, without waiting unless `wait` (then up to the socket's receive
// time-out); closes every descriptor but the first, which goes to *fdOut (or is closed
// when fdOut is null). -1 with errno on failure (EAGAIN: nothing came), 0 when the
// peer has gone.
ssize_t RecvPacket(int fd, uint8_t* buf, size_t cap, int* fdOut, bool* truncated, bool wait = false) {
  iovec iov{buf, cap};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 4)];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  const ssize_t n = ::recvmsg(fd, &m, (wait ? 0 : MSG_DONTWAIT) | MSG_CMSG_CLOEXEC | MSG_TRUNC);
  if (fdOut) *fdOut = -1;
  if (n < 0) return n;
  bool first = true;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int passed;
      std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (first && fdOut) *fdOut = passed;
      else ::close(passed);
      first = false;
    }
  }
  *truncated = (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || static_cast<size_t>(n) > cap;
  return n;
}

bool SendPacket(int fd, const void* data, size_t size, int passFd) {
  iovec iov{const_cast<void*>(data), size};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
  if (passFd >= 0) {
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  }
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n) == size;
    if (errno == EINTR) continue;
    SetErr(errno == EPIPE || errno == ECONNRESET ? win::ERROR_BROKEN_PIPE : win::FromErrno(errno));
    return false;
  }
}

// Makes a waiting receive on `fd` return after `ms` (> 0) at most, unless it already
// does (`current` remembers what the socket has).
bool SetReceiveWait(int fd, int ms, std::atomic<int>& current) {
  if (current.load(std::memory_order_relaxed) == ms) return true;
  const timeval tv{ms / 1000, (ms % 1000) * 1000};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  current.store(ms, std::memory_order_relaxed);
  return true;
}

// What is left of a wait of `bound` ms begun at `start`, in slices of at most 100 ms;
// 0 once the time is up.
int NextSlice(std::chrono::steady_clock::time_point start, uint64_t bound) {
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const uint64_t used = static_cast<uint64_t>(spent.count() < 0 ? 0 : spent.count());
  if (used >= bound) return 0;
  return static_cast<int>(bound - used < 100 ? bound - used : 100);
}

// RecvPacket waiting up to timeoutMs (INFINITE: without end), with errno EAGAIN once the
// time is up. The wait is in the receive itself: one system call, and a packet wakes one
// of the threads waiting in it where a poll woke them all. `receiveWaitMs` is the
// socket's receive time-out as last set.
ssize_t RecvWithin(int fd, std::atomic<int>& receiveWaitMs, uint32_t timeoutMs, uint8_t* buf, size_t cap,
                   int* fdOut, bool* truncated) {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t bound = timeoutMs == win::INFINITE ? UINT64_MAX : timeoutMs;
  for (;;) {
    const int slice = NextSlice(start, bound);
    const bool wait = slice > 0 && SetReceiveWait(fd, slice, receiveWaitMs);
    const ssize_t n = RecvPacket(fd, buf, cap, fdOut, truncated, wait);
    const int e = errno;
    if (n >= 0 || (e != EINTR && e != EAGAIN && e != EWOULDBLOCK)) return n;
    if (e == EINTR) continue;
    if (slice == 0 || NextSlice(start, bound) == 0) {
      errno = EAGAIN;
      return -1;
    }
    if (!wait) PollOne(fd, POLLIN, slice);  // the socket took no receive time-out
  }
}

}  // namespace

std::string FilterFolder() {
  if (machine::Root().empty()) return {};
  const std::string dir = machine::EnsureDir("filter");
  // Only the driver and the service (the system account) reach the driver's doors.
  ::chmod(dir.c_str(), 0700);
  return dir;
}

std::string PortFileName(WStr portName) {
  if (portName.size() < 2 || portName[0] != u'\\' || portName[1] == u'\\') return {};
  const std::u16string name = text::Lower(portName.substr(1));
  return PlainName(name) ? "port-" + text::ToUtf8(name) : std::string();
}

std::string DeviceFileName(WStr deviceName) {
  constexpr std::u16string_view prefix = u"\\\\.\\";
  if (deviceName.size() <= prefix.size() || deviceName.substr(0, prefix.size()) != prefix) return {};
  const std::u16string name = text::Lower(deviceName.substr(prefix.size()));
  return PlainName(name) ? "dev-" + text::ToUtf8(name) : std::string();
}

// ---- Port ----

Port::~Port() { Close(); }

HRESULT Port::Connect(WStr portName) {
  Close();
  const std::string file = PortFileName(portName);
  if (file.empty()) return HResultFromWin32(win::ERROR_INVALID_NAME);
  m_fd = ConnectTo(file);
  if (m_fd < 0) return HResultFromWin32(win::GetLastError());
  m_receiveWaitMs = 0;
  m_shut = false;
  return S_OK;
}

DWORD Port::GetMessage(uint8_t* buf, size_t cap, size_t minSize, size_t handleOffset, size_t* got,
                       uint32_t timeoutMs) {
  if (got) *got = 0;
  if (m_fd < 0 || m_shut) return win::ERROR_INVALID_HANDLE;
  int passed = -1;
  bool truncated = false;
  const ssize_t n = RecvWithin(m_fd, m_receiveWaitMs, timeoutMs, buf, cap, &passed, &truncated);
  const bool timedOut = n < 0 && errno == EAGAIN;
  if (m_shut) {
    if (passed >= 0) ::close(passed);
    return win::ERROR_INVALID_HANDLE;
  }
  if (n < 0) return timedOut ? WAIT_TIMEOUT : win::ERROR_INVALID_HANDLE;
  if (n == 0) return win::ERROR_INVALID_HANDLE;  // the driver went away
  if (truncated || static_cast<size_t>(n) < minSize || handleOffset + 4 > cap) {
    if (passed >= 0) ::close(passed);
    return win::ERROR_INVALID_DATA;
  }
  // -1 for none: 0 is a descriptor too (standard input), never to be read as the file.
  const uint32_t h = static_cast<uint32_t>(passed);
  for (int i = 0; i < 4; ++i) buf[handleOffset + i] = static_cast<uint8_t>(h >> (8 * i));
  if (got) *got = static_cast<size_t>(n);
  return 0;
}

HRESULT Port::Reply(const void* data, size_t size) {
  if (m_fd < 0 || m_shut) return HResultFromWin32(win::ERROR_INVALID_HANDLE);
  if (!SendPacket(m_fd, data, size, -1)) return HResultFromWin32(win::GetLastError());
  return S_OK;
}

void Port::Shutdown() {
  m_shut = true;
  if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

void Port::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

// ---- Device ----

bool Device::Open(WStr deviceName) {
  Close();
  const std::string file = DeviceFileName(deviceName);
  if (file.empty()) {
    SetErr(win::ERROR_FILE_NOT_FOUND);
    return false;
  }
  m_fd = ConnectTo(file);
  if (m_fd < 0) return false;
  m_file = file;
  return true;
}

bool Device::IoControl(DWORD code, const void* in, size_t inSize, void* out, size_t outSize, DWORD* returned) {
  if (returned) *returned = 0;
  if (m_file.empty()) {
    SetErr(win::ERROR_INVALID_HANDLE);
    return false;
  }
  if (m_fd < 0 && (m_fd = ConnectTo(m_file)) < 0) return false;
  std::vector<uint8_t> req(8 + inSize);
  for (int i = 0; i < 4; ++i) {
    req[i] = static_cast<uint8_t>(code >> (8 * i));
    req[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(inSize) >> (8 * i));
  }
  if (inSize) std::memcpy(req.data() + 8, in, inSize);
  // Any failed exchange leaves the connection out of step: it is dropped.
  auto fail = [this] {
    Disconnect();
    SetErr(win::ERROR_GEN_FAILURE);
    return false;
  };
  if (!SendPacket(m_fd, req.data(), req.size(), -1)) return fail();
  std::vector<uint8_t> ans(kMaxPacket);
  // A driver answers at once; a bound keeps a stuck one from holding the caller.
  if (PollOne(m_fd, POLLIN, static_cast<int>(m_answerWaitMs)) <= 0) return fail();
  bool truncated = false;
  const ssize_t n = RecvPacket(m_fd, ans.data(), ans.size(), nullptr, &truncated);
  if (n < 8 || truncated) return fail();
  auto u32 = [&](size_t o) {
    return static_cast<uint32_t>(ans[o]) | (static_cast<uint32_t>(ans[o + 1]) << 8) |
           (static_cast<uint32_t>(ans[o + 2]) << 16) | (static_cast<uint32_t>(ans[o + 3]) << 24);
  };
  const DWORD err = u32(0);
  size_t outLen = u32(4);
  if (outLen > static_cast<size_t>(n) - 8) outLen = static_cast<size_t>(n) - 8;
  if (outLen > outSize) outLen = outSize;
  if (outLen && out) std::memcpy(out, ans.data() + 8, outLen);
  if (returned) *returned = static_cast<DWORD>(outLen);
  if (err != 0) {
    SetErr(err);
    return false;
  }
  return true;
}

void Device::Disconnect() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

void Device::Close() {
  Disconnect();
  m_file.clear();
}

// ---- volumes ----

std::u16string GetLogicalDriveStrings() {
  std::u16string out;
  const DWORD mask = wfs::GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (1u << i))) continue;
    out.push_back(static_cast<char16_t>(u'A' + i));
    out += u":\\";
    out.push_back(u'\0');
  }
  return out;
}

bool QueryDosDevice(WStr drive, std::u16string& out) {
  out.clear();
  if (drive.size() != 2 || drive[1] != u':') {
    SetErr(win::ERROR_FILE_NOT_FOUND);
    return false;
  }
  char16_t letter = drive[0];
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
  if (letter < u'A' || letter > u'Z') {
    SetErr(win::ERROR_FILE_NOT_FOUND);
    return false;
  }
  const int index = letter - u'A';
  const DWORD mask = wfs::GetLogicalDrives(index);  // the number counts the drives up to this one
  if (!(mask & (1u << index))) {
    SetErr(win::ERROR_FILE_NOT_FOUND);
    return false;
  }
  const std::string key = std::string("volume.") + static_cast<char>('a' + index);
  if (auto named = machine::Setting(key); named && !named->empty()) {
    out = text::FromUtf8(*named);
    return true;
  }
  int n = 0;
  for (int i = 0; i <= index; ++i)
    if (mask & (1u << i)) ++n;
  out = u"\\Device\\HarddiskVolume" + text::FromUtf8(std::to_string(n));
  return true;
}

namespace {

// The drives with their device names, as GetLogicalDriveStrings and QueryDosDevice give
// them, for one state of the platform settings (a switched root is another state).
struct VolumeTable {
  uint64_t generation = 0;
  // The drive folders that existed (GetLogicalDrives): volume numbers count them.
  DWORD drives = 0;
  bool settled = false;  // they did not change while the table was read
  std::vector<std::pair<std::u16string, std::u16string>> volumes;  // device name, "X:"
};

std::shared_ptr<const VolumeTable> BuildVolumeTable(uint64_t generation) {
  auto t = std::make_shared<VolumeTable>();
  t->generation = generation;
  const DWORD before = wfs::GetLogicalDrives();
  const std::u16string all = GetLogicalDriveStrings();
  for (size_t pos = 0; pos + 3 <= all.size(); pos += 4) {
    const std::u16string letter = all.substr(pos, 2);
    std::u16string device;
    if (QueryDosDevice(letter, device)) t->volumes.emplace_back(std::move(device), letter);
  }
  // A drive folder made or removed meanwhile may or may not be in the table: the next
  // look reads it again.
  t->drives = before;
  t->settled = wfs::GetLogicalDrives() == before;
  return t;
}

}  // namespace

std::u16string DriveOfVolume(WStr volume) {
  struct Current {
    std::mutex lock;
    std::shared_ptr<const VolumeTable> table;
  };
  static Current* current = new Current;  // never destroyed: a detached thread may map a path during exit()
  const uint64_t generation = machine::SettingsGeneration();
  std::shared_ptr<const VolumeTable> t;
  {
    std::lock_guard<std::mutex> g(current->lock);
    t = current->table;
  }
  auto find = [&volume](const VolumeTable& vt) {
    for (const auto& [device, letter] : vt.volumes)
      if (device == volume) return letter;
    return std::u16string();
  };
  if (t && t->generation == generation) {
    // Volume numbers follow the drive folders that exist, which no setting records: a
    // letter from the table stands only while the drive folders up to it are the ones
    // the table was read with (its name and those before it are then unchanged).
    std::u16string letter = find(*t);
    if (!letter.empty() && t->settled) {
      const int index = text::ToUpper(letter[0]) - u'A';
      const DWORD upTo = (2u << index) - 1;
      if (wfs::GetLogicalDrives(index) == (t->drives & upTo)) return letter;
    }
    // Unknown or moved: a drive folder made or removed since the table was built.
  }
  t = BuildVolumeTable(generation);
  {
    std::lock_guard<std::mutex> g(current->lock);
    current->table = t;
  }
  return find(*t);
}

// ---- the driver's side ----

ServerConnection& ServerConnection::operator=(ServerConnection&& o) noexcept {
  if (this != &o) {
    Close();
    m_fd = o.m_fd;
    m_pid = o.m_pid;
    m_receiveWaitMs = o.m_receiveWaitMs.load();
    o.m_fd = -1;
  }
  return *this;
}

bool ServerConnection::Send(const void* data, size_t size, int fd) {
  if (m_fd < 0) {
    SetErr(win::ERROR_INVALID_HANDLE);
    return false;
  }
  return SendPacket(m_fd, data, size, fd);
}

bool ServerConnection::Recv(std::vector<uint8_t>& out, uint32_t timeoutMs) {
  out.clear();
  if (m_fd < 0) {
    SetErr(win::ERROR_BROKEN_PIPE);
    return false;
  }
  out.resize(kMaxPacket);
  bool truncated = false;
  const ssize_t n = RecvWithin(m_fd, m_receiveWaitMs, timeoutMs, out.data(), out.size(), nullptr, &truncated);
  if (n <= 0) {
    SetErr(n < 0 && errno == EAGAIN ? win::ERROR_TIMEOUT : win::ERROR_BROKEN_PIPE);
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(n) < out.size() ? static_cast<size_t>(n) : out.size());
  return true;
}

bool ServerConnection::WaitHangUp(uint32_t timeoutMs) {
  if (m_fd < 0) return true;
  // Only the hang-up is asked for: the kernel does not wake this wait for a packet.
  const int r = PollOne(m_fd, POLLRDHUP, timeoutMs == win::INFINITE ? -1 : static_cast<int>(timeoutMs));
  return r < 0 || (r & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void ServerConnection::Shutdown() {
  if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

void ServerConnection::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

bool Server::Create(WStr name) {
  Close();
  std::string file;
  if (!name.empty() && name[0] == u'@') file = text::ToUtf8(name.substr(1));
  else if (name.size() > 1 && name[1] == u'\\') file = DeviceFileName(name);
  else file = PortFileName(name);
  if (file.empty() || file.find('/') != std::string::npos) {
    SetErr(win::ERROR_INVALID_NAME);
    return false;
  }
  Address addr(file);
  if (!addr.Ok()) {
    SetErr(win::ERROR_INVALID_NAME);
    return false;
  }
  m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (m_fd < 0) {
    SetErr(win::FromErrno(errno));
    return false;
  }
  // A socket left by a driver that died is replaced; a live one answers and keeps its name.
  if (::bind(m_fd, addr.Get(), addr.Len()) != 0 && errno == EADDRINUSE) {
    const int probe = ConnectTo(file);
    if (probe >= 0) {
      ::close(probe);
      Close();
      SetErr(win::ERROR_PIPE_BUSY);
      return false;
    }
    ::unlink((FilterFolder() + "/" + file).c_str());
    if (::bind(m_fd, addr.Get(), addr.Len()) != 0) {
      SetErr(win::FromErrno(errno));
      Close();
      return false;
    }
  }
  if (::listen(m_fd, 64) != 0) {
    SetErr(win::FromErrno(errno));
    Close();
    return false;
  }
  m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  m_file = file;
  return true;
}

bool Server::Accept(ServerConnection& out, uint32_t timeoutMs) {
  if (m_fd < 0 || m_wakeFd < 0) return false;
  pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
  for (;;) {
    const int r = ::poll(p, 2, timeoutMs == win::INFINITE ? -1 : static_cast<int>(timeoutMs));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (p[1].revents) return false;
    const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return false;
    }
    out.Close();
    out.m_fd = c;
    ucred cr{};
    socklen_t len = sizeof cr;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0) out.m_pid = cr.pid;
    return true;
  }
}

void Server::Interrupt() {
  if (m_wakeFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
  }
}

void Server::Close() {
  if (m_fd >= 0) {
    ::close(m_fd);
    if (!m_file.empty()) ::unlink((FilterFolder() + "/" + m_file).c_str());
  }
  if (m_wakeFd >= 0) ::close(m_wakeFd);
  m_fd = -1;
  m_wakeFd = -1;
  m_file.clear();
}

bool ConnectFile(const std::string& file, ServerConnection& out) {
  out.Close();
  const int fd = ConnectTo(file);
  if (fd < 0) return false;
  out.m_fd = fd;
  return true;
}

}  // namespace flt
