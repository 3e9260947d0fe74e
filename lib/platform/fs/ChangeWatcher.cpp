/*
 * Turns inotify events from a folder tree into batches of Windows change records. Open sets one
 * watch on each folder it reaches and maps the watch number to a relative path; Read polls, has
 * Drain translate kernel events into the pending queue, then encodes as many queued records as fit
 * the caller's buffer. Only the cancelled flag and the eventfd are guarded for use across threads,
 * so Open, Read and Close must not overlap one another, while Cancel touches just those two and
 * may run beside them.
 */
#include "platform/fs/ChangeWatcher.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform/fs/FileSystem.h"

namespace wfs {

namespace {

void PutU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Rounds header plus name up to a multiple of 4: a 5-unit name gives 12 + 10 = 22, stored as 24.
size_t RecordSize(const FileNotifyRecord& r) { return (kFileNotifyHeaderSize + r.name.size() * 2 + 3) & ~size_t{3}; }

std::u16string WinName(const std::string& rel) { return FromHostName(rel); }

// Any sequence of records: Read encodes straight from its queue, never a copy of it.
template <typename Records>
size_t EncodeRecords(const Records& records, size_t first, size_t capacity, std::vector<uint8_t>& out) {
  out.clear();
  size_t taken = 0;
  size_t lastAt = 0;
  for (size_t i = first; i < records.size(); ++i) {
    const FileNotifyRecord& r = records[i];
    const size_t nameBytes = r.name.size() * 2;
    // The last record needs no padding after its name.
    if (out.size() + kFileNotifyHeaderSize + nameBytes > capacity) break;
    // A link is written only once the following record is known to fit, so the last record taken
    // keeps its 0. With names of 5 and 2 units, the second record starts at 24 and the first one's
    // link becomes 24.
    if (taken > 0) PutU32(out, lastAt, static_cast<uint32_t>(out.size() - lastAt));
    lastAt = out.size();
    out.resize(out.size() + RecordSize(r), 0);
    PutU32(out, lastAt, 0);
    PutU32(out, lastAt + 4, r.action);
    PutU32(out, lastAt + 8, static_cast<uint32_t>(nameBytes));
    for (size_t k = 0; k < r.name.size(); ++k) {
      out[lastAt + 12 + 2 * k] = static_cast<uint8_t>(r.name[k]);
      out[lastAt + 13 + 2 * k] = static_cast<uint8_t>(r.name[k] >> 8);
    }
    ++taken;
  }
  // Cuts the last record's padding, which the capacity check did not count: a lone 5-unit name
  // passes with capacity 22, is stored as 24 and must shrink back to 22, or Read would copy past
  // the caller's buffer.
  if (taken > 0) out.resize(std::min(out.size(), lastAt + kFileNotifyHeaderSize + records[first + taken - 1].name.size() * 2));
  return taken;
}

}  // namespace

size_t EncodeFileNotify(const std::vector<FileNotifyRecord>& records, size_t first, size_t capacity,
                        std::vector<uint8_t>& out) {
  return EncodeRecords(records, first, capacity, out);
}

bool DecodeFileNotify(const uint8_t* data, size_t size, std::vector<FileNotifyRecord>& out) {
  size_t at = 0;
  // Testing the size first keeps the unsigned subtraction from wrapping on a short buffer; the
  // second test does the same for the name length check below.
  while (size >= kFileNotifyHeaderSize && at <= size - kFileNotifyHeaderSize) {
    const uint32_t next = GetU32(data + at);
    const uint32_t nameBytes = GetU32(data + at + 8);
    if (nameBytes % 2 != 0 || nameBytes > size - at - kFileNotifyHeaderSize) return false;
    FileNotifyRecord r;
    r.action = GetU32(data + at + 4);
    r.name.resize(nameBytes / 2);
    for (size_t k = 0; k < r.name.size(); ++k)
      r.name[k] = static_cast<char16_t>(data[at + 12 + 2 * k] | data[at + 13 + 2 * k] << 8);
    out.push_back(std::move(r));
    if (next == 0) return true;
    // The step must clear this record's own name, so records cannot overlap and the walk always
    // moves forward.
    if (next % 4 != 0 || next < kFileNotifyHeaderSize + nameBytes || next > size - at) return false;
    at += next;
  }
  // Reached when no record carried the closing 0 link, which is valid just for an empty batch.
  return size == 0;
}

struct ChangeWatcher::Impl {
  std::atomic<bool> cancelled{false};
  std::mutex wakeLock;  // the eventfd against Close
  int inotifyFd = -1;
  int wakeFd = -1;
  DWORD filter = 0;
  uint32_t mask = 0;
  std::string hostRoot;
  std::map<int, std::string> dirs;  // watch -> folder relative to the root ("" for the root)
  std::deque<FileNotifyRecord> pending;
  std::map<uint32_t, std::string> movedFrom;  // cookie -> relative name, within one read
  std::vector<uint8_t> encoded;               // Read's batch, kept for its capacity

  bool WantsNames() const { return filter & FILE_NOTIFY_CHANGE_FILE_NAME; }
  bool WantsDirNames() const { return filter & FILE_NOTIFY_CHANGE_DIR_NAME; }
  bool WantsContent() const { return filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE); }

  static std::string Join(const std::string& dir, const char* name) {
    return dir.empty() ? std::string(name) : dir + "/" + name;
  }

  // Compares with the newest record only, so order is kept: changes to A, B, A stay three records,
  // while A, A becomes one.
  void Push(DWORD action, const std::string& rel) {
    FileNotifyRecord r{action, WinName(rel)};
    // Writes come as many modifications in a row; one record says it.
    if (!pending.empty() && pending.back().action == r.action && pending.back().name == r.name) return;
    pending.push_back(std::move(r));
  }

  // Watches the folder and every folder below it; files found in it are reported
  // when `report` (they may have been written before the watch existed).
  bool AddTree(const std::string& rel, bool report) {
    if (cancelled) return false;
    const std::string host = rel.empty() ? hostRoot : hostRoot + "/" + rel;
    // The watch comes before the listing: a file created in between shows up in the listing, as an
    // event, or both, but is not missed.
    const int wd = ::inotify_add_watch(inotifyFd, host.c_str(), mask | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return false;
    // The kernel returns the same number for a folder it already watches, so assigning replaces an
    // outdated path.
    dirs[wd] = rel;
    DIR* d = ::opendir(host.c_str());
    if (!d) return true;
    // Subfolders are gathered first and entered after closedir, so a deep tree holds just one
    // folder open at a time.
    std::vector<std::string> subdirs;
    while (dirent* e = ::readdir(d)) {
      if (cancelled) break;
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        subdirs.push_back(Join(rel, e->d_name));
        if (report && WantsDirNames()) Push(FILE_ACTION_ADDED, Join(rel, e->d_name));
      } else if (S_ISREG(st.st_mode) && report) {
        if (WantsNames()) Push(FILE_ACTION_ADDED, Join(rel, e->d_name));
        else if (WantsContent()) Push(FILE_ACTION_MODIFIED, Join(rel, e->d_name));
      }
    }
    ::closedir(d);
    for (const auto& s : subdirs) {
      if (cancelled) break;
      AddTree(s, report);
    }
    return !cancelled;
  }

  // Watches follow the folder, not its name, so after a move they would go on reporting under the
  // old path. The test for '/' keeps siblings apart: dropping "a/b" takes "a/b/c" but leaves
  // "a/bc".
  void DropTree(const std::string& rel) {
    for (auto it = dirs.begin(); it != dirs.end();) {
      const std::string& r = it->second;
      if (r == rel || (r.size() > rel.size() && r.compare(0, rel.size(), rel) == 0 && r[rel.size()] == '/')) {
        ::inotify_rm_watch(inotifyFd, it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  // False when the kernel's queue overflowed.
  bool Drain() {
    alignas(inotify_event) char buf[64 * 1024];
    // The descriptor is non-blocking, so the loop ends once the kernel's queue is empty.
    for (;;) {
      const ssize_t n = ::read(inotifyFd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        // Advanced before any check, so each continue below lands on the next event.
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) return false;
        // The kernel has already removed this watch, for instance because its folder was deleted.
        if (ev->mask & IN_IGNORED) {
          dirs.erase(ev->wd);
          continue;
        }
        auto it = dirs.find(ev->wd);
        // Skips events still queued for dropped watches, and those without a name, which concern
        // the watched folder itself.
        if (it == dirs.end() || ev->len == 0) continue;
        const std::string rel = Join(it->second, ev->name);
        const bool isDir = ev->mask & IN_ISDIR;
        const bool names = isDir ? WantsDirNames() : WantsNames();
        if (ev->mask & IN_CREATE) {
          if (names) Push(FILE_ACTION_ADDED, rel);
          if (isDir) AddTree(rel, true);
        } else if (ev->mask & IN_DELETE) {
          if (names) Push(FILE_ACTION_REMOVED, rel);
        } else if (ev->mask & IN_MOVED_FROM) {
          if (isDir) DropTree(rel);
          // Kept even when names are not reported, since the other half of the move needs to know
          // whether it is paired.
          movedFrom[ev->cookie] = rel;
          if (names) Push(FILE_ACTION_RENAMED_OLD_NAME, rel);
        } else if (ev->mask & IN_MOVED_TO) {
          // A known cookie means both names lie in the tree, giving old name then new name; an
          // unknown one means the entry came from outside. A second half that arrives in a later
          // Drain counts as unknown too.
          const bool paired = movedFrom.erase(ev->cookie) > 0;
          if (names) Push(paired ? FILE_ACTION_RENAMED_NEW_NAME : FILE_ACTION_ADDED, rel);
          if (isDir) AddTree(rel, true);
          // A file moved in from outside the tree is new content here.
          else if (!paired && !names && WantsContent()) Push(FILE_ACTION_MODIFIED, rel);
        } else if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
          if (!isDir && WantsContent()) Push(FILE_ACTION_MODIFIED, rel);
        } else if (ev->mask & IN_ATTRIB) {
          if (filter & FILE_NOTIFY_CHANGE_ATTRIBUTES) Push(FILE_ACTION_MODIFIED, rel);
        }
      }
    }
    // An old name whose new name never came within the read left the tree.
    for (auto& [cookie, rel] : movedFrom) {
      for (auto& r : pending)
        if (r.action == FILE_ACTION_RENAMED_OLD_NAME && r.name == WinName(rel)) r.action = FILE_ACTION_REMOVED;
    }
    movedFrom.clear();
    return true;
  }
};

ChangeWatcher::ChangeWatcher() : m_impl(std::make_unique<Impl>()) {}

ChangeWatcher::~ChangeWatcher() { Close(); }

bool ChangeWatcher::IsOpen() const { return m_impl->inotifyFd >= 0; }

bool ChangeWatcher::Open(WStr folder, DWORD notifyFilter) {
  // Starts from a clean state, so an open watcher can be pointed at another folder.
  Close();
  const std::string host = ToHost(folder);
  struct stat st;
  if (host.empty() || ::lstat(host.c_str(), &st) != 0) {
    win::SetLastError(win::ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    win::SetLastError(win::ERROR_DIRECTORY);
    return false;
  }
  char resolved[PATH_MAX];
  // Resolved before the comparison, so the host's root is recognised however it was reached; a
  // failed realpath gives the same error.
  if (!::realpath(host.c_str(), resolved) || std::string(resolved) == "/") {
    win::SetLastError(win::ERROR_NOT_SUPPORTED);
    return false;
  }
  Impl& m = *m_impl;
  m.filter = notifyFilter;
  m.hostRoot = resolved;
  // Creation and moves are always followed: they grow the tree of watches.
  m.mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF;
  if (m.WantsContent()) m.mask |= IN_MODIFY | IN_CLOSE_WRITE;
  if (notifyFilter & FILE_NOTIFY_CHANGE_ATTRIBUTES) m.mask |= IN_ATTRIB;
  m.inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  {
    // Published before AddTree checks the cancelled flag: a concurrent Cancel either finds this
    // descriptor or has its flag seen by the walk.
    std::lock_guard<std::mutex> g(m.wakeLock);
    m.wakeFd = wake;
  }
  if (m.inotifyFd < 0 || wake < 0 || !m.AddTree("", false)) {
    // Saved first, as the calls in Close may change errno.
    const int err = errno;
    Close();
    win::SetLastError(m.cancelled           ? win::ERROR_OPERATION_ABORTED
                      : err == ENOENT       ? win::ERROR_PATH_NOT_FOUND
                                            : win::ERROR_TOO_MANY_OPEN_FILES);
    return false;
  }
  return true;
}

// Closing the inotify descriptor releases all its watches at once. Undelivered records are
// dropped, but the cancelled flag stays set. Calling it twice is harmless, as both descriptors are
// reset to -1.
void ChangeWatcher::Close() {
  Impl& m = *m_impl;
  if (m.inotifyFd >= 0) ::close(m.inotifyFd);
  m.inotifyFd = -1;
  {
    std::lock_guard<std::mutex> g(m.wakeLock);
    if (m.wakeFd >= 0) ::close(m.wakeFd);
    m.wakeFd = -1;
  }
  m.dirs.clear();
  m.pending.clear();
  m.movedFrom.clear();
}

void ChangeWatcher::Cancel() {
  Impl& m = *m_impl;
  // Set before the lock is taken; the other order would let an Open that publishes its eventfd
  // just afterwards miss the cancel.
  m.cancelled = true;
  std::lock_guard<std::mutex> g(m.wakeLock);
  // An eventfd accepts writes of 8 bytes, hence the 64-bit value.
  const uint64_t one = 1;
  // Never read back: the wake-up stays set.
  if (m.wakeFd >= 0 && ::write(m.wakeFd, &one, sizeof one) < 0) {
  }
}

bool ChangeWatcher::Read(void* buffer, DWORD bufferSize, DWORD* bytesReturned, DWORD timeoutMs) {
  Impl& m = *m_impl;
  if (bytesReturned) *bytesReturned = 0;
  if (m.inotifyFd < 0) {
    win::SetLastError(win::ERROR_INVALID_HANDLE);
    return false;
  }
  pollfd fds[2] = {{m.wakeFd, POLLIN, 0}, {m.inotifyFd, POLLIN, 0}};
  // With records left from an earlier batch there is no wait; the poll with timeout 0 only checks
  // for a cancel.
  if (m.pending.empty()) {
    const int r = ::poll(fds, 2, timeoutMs == 0xFFFFFFFF ? -1 : static_cast<int>(timeoutMs));
    // An interrupted wait goes on to Drain and ends as WAIT_TIMEOUT if that finds nothing.
    if (r < 0 && errno != EINTR) {
      win::SetLastError(win::ERROR_INVALID_HANDLE);
      return false;
    }
  } else {
    ::poll(fds, 2, 0);
  }
  // Checked before the queue, so a cancel wins over records ready for delivery.
  if (fds[0].revents & POLLIN) {
    win::SetLastError(win::ERROR_OPERATION_ABORTED);
    return false;
  }
  if (!m.Drain()) {
    // What was queued is as good as lost: the caller rescans.
    m.pending.clear();
    m.movedFrom.clear();
    // The rest of the kernel's queue belongs to the lost stretch too.
    alignas(inotify_event) char sink[16 * 1024];
    while (::read(m.inotifyFd, sink, sizeof sink) > 0) {
    }
    return true;
  }
  // Also reached before the time is up, when the events that arrived produced no record under the
  // filter.
  if (m.pending.empty()) {
    win::SetLastError(win::WAIT_TIMEOUT);
    return false;
  }
  std::vector<uint8_t>& bytes = m.encoded;
  const size_t taken = EncodeRecords(m.pending, 0, bufferSize, bytes);
  // Not even the first record fits: a 5-unit name needs 22 bytes, so a 20-byte buffer takes none.
  if (taken == 0) {
    // A name longer than the whole buffer can never be delivered.
    m.pending.pop_front();
    win::SetLastError(win::ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  // Removes just what was encoded; the rest opens the next batch in the same order.
  m.pending.erase(m.pending.begin(), m.pending.begin() + static_cast<std::ptrdiff_t>(taken));
  std::memcpy(buffer, bytes.data(), bytes.size());
  if (bytesReturned) *bytesReturned = static_cast<DWORD>(bytes.size());
  return true;
}

}  // namespace wfs
