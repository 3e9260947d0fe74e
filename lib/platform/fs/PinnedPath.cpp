#include "platform/fs/PinnedPath.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <utility>
#include <vector>

namespace wfs {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit for one lookup

bool Fail(DWORD e) {
  win::SetLastError(e);
  return false;
}

DWORD ErrnoCode(int e) { return e == ENOENT ? win::ERROR_PATH_NOT_FOUND : win::FromErrno(e); }

// Root and this process's own account: what they made stands.
bool Trusted(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

bool OthersMayWrite(const struct stat& dir) {
  return !Trusted(dir.st_uid) || (dir.st_mode & S_IWOTH) || ((dir.st_mode & S_IWGRP) && dir.st_gid != 0);
}

// Whether another account may replace that entry of the folder: it may write there,
// and no sticky bit keeps a trusted owner's entry.
bool OthersCanReplace(const struct stat& dir, const struct stat& entry) {
  if (!OthersMayWrite(dir)) return false;
  return !(dir.st_mode & S_ISVTX) || !Trusted(dir.st_uid) || !Trusted(entry.st_uid);
}

// Puts the components of a host path (or a link's text) in front of what is left.
void PushFront(std::deque<std::string>& rest, const std::string& path) {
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

std::string LinkText(int linkFd) {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlinkat(linkFd, "", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Copies everything of in to out, from the start.
bool CopyFd(int in, int out) {
  std::vector<char> buf(1 << 16);
  off_t off = 0;
  for (;;) {
    const ssize_t n = ::pread(in, buf.data(), buf.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
    off += n;
  }
}

}  // namespace

PinnedPath::~PinnedPath() { Reset(); }

PinnedPath::PinnedPath(PinnedPath&& o) noexcept { *this = std::move(o); }

PinnedPath& PinnedPath::operator=(PinnedPath&& o) noexcept {
  if (this != &o) {
    Reset();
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

bool PinnedPath::Walk(WStr path, Want want, bool createMissing, uint32_t mode) {
  Reset();
  const std::string host = ToHost(path);
  if (host.empty() || host[0] != '/') return Fail(win::ERROR_PATH_NOT_FOUND);
  std::deque<std::string> rest;
  PushFront(rest, host);
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail(win::FromErrno(errno));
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
      changeable = true;
      if (last) return fail(win::ERROR_PATH_NOT_FOUND);
      continue;
    }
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
    if (::fstat(dir, &ds) != 0 || ::fstat(e, &es) != 0) {
      ::close(e);
      return fail(win::ERROR_ACCESS_DENIED);
    }
    const bool replaceable = OthersCanReplace(ds, es);
    if (S_ISLNK(es.st_mode)) {
      const std::string target = LinkText(e);
      ::close(e);
      if (!Trusted(es.st_uid) || replaceable || ++links > kMaxLinks || target.empty())
        return fail(win::ERROR_ACCESS_DENIED);
      if (target[0] == '/') {
        ::close(dir);
        dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return Fail(win::FromErrno(errno));
      }
      PushFront(rest, target);
      continue;
    }
    changeable = changeable || replaceable;
    if (!last) {
      ::close(dir);
      dir = e;
      if (!S_ISDIR(es.st_mode)) return fail(win::ERROR_PATH_NOT_FOUND);
      continue;
    }
    if (want == Want::Folder) {
      if (!S_ISDIR(es.st_mode)) {
        ::close(e);
        return fail(win::ERROR_DIRECTORY);
      }
      m_fd = e;
    } else {
      ::close(e);
      if (!S_ISREG(es.st_mode)) return fail(win::ERROR_ACCESS_DENIED);
      // Opened for reading only now that it is known to be a regular file; a swap
      // in between shows as another file.
      const int f = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat fs {};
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
  return fail(win::ERROR_PATH_NOT_FOUND);
}

bool PinnedPath::NameFree() const {
  struct stat st {};
  return m_dir >= 0 && ::fstatat(m_dir, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

bool PinnedPath::RemoveNameIfSame() const {
  struct stat st {}, held {};
  if (m_dir < 0 || m_fd < 0 || ::fstat(m_fd, &held) != 0) return false;
  if (::fstatat(m_dir, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!SameFile(st, held)) return true;
  return ::unlinkat(m_dir, m_name.c_str(), 0) == 0 || errno == ENOENT;
}

bool LinkOrCopyInto(const PinnedPath& file, const PinnedPath& folder, const std::string& name) {
  if (file.Fd() < 0 || folder.Fd() < 0) return Fail(win::ERROR_INVALID_HANDLE);
  if (::linkat(file.Fd(), "", folder.Fd(), name.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == ENOENT || errno == EPERM) {
    // Without the right to link by descriptor, the same through its /proc name.
    const std::string self = "/proc/self/fd/" + std::to_string(file.Fd());
    if (::linkat(AT_FDCWD, self.c_str(), folder.Fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  }
  if (errno != EXDEV) return Fail(win::FromErrno(errno));
  if (::flock(file.Fd(), LOCK_EX | LOCK_NB) != 0) return Fail(win::ERROR_SHARING_VIOLATION);
  const int out = ::openat(folder.Fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const bool ok = out >= 0 && CopyFd(file.Fd(), out);
  const int e = errno;
  ::flock(file.Fd(), LOCK_UN);
  if (out >= 0) {
    ::close(out);
    if (!ok) ::unlinkat(folder.Fd(), name.c_str(), 0);
  }
  return ok || Fail(win::FromErrno(e));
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
    tmp = ".~" + to.Name() + "." + std::to_string(::getpid()) + ".place";
    ::unlinkat(to.FolderFd(), tmp.c_str(), 0);
    out = ::openat(to.FolderFd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return Fail(win::FromErrno(e));
  }
  bool ok = CopyFd(in, out) && ::fchown(out, uid, gid) == 0 && ::fchmod(out, mode) == 0 && ::fsync(out) == 0;
  int e = errno;
  if (ok && tmp.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(out);
    ok = ::linkat(AT_FDCWD, self.c_str(), to.FolderFd(), dst, AT_SYMLINK_FOLLOW) == 0;
    e = errno;
  } else if (ok) {
    ok = ::renameat2(to.FolderFd(), tmp.c_str(), to.FolderFd(), dst, RENAME_NOREPLACE) == 0;
    e = errno;
    if (!ok && e == EINVAL) {
      ok = ::linkat(to.FolderFd(), tmp.c_str(), to.FolderFd(), dst, 0) == 0;
      e = errno;
    }
  }
  if (!tmp.empty() && (!ok || ::faccessat(to.FolderFd(), tmp.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0))
    ::unlinkat(to.FolderFd(), tmp.c_str(), 0);
  ::close(in);
  ::close(out);
  if (!ok) return Fail(e == EEXIST ? win::ERROR_FILE_EXISTS : win::FromErrno(e));
  ::fsync(to.FolderFd());
  return true;
}

// Makes a rename or a new name in the held folder durable.
void SyncFolder(int dirFd) {
  const int d = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return;
  ::fsync(d);
  ::close(d);
}

}  // namespace

bool PlaceIntoAsNew(const PinnedPath& from, const std::string& name, const PinnedPath& to, uint32_t uid,
                    uint32_t gid, uint32_t mode, bool& sourceLeft) {
  sourceLeft = false;
  if (from.Fd() < 0 || to.FolderFd() < 0) return Fail(win::ERROR_INVALID_HANDLE);
  const char* src = name.c_str();
  const char* dst = to.Name().c_str();
  if (::fchownat(from.Fd(), src, uid, gid, AT_SYMLINK_NOFOLLOW) != 0 || ::fchmodat(from.Fd(), src, mode, 0) != 0)
    return Fail(win::FromErrno(errno));
  if (::renameat2(from.Fd(), src, to.FolderFd(), dst, RENAME_NOREPLACE) == 0) {
    SyncFolder(to.FolderFd());
    return true;
  }
  if (errno == EEXIST) return Fail(win::ERROR_FILE_EXISTS);
  if (errno == EINVAL) {
    // A file system without the no-replace rename: a new link never replaces either.
    if (::linkat(from.Fd(), src, to.FolderFd(), dst, 0) == 0) {
      SyncFolder(to.FolderFd());
      ::unlinkat(from.Fd(), src, 0);
      return true;
    }
    if (errno == EEXIST) return Fail(win::ERROR_FILE_EXISTS);
  }
  if (errno != EXDEV) return Fail(win::FromErrno(errno));
  if (!CopyIntoAsNew(from, src, to, uid, gid, mode)) return false;
  sourceLeft = true;
  return true;
}

bool MoveIntoAsNew(const PinnedPath& from, const std::string& name, const PinnedPath& to, uint32_t uid,
                   uint32_t gid, uint32_t mode) {
  bool sourceLeft = false;
  if (!PlaceIntoAsNew(from, name, to, uid, gid, mode, sourceLeft)) return false;
  if (sourceLeft) ::unlinkat(from.Fd(), name.c_str(), 0);
  return true;
}

bool RemoveFrom(const PinnedPath& folder, const std::string& name) {
  if (folder.Fd() < 0) return Fail(win::ERROR_INVALID_HANDLE);
  return ::unlinkat(folder.Fd(), name.c_str(), 0) == 0 || Fail(win::FromErrno(errno));
}

}  // namespace wfs
