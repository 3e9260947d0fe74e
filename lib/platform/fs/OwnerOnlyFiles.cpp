/*
 * Opens, creates and locks files at fixed names and judges their owner and mode, and gives one
 * thread a file-creation mask of its own. The openers check the descriptor they already hold, so
 * what was judged is what the caller reads. A refusal returns false with a Windows error code set.
 * OwnLockFile works in rounds until the locked descriptor and the name agree.
 */
#include "platform/fs/OwnerOnlyFiles.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/fs/FileSystem.h"
#include "platform/win/WinTypes.h"

namespace wfs {
namespace {
// Stays false after a failed unshare, so the next scope on this thread tries again.
thread_local bool t_ownState = false;

bool Fail(DWORD e) {
  win::SetLastError(e);
  return false;
}

// Root and this process's own account: what they made stands.
bool Trusted(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

bool WritableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens the file with OpenReadNoLink and keeps it when `accept` says so of what was opened.
template <typename Accept>
bool OpenChecked(WStr path, File& file, Accept accept) {
  if (!file.OpenReadNoLink(path)) return false;
  struct stat st {};
  // Asked of the open descriptor, so type, owner and mode belong to the file that will be read,
  // even if the name is replaced meanwhile.
  if (::fstat(file.Fd(), &st) != 0 || !S_ISREG(st.st_mode) || !accept(st)) {
    file.Close();
    return Fail(win::ERROR_ACCESS_DENIED);
  }
  return true;
}

}  // namespace

bool OpenOwnFile(WStr path, File& file) {
  return OpenChecked(path, file, [](const struct stat& st) { return Trusted(st.st_uid) && !WritableByOthers(st); });
}

bool OpenFileOwnedBy(WStr path, uint32_t uid, File& file) {
  // Strict equality: unlike OpenOwnFile, this refuses a file of root unless uid is 0.
  return OpenChecked(path, file, [uid](const struct stat& st) { return st.st_uid == uid && !WritableByOthers(st); });
}

bool ReadOwnFile(WStr path, std::vector<uint8_t>& out, uint64_t maxBytes) {
  out.clear();
  File f;
  if (!OpenOwnFile(path, f)) return false;
  const int64_t size = f.Size();
  if (size < 0) return false;
  // Checked before the resize, so a huge claimed size costs no memory.
  if (static_cast<uint64_t>(size) > maxBytes) return Fail(win::ERROR_FILE_TOO_LARGE);
  out.resize(static_cast<size_t>(size));
  if (!out.empty() && !f.ReadExact(out.data(), out.size())) {
    out.clear();
    return false;
  }
  return true;
}

bool EnsureOwnFolder(WStr path, uint32_t mode) {
  const std::u16string norm = Normalize(path);
  // In C:\a\b the last separator is at 4, so C:\a is made first when missing; in C:\a it is at 2,
  // the drive root, and nothing is made.
  const size_t slash = norm.find_last_of(u'\\');
  if (norm.empty() || slash == std::u16string::npos) return Fail(win::ERROR_PATH_NOT_FOUND);
  // A fresh machine may lack a system folder on the way.
  if (slash > 2 && !IsDirectory(norm.substr(0, slash))) CreateDirectoryTree(norm.substr(0, slash));
  const std::string host = ToHost(norm);
  if (host.empty()) return Fail(win::ERROR_PATH_NOT_FOUND);
  if (::mkdir(host.c_str(), static_cast<mode_t>(mode)) == 0) return true;
  if (errno != EEXIST) return Fail(win::FromErrno(errno));
  struct stat st {};
  // lstat shows a link as a link, which then fails the folder test.
  if (::lstat(host.c_str(), &st) != 0) return Fail(win::FromErrno(errno));
  if (!S_ISDIR(st.st_mode) || !Trusted(st.st_uid)) return Fail(win::ERROR_ACCESS_DENIED);
  return true;
}

OwnLockFile::~OwnLockFile() { Release(); }

void OwnLockFile::Release() {
  if (m_fd >= 0) ::close(m_fd);  // releases the flock
  m_fd = -1;
}

bool OwnLockFile::Acquire(WStr path, int waitMs) {
  Release();
  const std::string host = ToHost(path);
  if (host.empty()) return Fail(win::ERROR_PATH_NOT_FOUND);
  constexpr int kStepMs = 2;
  int waited = 0;
  // Each round either holds the lock or removes a name that was not ours; a name
  // replaced while the lock was awaited is another round.
  for (int round = 0; round < 16; ++round) {
    const int fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st {};
    // ELOOP is what O_NOFOLLOW gives for a link at the name; it goes on to the removal below.
    if (fd < 0 && errno != ELOOP) return Fail(win::FromErrno(errno));
    if (fd >= 0 && ::fstat(fd, &st) != 0) {
      ::close(fd);
      return Fail(win::FromErrno(errno));
    }
    if (fd < 0 || !S_ISREG(st.st_mode) || !Trusted(st.st_uid) || (st.st_mode & 077) != 0) {
      // A link, or a file another account made or may open: removed while the name
      // still stands for it, never followed or used.
      struct stat named {};
      if (::lstat(host.c_str(), &named) == 0 && (fd < 0 || SameFile(named, st)) && !S_ISDIR(named.st_mode))
        ::unlink(host.c_str());
      if (fd >= 0) ::close(fd);
      continue;
    }
    // The waiting time is shared by the rounds. With waitMs 5 there are tries at 0, 2, 4 and 6 ms,
    // then the failure; with 0 there is one try.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= waitMs) {
        ::close(fd);
        return Fail(win::ERROR_SHARING_VIOLATION);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
      waited += kStepMs;
    }
    // The lock belongs to the file, not the name: held on a replaced file, it would not keep out a
    // process that opens the new one.
    struct stat named {};
    if (::lstat(host.c_str(), &named) == 0 && SameFile(named, st)) {
      m_fd = fd;
      return true;
    }
    ::close(fd);
  }
  return Fail(win::ERROR_ACCESS_DENIED);
}

OwnerOnlyFilesScope::OwnerOnlyFilesScope() {
  // Must come before umask, which would otherwise change the mask of the threads that share this
  // state.
  if (!t_ownState) t_ownState = ::unshare(CLONE_FS) == 0;
  if (!t_ownState) return;
  m_previous = ::umask(077);
  m_active = true;
}

// Must run on the thread that opened the scope. Nested scopes unwind in order: the inner one puts
// back 077, the outer one the first mask.
OwnerOnlyFilesScope::~OwnerOnlyFilesScope() {
  if (m_active) ::umask(static_cast<mode_t>(m_previous));
}

bool SetFileModeNoFollow(WStr path, uint32_t mode) {
  const std::string host = ToHost(path);
  if (host.empty()) {
    win::SetLastError(win::ERROR_PATH_NOT_FOUND);
    return false;
  }
  const int fd = ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    win::SetLastError(errno == ELOOP ? win::ERROR_ACCESS_DENIED : win::FromErrno(errno));
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) win::SetLastError(win::ERROR_ACCESS_DENIED);
  // Compares the set-id and sticky bits too; a file that already has the mode is not touched.
  if (ok && (st.st_mode & 07777) != mode && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    win::SetLastError(win::FromErrno(errno));
    ok = false;
  }
  ::close(fd);
  return ok;
}

}  // namespace wfs
