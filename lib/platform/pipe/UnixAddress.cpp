/*
 * Builds an AF_UNIX socket address from a folder and a file name, and holds the folder's
 * descriptor for as long as the address lives, because a shortened path goes through it; Ok()
 * stays false when neither form of the path fits.
 */
#include "platform/pipe/UnixAddress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace npipe {

UnixAddress::UnixAddress(const std::string& folder, const std::string& file) {
  std::memset(&m_addr, 0, sizeof(m_addr));
  m_addr.sun_family = AF_UNIX;
  if (folder.empty() || file.empty()) return;
  std::string path = folder + "/" + file;
  if (path.size() >= sizeof(m_addr.sun_path)) {
    m_dirFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_dirFd < 0) return;
    path = "/proc/self/fd/" + std::to_string(m_dirFd) + "/" + file;
    if (path.size() >= sizeof(m_addr.sun_path)) return;
  }
  std::memcpy(m_addr.sun_path, path.data(), path.size());
  // The length counts the ending NUL, which the memset above already put there.
  m_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  m_path = path;
}

UnixAddress::~UnixAddress() {
  if (m_dirFd >= 0) ::close(m_dirFd);
}

}  // namespace npipe
