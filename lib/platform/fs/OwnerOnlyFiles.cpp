#include "platform/fs/OwnerOnlyFiles.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/FileSystem.h"
#include "platform/win/WinTypes.h"

namespace wfs {
namespace {
thread_local bool t_ownState = false;
}  // namespace

OwnerOnlyFilesScope::OwnerOnlyFilesScope() {
  if (!t_ownState) t_ownState = ::unshare(CLONE_FS) == 0;
  if (!t_ownState) return;
  m_previous = ::umask(077);
  m_active = true;
}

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
  if (ok && (st.st_mode & 07777) != mode && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    win::SetLastError(win::FromErrno(errno));
    ok = false;
  }
  ::close(fd);
  return ok;
}

}  // namespace wfs
