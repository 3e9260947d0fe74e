/*
 * Resolves paths one component at a time through folder descriptors, then reads, copies, links,
 * places and removes files relative to the descriptors it holds, so a folder renamed later does
 * not redirect the work. Walk takes a full path and follows the links it accepts; WalkBelow starts
 * at a held folder and refuses links. Both note whether another account could change the way
 * there, and end either with a parent and a name or in HoldLast, which also keeps the file or
 * folder itself. The free functions use Fd() for what is held and FolderFd() with Name() for a
 * place to be filled.
 */
#include "platform/fs/PinnedPath.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace wfs {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit for one lookup

bool Fail(DWORD e) {
  win::SetLastError(e);
  return false;
}

// A missing component becomes path-not-found here; the walks choose ERROR_FILE_NOT_FOUND
// themselves when it is the last one.
DWORD ErrnoCode(int e) { return e == ENOENT ? win::ERROR_PATH_NOT_FOUND : win::FromErrno(e); }

// Root and this process's own account: what they made stands.
bool Trusted(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// A folder of another account counts as writable whatever its mode, because its owner can change
// the mode. Group write counts unless the group is 0: mode 0775 with group 0 passes as closed,
// with group 100 it does not.
bool OthersMayWrite(const struct stat& dir) {
  return !Trusted(dir.st_uid) || (dir.st_mode & S_IWOTH) || ((dir.st_mode & S_IWGRP) && dir.st_gid != 0);
}

// Whether another account may replace that entry of the folder: it may write there,
// and no sticky bit keeps a trusted owner's entry.
bool OthersCanReplace(const struct stat& dir, const struct stat& entry) {
  if (!OthersMayWrite(dir)) return false;
  // In a root-owned folder of mode 1777, an entry of root cannot be replaced by others, while an
  // entry of some other account can.
  return !(dir.st_mode & S_ISVTX) || !Trusted(dir.st_uid) || !Trusted(entry.st_uid);
}

// Puts the components of a host path (or a link's text) in front of what is left.
void PushFront(std::deque<std::string>& rest, const std::string& path) {
  // Empty parts and "." are dropped, so the leading slash of an absolute path leaves no trace,
  // while ".." stays for the walk to judge. "a//./b" put in front of {c} gives {a, b, c}.
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    const size_t j = path.find('/', i);
    const std::string c = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (!c.empty() && c != ".") parts.push_back(c);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

// Reads the text through a descriptor of the link itself, so it belongs to the link that was
// examined. A text that fills the buffer may be cut short and comes back empty, as a failed read
// does; Walk refuses an empty one.
std::string LinkText(int linkFd) {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlinkat(linkFd, "", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

// Both numbers are needed, since inode numbers repeat from one file system to another.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Makes a rename or a new name in the held folder durable.
void SyncFolder(int dirFd) {
  // The held descriptor may be an O_PATH one, which fsync does not accept, so the folder is opened
  // again for reading. A failure here is not reported.
  const int d = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return;
  ::fsync(d);
  ::close(d);
}

// Writes all n bytes; false with errno set when a write fails.
bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  for (size_t done = 0; done < n;) {
    const ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take fewer bytes than asked for; the next round goes on after them.
    done += static_cast<size_t>(w);
  }
  return true;
}

// A second name for the held file, by its descriptor.
bool LinkHeld(const PinnedPath& file, const PinnedPath& folder, const std::string& name) {
  // Linking by descriptor names the very file that was opened, whatever now stands at its old
  // name. On failure errno stays that of the last attempt, and LinkOrCopyInto chooses its next
  // step by it.
  if (::linkat(file.Fd(), "", folder.Fd(), name.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == ENOENT || errno == EPERM) {
    // Without the right to link by descriptor, the same through its /proc name.
    const std::string self = "/proc/self/fd/" + std::to_string(file.Fd());
    if (::linkat(AT_FDCWD, self.c_str(), folder.Fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  }
  return false;
}

}  // namespace

PinnedPath::~PinnedPath() { Reset(); }

PinnedPath::PinnedPath(PinnedPath&& o) noexcept { *this = std::move(o); }

PinnedPath& PinnedPath::operator=(PinnedPath&& o) noexcept {
  // Without this test a move onto itself would close the descriptors it is meant to keep.
  if (this != &o) {
    Reset();
    // The source is left with -1 in both places, so its destructor closes nothing that now belongs
    // here.
    m_dir = std::exchange(o.m_dir, -1);
    m_fd = std::exchange(o.m_fd, -1);
    m_name = std::move(o.m_name);
    m_changeable = o.m_changeable;
    m_uid = o.m_uid;
    m_gid = o.m_gid;
    m_mode = o.m_mode;
  }
  return *this;
}

void PinnedPath::Reset() {
  if (m_fd >= 0) ::close(m_fd);
  if (m_dir >= 0) ::close(m_dir);
  // Set to -1 so that a second Reset, or the destructor, does not close a number the process has
  // since given to another file.
  m_fd = m_dir = -1;
  m_name.clear();
  m_changeable = false;
  m_uid = m_gid = m_mode = 0;
}

bool PinnedPath::OpenParent(WStr path, bool createMissing) { return Walk(path, Want::Parent, createMissing, 0755); }
bool PinnedPath::OpenFile(WStr path) { return Walk(path, Want::File, false, 0); }
bool PinnedPath::OpenFolder(WStr path, bool createMissing, uint32_t mode) {
  return Walk(path, Want::Folder, createMissing, mode);
}

// Holds one folder, dir, and takes names from the front of rest: each is opened relative to dir,
// judged, and then becomes dir. For /a/b/c with b a link to /x, the queue is {a, b, c}, and at b
// it becomes {x, c} with dir back at the root. Each way out closes dir or hands it on.
bool PinnedPath::Walk(WStr path, Want want, bool createMissing, uint32_t mode) {
  Reset();
  const std::string host = ToHost(path);
  if (host.empty() || host[0] != '/') return Fail(win::ERROR_PATH_NOT_FOUND);
  std::deque<std::string> rest;
  PushFront(rest, host);
  // O_PATH is enough to look names up from and needs no read permission on the folder.
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail(win::FromErrno(errno));
  // Takes dir by reference, so it closes the folder held at the time of the failure, not the first
  // one.
  auto fail = [&](DWORD e) {
    ::close(dir);
    return Fail(e);
  };
  bool changeable = false;
  int links = 0;
  while (!rest.empty()) {
    const std::string name = rest.front();
    rest.pop_front();
    const bool last = rest.empty();
    if (name == "..") {
      // Up from the folder the walk holds, as the kernel goes: that folder may have
      // been moved by whoever may write where it stood.
      const int up = ::openat(dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (up < 0) return fail(win::FromErrno(errno));
      ::close(dir);
      dir = up;
      // The flag is only ever raised during a walk; later components do not lower it.
      changeable = true;
      // A path that ends in ".." leaves no name to hold.
      if (last) return fail(win::ERROR_PATH_NOT_FOUND);
      continue;
    }
    if (last && want == Want::Parent) {
      // The last name is not opened and need not exist, and a link there is not resolved. m_fd
      // stays -1, and m_changeable speaks of the folders on the way, not of the name itself.
      m_dir = dir;
      m_name = name;
      m_changeable = changeable;
      return true;
    }
    // With O_PATH and O_NOFOLLOW a link is opened as itself instead of failing, and a FIFO or
    // device is looked at without being started or waited for.
    int e = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (e < 0 && errno == ENOENT && createMissing && (!last || want == Want::Folder)) {
      // EEXIST means somebody else made the name in between; the open that follows judges what
      // stands there like an entry that was there before.
      if (::mkdirat(dir, name.c_str(), last ? mode : 0755) != 0 && errno != EEXIST) return fail(win::FromErrno(errno));
      e = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (e < 0) return fail(last && errno == ENOENT ? win::ERROR_FILE_NOT_FOUND : ErrnoCode(errno));
    struct stat ds {}, es {};
    if (::fstat(dir, &ds) != 0 || ::fstat(e, &es) != 0) {
      ::close(e);
      return fail(win::ERROR_ACCESS_DENIED);
    }
    // Needs both stats: the folder tells who may write there, the entry whose it is under a sticky
    // bit.
    const bool replaceable = OthersCanReplace(ds, es);
    if (S_ISLNK(es.st_mode)) {
      const std::string target = LinkText(e);
      ::close(e);
      // A link is followed when a trusted account owns it and nobody else can replace it. The
      // count also ends a circle of links: the 40th is still followed, the 41st is refused.
      if (!Trusted(es.st_uid) || replaceable || ++links > kMaxLinks || target.empty())
        return fail(win::ERROR_ACCESS_DENIED);
      // An absolute target starts again at the root, while a relative one goes on from the folder
      // that holds the link, which dir still is.
      if (target[0] == '/') {
        ::close(dir);
        dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        // Uses the plain Fail because the old dir is already closed; the lambda would close it a
        // second time.
        if (dir < 0) return Fail(win::FromErrno(errno));
      }
      // The target's names go before what is left, so a link in last place is followed too and its
      // target supplies the new last name.
      PushFront(rest, target);
      continue;
    }
    changeable = changeable || replaceable;
    if (!last) {
      ::close(dir);
      // dir takes over e before the type is checked, so that fail closes it.
      dir = e;
      if (!S_ISDIR(es.st_mode)) return fail(win::ERROR_PATH_NOT_FOUND);
      continue;
    }
    return HoldLast(dir, e, es, name, want, changeable);
  }
  return fail(win::ERROR_PATH_NOT_FOUND);
}

// Takes over both dir and e. On success dir becomes m_dir and the file or folder becomes m_fd; on
// failure neither stays open. Owner, group and mode come from the stat made during the walk.
bool PinnedPath::HoldLast(int dir, int e, const struct stat& es, const std::string& name, Want want,
                          bool changeable) {
  auto fail = [&](DWORD code) {
    ::close(dir);
    return Fail(code);
  };
  if (want == Want::Folder) {
    if (!S_ISDIR(es.st_mode)) {
      ::close(e);
      return fail(win::ERROR_DIRECTORY);
    }
    // The folder stays an O_PATH descriptor: good as a base for the *at calls, but not for listing
    // or syncing, which is why other functions open "." through it first.
    m_fd = e;
  } else {
    ::close(e);
    if (!S_ISREG(es.st_mode)) return fail(win::ERROR_ACCESS_DENIED);
    // Opened for reading only now that it is known to be a regular file; a swap
    // in between shows as another file.
    const int f = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat fs {};
    // The open above does not block, so a FIFO put at the name in the meantime cannot hang it; the
    // flag is taken off again once the file is known to be the same.
    if (f < 0) return fail(ErrnoCode(errno));
    if (::fstat(f, &fs) != 0 || !SameFile(fs, es)) {
      ::close(f);
      return fail(win::ERROR_ACCESS_DENIED);
    }
    ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) & ~O_NONBLOCK);
    m_fd = f;
  }
  m_dir = dir;
  m_name = name;
  m_changeable = changeable;
  m_uid = es.st_uid;
  m_gid = es.st_gid;
  m_mode = es.st_mode & 07777;
  return true;
}

bool PinnedPath::OpenParentBelow(const PinnedPath& folder, const std::string& relative, bool createMissing) {
  return WalkBelow(folder, relative, Want::Parent, createMissing, 0755);
}
bool PinnedPath::OpenFileBelow(const PinnedPath& folder, const std::string& relative) {
  return WalkBelow(folder, relative, Want::File, false, 0);
}
bool PinnedPath::OpenFolderBelow(const PinnedPath& folder, const std::string& relative, bool createMissing,
                                 uint32_t mode) {
  return WalkBelow(folder, relative, Want::Folder, createMissing, mode);
}

// The same steps as Walk, but any link met is refused and ".." is turned down before the first
// open, so names lead downwards from the held folder.
bool PinnedPath::WalkBelow(const PinnedPath& folder, const std::string& relative, Want want, bool createMissing,
                           uint32_t mode) {
  Reset();
  if (folder.Fd() < 0) return Fail(win::ERROR_INVALID_HANDLE);
  std::deque<std::string> names;
  PushFront(names, relative);
  // A leading slash has been dropped by PushFront, so "/a/b" means "a/b" below the folder. A text
  // with no real name in it, such as ".", is refused, and the last name counts towards the depth.
  if (names.empty() || names.size() > static_cast<size_t>(kMaxHeldDepth)) return Fail(win::ERROR_PATH_NOT_FOUND);
  for (const std::string& n : names)
    if (n == "..") return Fail(win::ERROR_PATH_NOT_FOUND);
  // A descriptor of its own for the walk to close as it goes down; the caller's folder keeps its
  // own. It fails if the caller holds a file.
  int dir = ::openat(folder.Fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail(win::FromErrno(errno));
  auto fail = [&](DWORD e) {
    ::close(dir);
    return Fail(e);
  };
  // Starts from the folder's own flag: what lies below a changeable way is changeable as well.
  bool changeable = folder.ChangeableByOthers();
  while (!names.empty()) {
    const std::string name = names.front();
    names.pop_front();
    const bool last = names.empty();
    if (last && want == Want::Parent) {
      m_dir = dir;
      m_name = name;
      m_changeable = changeable;
      return true;
    }
    int e = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (e < 0 && errno == ENOENT && createMissing && (!last || want == Want::Folder)) {
      if (::mkdirat(dir, name.c_str(), last ? mode : 0755) != 0 && errno != EEXIST) return fail(win::FromErrno(errno));
      e = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (e < 0) return fail(last && errno == ENOENT ? win::ERROR_FILE_NOT_FOUND : ErrnoCode(errno));
    struct stat ds {}, es {};
    if (::fstat(dir, &ds) != 0 || ::fstat(e, &es) != 0 || S_ISLNK(es.st_mode)) {
      ::close(e);
      return fail(win::ERROR_ACCESS_DENIED);
    }
    changeable = changeable || OthersCanReplace(ds, es);
    if (!last) {
      ::close(dir);
      dir = e;
      if (!S_ISDIR(es.st_mode)) return fail(win::ERROR_PATH_NOT_FOUND);
      continue;
    }
    return HoldLast(dir, e, es, name, want, changeable);
  }
  return fail(win::ERROR_PATH_NOT_FOUND);
}

// Asks the file anew at each call, so a file that has grown shows it; -1 when nothing is held or
// the file cannot be asked.
int64_t PinnedPath::Size() const {
  struct stat st {};
  if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Looks at the file itself, not the way to it, and says true when it cannot tell. Write permission
// for group 0 counts here, unlike in OthersMayWrite.
bool PinnedPath::ContentChangeableByOthers() const {
  struct stat st {};
  if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return true;
  return !Trusted(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH));
}

// Other errors than ENOENT do not count as free, and a link that leads nowhere counts as taken.
// The answer can be out of date at once, so the functions that make new files also use calls that
// refuse an existing name.
bool PinnedPath::NameFree() const {
  struct stat st {};
  return m_dir >= 0 && ::fstatat(m_dir, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

bool PinnedPath::RemoveNameIfSame() const {
  struct stat st {}, held {};
  if (m_dir < 0 || m_fd < 0 || ::fstat(m_fd, &held) != 0) return false;
  if (::fstatat(m_dir, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  // Another file at the name is left alone and this still succeeds: the held file no longer stands
  // there.
  if (!SameFile(st, held)) return true;
  if (::unlinkat(m_dir, m_name.c_str(), 0) != 0) return errno == ENOENT;
  // Gone for good before a caller reports it gone: a power cut must not bring it back.
  SyncFolder(m_dir);
  return true;
}

bool LinkOrCopyInto(const PinnedPath& file, const PinnedPath& folder, const std::string& name,
                    uint64_t scannedSize) {
  if (file.Fd() < 0 || folder.Fd() < 0) return Fail(win::ERROR_INVALID_HANDLE);
  if (file.Size() != static_cast<int64_t>(scannedSize)) return Fail(win::ERROR_FILE_INVALID);
  // A link shares the file itself, so whoever may write the original could also change what the
  // folder holds. Such a file gets a copy instead.
  if (!file.ContentChangeableByOthers()) {
    if (LinkHeld(file, folder, name)) {
      // Looked at again once linked: a size changed in between is another file.
      if (file.Size() == static_cast<int64_t>(scannedSize)) return true;
      ::unlinkat(folder.Fd(), name.c_str(), 0);
      return Fail(win::ERROR_FILE_INVALID);
    }
    // Another file system (EXDEV) or a full link count (EMLINK) leads on to the copy; other
    // failures, such as a name already taken, end here.
    if (errno != EXDEV && errno != EMLINK) return Fail(win::FromErrno(errno));
  }
  // The flock is advisory and keeps out just those who ask for it too; when one of them holds it,
  // this fails instead of waiting.
  if (::flock(file.Fd(), LOCK_EX | LOCK_NB) != 0) return Fail(win::ERROR_SHARING_VIOLATION);
  const int out = ::openat(folder.Fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Synced: a start that finishes an interrupted quarantine finds the whole copy.
  bool ok = out >= 0 && CopyKeepingHoles(file.Fd(), out, &scannedSize) && ::fsync(out) == 0;
  DWORD e = ok ? 0 : (errno == 0 ? win::ERROR_FILE_INVALID : win::FromErrno(errno));
  // A file that grew while it was copied is no longer the one scanned either.
  if (ok && file.Size() != static_cast<int64_t>(scannedSize)) {
    ok = false;
    e = win::ERROR_FILE_INVALID;
  }
  ::flock(file.Fd(), LOCK_UN);
  // If the open failed, the name may belong to an older file and must stay; it is removed only
  // when this call made it.
  if (out >= 0) {
    ::close(out);
    if (!ok) ::unlinkat(folder.Fd(), name.c_str(), 0);
  }
  return ok || Fail(e);
}

// Hands the content on in pieces of at most 64 KiB. pread keeps its own offset, so the
// descriptor's position does not move and the file can be read again from the start. Pieces
// already handed out before a failure are the caller's to drop.
bool ReadHeld(const PinnedPath& file, uint64_t maxBytes, const std::function<bool(const uint8_t*, size_t)>& piece) {
  if (file.Fd() < 0) return Fail(win::ERROR_INVALID_HANDLE);
  const int64_t size = file.Size();
  if (size < 0 || static_cast<uint64_t>(size) > maxBytes) return Fail(win::ERROR_FILE_TOO_LARGE);
  std::vector<uint8_t> buf(1 << 16);
  uint64_t off = 0;
  for (;;) {
    // One byte past the bound shows a file that holds more than it claims.
    const uint64_t left = maxBytes - off + 1;
    // With maxBytes 100 and 100 bytes already read, left is 1: a result of 0 is the proper end,
    // while one more byte makes off 101 and fails.
    const ssize_t n = ::pread(file.Fd(), buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), left)),
                              static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(win::FromErrno(errno));
    }
    if (n == 0) return true;
    off += static_cast<uint64_t>(n);
    if (off > maxBytes) return Fail(win::ERROR_FILE_TOO_LARGE);
    if (!piece(buf.data(), static_cast<size_t>(n))) return Fail(win::ERROR_OPERATION_ABORTED);
  }
}

bool ReadHeld(const PinnedPath& file, uint64_t maxBytes, std::vector<uint8_t>& out) {
  out.clear();
  const bool ok = ReadHeld(file, maxBytes, [&](const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
    return true;
  });
  // A failure part way leaves no half content behind.
  if (!ok) out.clear();
  return ok;
}

bool CopyHeldInto(const PinnedPath& file, const PinnedPath& to, uint64_t maxBytes) {
  if (file.Fd() < 0 || to.FolderFd() < 0) return Fail(win::ERROR_INVALID_HANDLE);
  const char* name = to.Name().c_str();
  const int out = ::openat(to.FolderFd(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return Fail(errno == EEXIST ? win::ERROR_FILE_EXISTS : win::FromErrno(errno));
  // Keeps the reason of a failed write, since ReadHeld would report just ERROR_OPERATION_ABORTED
  // for it.
  int werr = 0;
  const bool ok = ReadHeld(file, maxBytes, [&](const uint8_t* p, size_t n) {
    if (WriteAll(out, p, n)) return true;
    werr = errno;
    return false;
  });
  const DWORD e = werr ? win::FromErrno(werr) : win::GetLastError();
  ::close(out);
  if (ok) return true;
  ::unlinkat(to.FolderFd(), name, 0);
  return Fail(e);
}

namespace {

// Across volumes: a whole copy of the file `src` of the held folder `from`, given its
// owner and permission bits and synced, and only then named at the target, so a
// process cut short leaves either nothing there or the whole file. An unnamed file
// (O_TMPFILE) vanishes by itself if the copy is cut short; a file system without
// one gets a temporary name beside the target instead.
bool CopyIntoAsNew(const PinnedPath& from, const char* src, const PinnedPath& to, uint32_t uid, uint32_t gid,
                   uint32_t mode) {
  const char* dst = to.Name().c_str();
  const int in = ::openat(from.Fd(), src, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return Fail(win::FromErrno(errno));
  std::string tmp;
  int out = ::openat(to.FolderFd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (out < 0) {
    // For the target a.txt and process 42 this is ".~a.txt.42.place"; a leftover of that name is
    // removed first so that O_EXCL can succeed. A tmp that is not empty also tells the steps below
    // that the copy has a name.
    tmp = ".~" + to.Name() + "." + std::to_string(::getpid()) + ".place";
    ::unlinkat(to.FolderFd(), tmp.c_str(), 0);
    out = ::openat(to.FolderFd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return Fail(win::FromErrno(e));
  }
  // Owner before mode, because a change of owner can clear set-id bits; the sync comes last so
  // that it covers both.
  bool ok = CopyKeepingHoles(in, out) && ::fchown(out, uid, gid) == 0 && ::fchmod(out, mode) == 0 && ::fsync(out) == 0;
  int e = errno;
  if (ok && tmp.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(out);
    // Linking the unnamed file gives it its first name, and a link fails with EEXIST instead of
    // replacing.
    ok = ::linkat(AT_FDCWD, self.c_str(), to.FolderFd(), dst, AT_SYMLINK_FOLLOW) == 0;
    e = errno;
  } else if (ok) {
    ok = ::renameat2(to.FolderFd(), tmp.c_str(), to.FolderFd(), dst, RENAME_NOREPLACE) == 0;
    e = errno;
    // EINVAL means the file system does not know RENAME_NOREPLACE; a hard link refuses an existing
    // target just the same.
    if (!ok && e == EINVAL) {
      ok = ::linkat(to.FolderFd(), tmp.c_str(), to.FolderFd(), dst, 0) == 0;
      e = errno;
    }
  }
  // A rename has used up the temporary name, but a link leaves it as a second name and a failure
  // leaves it with the copy; in both cases it goes.
  if (!tmp.empty() && (!ok || ::faccessat(to.FolderFd(), tmp.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0))
    ::unlinkat(to.FolderFd(), tmp.c_str(), 0);
  ::close(in);
  ::close(out);
  if (!ok) return Fail(e == EEXIST ? win::ERROR_FILE_EXISTS : win::FromErrno(e));
  SyncFolder(to.FolderFd());
  return true;
}


}  // namespace

// Tries a rename, then a link, then a copy, none of which replaces an existing target. Only the
// copy sets sourceLeft, and the caller then still has the source to remove.
bool PlaceIntoAsNew(const PinnedPath& from, const std::string& name, const PinnedPath& to, uint32_t uid,
                    uint32_t gid, uint32_t mode, bool& sourceLeft) {
  sourceLeft = false;
  if (from.Fd() < 0 || to.FolderFd() < 0) return Fail(win::ERROR_INVALID_HANDLE);
  const char* src = name.c_str();
  const char* dst = to.Name().c_str();
  // Done while the file is still in the source folder, so it appears at the target with its final
  // owner and mode.
  if (::fchownat(from.Fd(), src, uid, gid, AT_SYMLINK_NOFOLLOW) != 0 || ::fchmodat(from.Fd(), src, mode, 0) != 0)
    return Fail(win::FromErrno(errno));
  // The content and its owner are on disk before the file takes its place: the caller
  // removes the other copy next, and a power cut must not leave an empty file there.
  {
    const int f = ::openat(from.Fd(), src, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const bool synced = f >= 0 && ::fsync(f) == 0;
    const int e = errno;
    if (f >= 0) ::close(f);
    if (!synced) return Fail(win::FromErrno(e));
  }
  if (::renameat2(from.Fd(), src, to.FolderFd(), dst, RENAME_NOREPLACE) == 0) {
    SyncFolder(to.FolderFd());
    return true;
  }
  if (errno == EEXIST) return Fail(win::ERROR_FILE_EXISTS);
  if (errno == EINVAL) {
    // A file system without the no-replace rename: a new link never replaces either.
    if (::linkat(from.Fd(), src, to.FolderFd(), dst, 0) == 0) {
      // The new name is synced before the old one goes, so a power cut does not lose both.
      SyncFolder(to.FolderFd());
      ::unlinkat(from.Fd(), src, 0);
      return true;
    }
    if (errno == EEXIST) return Fail(win::ERROR_FILE_EXISTS);
  }
  // errno is that of the last attempt, rename or link; only a move between file systems goes on to
  // the copy.
  if (errno != EXDEV) return Fail(win::FromErrno(errno));
  if (!CopyIntoAsNew(from, src, to, uid, gid, mode)) return false;
  sourceLeft = true;
  return true;
}

bool RemoveFrom(const PinnedPath& folder, const std::string& name) {
  if (folder.Fd() < 0) return Fail(win::ERROR_INVALID_HANDLE);
  return ::unlinkat(folder.Fd(), name.c_str(), 0) == 0 || Fail(win::FromErrno(errno));
}

namespace {

// The entries of a folder held by its descriptor, without "." and "..": at most
// `limit` names are kept (a folder may hold millions); the rest are only counted,
// into *more when given.
bool Entries(int dirFd, std::vector<std::string>& names, size_t limit = SIZE_MAX, uint64_t* more = nullptr) {
  names.clear();
  if (more) *more = 0;
  // closedir closes the descriptor it was given, so the listing uses one of its own and dirFd
  // stays with the caller.
  const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  while (const struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // With a limit of 3 and five entries, three names are kept and *more is 2; without a counter
    // the listing stops at the fourth.
    if (names.size() < limit) {
      names.push_back(e->d_name);
    } else if (more) {
      ++*more;
    } else {
      break;
    }
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the walk of the same names repeatable.
  std::sort(names.begin(), names.end());
  return true;
}

// A sub-folder entry, opened only when it is a real folder now.
int OpenSubFolder(int dirFd, const std::string& name) {
  return ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Names a clean-up holds at once: a folder of millions is emptied batch by batch.
constexpr size_t kRemoveBatch = 4096;

// Empties a folder from the bottom up; true when nothing but `keep` is left. `keep` counts at this
// level only. What a sub-folder could not lose shows when its own removal fails, so the inner
// result is not used.
bool RemoveIn(int dirFd, const std::string& keep, int depth) {
  bool all = true;
  for (;;) {
    // Listed anew each round: 10000 removable entries go as 4096, 4096 and 1808, and the round
    // that finds nothing beyond its batch is the last.
    std::vector<std::string> names;
    uint64_t more = 0;
    if (!Entries(dirFd, names, kRemoveBatch, &more)) return false;
    size_t removed = 0;
    for (const std::string& n : names) {
      if (n == keep) continue;
      struct stat st {};
      if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // At the depth limit the folder is not entered, and the removal below then succeeds only
        // if it is already empty.
        const int sub = depth < kMaxHeldDepth ? OpenSubFolder(dirFd, n) : -1;
        if (sub >= 0) {
          RemoveIn(sub, std::string(), depth + 1);
          ::close(sub);
        }
        if (::unlinkat(dirFd, n.c_str(), AT_REMOVEDIR) == 0) ++removed;
        else if (errno != ENOENT) all = false;
      } else if (::unlinkat(dirFd, n.c_str(), 0) == 0) {
        ++removed;
      } else if (errno != ENOENT) {
        // Replaced by a folder since it was looked at: emptied at the next clean-up.
        all = false;
      }
    }
    if (more == 0) break;
    // A batch of nothing but what stays: the rest waits for the next clean-up.
    if (removed == 0) return false;
  }
  return all;
}

// Carried through the whole recursion, so seen, total and leftOut count across the folders
// together, not for each one.
struct ReadWalk {
  uint64_t maxFile, maxTotal, total = 0;
  std::vector<HeldFileData>& files;
  std::vector<HeldFileData>* tooLarge;
  size_t maxEntries, seen = 0;
  uint64_t leftOut = 0;
};

// Returns false only when the total size is exceeded; entries that vanish or cannot be opened are
// passed over. seen does not pass maxEntries, so the limit worked out from the two cannot wrap.
bool ReadIn(int dirFd, const std::string& prefix, int depth, ReadWalk& w) {
  std::vector<std::string> names;
  uint64_t more = 0;
  // A folder that cannot be listed gives nothing.
  if (!Entries(dirFd, names, w.maxEntries - w.seen, &more)) return true;
  w.leftOut += more;
  for (const std::string& n : names) {
    // Sub-folders walked before this entry may have taken what was left of the bound.
    if (w.seen >= w.maxEntries) {
      ++w.leftOut;
      continue;
    }
    ++w.seen;
    struct stat st {};
    if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // A folder met when the bound is used up is left as it is, its entries uncounted.
      if (depth >= kMaxHeldDepth || w.seen >= w.maxEntries) continue;
      const int sub = OpenSubFolder(dirFd, n);
      if (sub < 0) continue;
      const bool ok = ReadIn(sub, prefix + n + "/", depth + 1, w);
      ::close(sub);
      if (!ok) return false;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const int f = ::openat(dirFd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) continue;
    struct stat fs {};
    HeldFileData d;
    d.relative = prefix + n;
    d.name = text::FromUtf8(n);
    // Checked again on the open file, because the name may have come to stand for something else
    // since the look above.
    if (::fstat(f, &fs) != 0 || !S_ISREG(fs.st_mode)) {
      ::close(f);
      continue;
    }
    d.size = static_cast<uint64_t>(fs.st_size);
    d.lastWrite = FileTimeFromUnix(fs.st_mtim.tv_sec, fs.st_mtim.tv_nsec);
    // Read-only when nobody has a write bit: 0444 gives true, 0644 gives false.
    d.readOnly = (fs.st_mode & 0222) == 0;
    bool large = d.size > w.maxFile;
    if (!large) {
      // Read up to one byte past the bound: a file that grew meanwhile is too large too.
      std::vector<char> buf(1 << 16);
      for (;;) {
        const ssize_t r = ::read(f, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), w.maxFile + 1 - d.bytes.size())));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        d.bytes.insert(d.bytes.end(), buf.data(), buf.data() + r);
        if (d.bytes.size() > w.maxFile) {
          large = true;
          break;
        }
      }
    }
    ::close(f);
    if (large) {
      d.bytes.clear();
      // A file that claimed 8 bytes but grew past a bound of 10 is listed with 11, so a listed
      // size is above the bound.
      d.size = std::max<uint64_t>(d.size, w.maxFile + 1);
      if (w.tooLarge) w.tooLarge->push_back(std::move(d));
      continue;
    }
    // The size becomes what was really read, so it agrees with bytes even if the file changed
    // since the stat.
    d.size = d.bytes.size();
    w.total += d.size;
    if (w.total > w.maxTotal) return Fail(win::ERROR_FILE_TOO_LARGE);
    w.files.push_back(std::move(d));
  }
  return true;
}

}  // namespace

bool RemoveBelow(const PinnedPath& folder, const std::string& keep) {
  if (folder.Fd() < 0) return Fail(win::ERROR_INVALID_HANDLE);
  const int fd = ::openat(folder.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(win::FromErrno(errno));
  const bool all = RemoveIn(fd, keep, 0);
  ::close(fd);
  return all;
}

bool RemoveTreeAt(const PinnedPath& at) {
  if (at.FolderFd() < 0) return Fail(win::ERROR_INVALID_HANDLE);
  const char* name = at.Name().c_str();
  struct stat st {};
  // A name already gone counts as done. The look does not follow links, so a link is removed as
  // such and its target is left alone.
  if (::fstatat(at.FolderFd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT || Fail(win::FromErrno(errno));
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(at.FolderFd(), name, 0) == 0 || errno == ENOENT || Fail(win::FromErrno(errno));
  const int sub = OpenSubFolder(at.FolderFd(), at.Name());
  if (sub >= 0) {
    RemoveIn(sub, std::string(), 1);
    ::close(sub);
  }
  return ::unlinkat(at.FolderFd(), name, AT_REMOVEDIR) == 0 || errno == ENOENT || Fail(win::FromErrno(errno));
}

bool ReadFilesBelow(const PinnedPath& folder, uint64_t maxFileBytes, uint64_t maxTotalBytes,
                    std::vector<HeldFileData>& files, std::vector<HeldFileData>* tooLarge, size_t maxEntries,
                    uint64_t* leftOut) {
  files.clear();
  if (tooLarge) tooLarge->clear();
  if (leftOut) *leftOut = 0;
  if (folder.Fd() < 0) return Fail(win::ERROR_INVALID_HANDLE);
  const int fd = ::openat(folder.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(win::FromErrno(errno));
  ReadWalk w{maxFileBytes, maxTotalBytes, 0, files, tooLarge, maxEntries};
  const bool ok = ReadIn(fd, std::string(), 0, w);
  ::close(fd);
  if (leftOut) *leftOut = w.leftOut;
  // Going over the total leaves no partial list in files, while tooLarge and leftOut keep what was
  // found up to then.
  if (!ok) files.clear();
  return ok;
}

// Writes under a temporary name, syncs, and renames onto the target, so a reader finds either the
// old content or the whole new one. Unlike PlaceIntoAsNew, this replaces an existing file.
bool WriteNewInto(const PinnedPath& to, const void* data, size_t size, uint32_t mode) {
  if (to.FolderFd() < 0) return Fail(win::ERROR_INVALID_HANDLE);
  std::string temp;
  int out = -1;
  for (int attempt = 0; attempt < 16 && out < 0; ++attempt) {
    uint64_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != sizeof r) return Fail(win::ERROR_GEN_FAILURE);
    char name[32];
    // Two characters and 16 hex digits, 18 in all with the zero still to come, fit in the 32.
    std::snprintf(name, sizeof name, ".~%016llx", static_cast<unsigned long long>(r));
    temp = name;
    out = ::openat(to.FolderFd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
    if (out < 0 && errno != EEXIST) return Fail(win::FromErrno(errno));
  }
  if (out < 0) return Fail(win::ERROR_FILE_EXISTS);
  const auto* p = static_cast<const uint8_t*>(data);
  bool ok = true;
  for (size_t done = 0; ok && done < size;) {
    const ssize_t w = ::write(out, p + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false;
    else done += static_cast<size_t>(w);
  }
  // The mode given to open was cut by the process's mask: 0666 under a mask of 022 came out as
  // 0644. This sets it as asked, without set-id bits.
  ok = ok && ::fchmod(out, mode & 0777) == 0 && ::fsync(out) == 0;
  const int e = errno;
  ::close(out);
  if (ok && ::renameat(to.FolderFd(), temp.c_str(), to.FolderFd(), to.Name().c_str()) == 0) {
    // The name too is on disk before a caller lets another copy go.
    SyncFolder(to.FolderFd());
    return true;
  }
  const int e2 = ok ? errno : e;
  ::unlinkat(to.FolderFd(), temp.c_str(), 0);
  return Fail(win::FromErrno(e2));
}

namespace {

// Removes what stands at `name` in the folder: a file or a link by its name, a folder
// emptied first.
void RemoveNameIn(int dirFd, const std::string& name) {
  // Reports nothing: if something stays, the caller's exclusive create or mkdirat fails on it.
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    const int sub = OpenSubFolder(dirFd, name);
    if (sub >= 0) {
      RemoveIn(sub, std::string(), 1);
      ::close(sub);
    }
    ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
  } else {
    ::unlinkat(dirFd, name.c_str(), 0);
  }
}

bool CopyFdInto(int inFd, int dirFd, const std::string& name, uint64_t maxBytes, const std::atomic<bool>* stop) {
  struct stat in {};
  // Checked before the target is touched, so an unsuitable source does not cost the old file.
  if (::fstat(inFd, &in) != 0 || !S_ISREG(in.st_mode)) return Fail(win::ERROR_ACCESS_DENIED);
  // The old entry goes first and a new file is made, so nothing is written through a link or into
  // a file that has other names.
  RemoveNameIn(dirFd, name);
  const int out = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return Fail(errno == EEXIST ? win::ERROR_FILE_EXISTS : win::FromErrno(errno));
  std::vector<char> buf(1 << 16);
  bool ok = true;
  // Stops at maxBytes and counts that as success, so a longer source is cut there.
  for (uint64_t off = 0; ok && off < maxBytes;) {
    if (stop && stop->load()) {
      ok = false;
      // Zero marks a requested stop, which becomes ERROR_OPERATION_ABORTED below.
      errno = 0;
      break;
    }
    const ssize_t n = ::pread(inFd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), maxBytes - off)),
                              static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = WriteAll(out, buf.data(), static_cast<size_t>(n));
    off += static_cast<uint64_t>(n);
  }
  const int e = errno;
  if (ok) {
    // Set after the last write, which would move the time again. The access time is left alone,
    // and only the owner's read and write bits are carried over: 0755 becomes 0600, 0444 becomes
    // 0400.
    const struct timespec times[2] = {{0, UTIME_OMIT}, in.st_mtim};
    ::futimens(out, times);
    ::fchmod(out, in.st_mode & 0600);
  }
  ::close(out);
  if (ok) return true;
  ::unlinkat(dirFd, name.c_str(), 0);
  return Fail(e ? win::FromErrno(e) : win::ERROR_OPERATION_ABORTED);
}

// The sub-folder `name` of the target folder as this account's own: a real folder
// root or this account made, else made anew in place of what stood there.
int OwnSubFolder(int dirFd, const std::string& name) {
  const int sub = OpenSubFolder(dirFd, name);
  if (sub >= 0) {
    struct stat st {};
    if (::fstat(sub, &st) == 0 && Trusted(st.st_uid)) return sub;
    ::close(sub);
  }
  RemoveNameIn(dirFd, name);
  if (::mkdirat(dirFd, name.c_str(), 0700) != 0) return -1;
  return OpenSubFolder(dirFd, name);
}

bool CopyIn(int fromFd, int toFd, bool recursive, int depth) {
  std::vector<std::string> names;
  if (!Entries(fromFd, names)) return false;
  bool ok = true;
  for (const std::string& n : names) {
    // Names that start with a dot are left out, which also covers the ".~" temporary names made
    // above.
    if (n.empty() || n[0] == '.') continue;
    struct stat st {};
    if (::fstatat(fromFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Folders that are not wanted or lie too deep are skipped without counting as a failure.
      if (!recursive || depth >= kMaxHeldDepth) continue;
      const int sub = OpenSubFolder(fromFd, n);
      const int out = sub >= 0 ? OwnSubFolder(toFd, n) : -1;
      // ok stands last, so an earlier failure does not keep this folder from being copied.
      ok = out >= 0 && CopyIn(sub, out, recursive, depth + 1) && ok;
      if (sub >= 0) ::close(sub);
      if (out >= 0) ::close(out);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const int in = ::openat(fromFd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ok = in >= 0 && CopyFdInto(in, toFd, n, UINT64_MAX, nullptr) && ok;
    if (in >= 0) ::close(in);
  }
  return ok;
}

}  // namespace

bool CopyOpenInto(int inFd, const PinnedPath& to, const std::string& name, uint64_t maxBytes,
                  const std::atomic<bool>* stop) {
  if (inFd < 0 || to.Fd() < 0) return Fail(win::ERROR_INVALID_HANDLE);
  // The name must be a single component, or the calls relative to the folder could reach outside
  // it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return Fail(win::ERROR_INVALID_NAME);
  return CopyFdInto(inFd, to.Fd(), name, maxBytes, stop);
}

bool CopyFilesInto(const PinnedPath& from, const PinnedPath& to, bool recursive) {
  if (from.Fd() < 0 || to.Fd() < 0) return Fail(win::ERROR_INVALID_HANDLE);
  const int in = ::openat(from.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int out = ::openat(to.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // False may still mean that part was copied; what succeeded stays in place.
  const bool ok = in >= 0 && out >= 0 && CopyIn(in, out, recursive, 0);
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

}  // namespace wfs
