#pragma once
// The socket address of a file in one of the machine root's socket folders (named
// pipes, the filter port and devices). A full path too long for sun_path reaches the
// folder through an open descriptor of it instead, so deep machine roots still work.
#include <sys/socket.h>
#include <sys/un.h>

#include <string>

namespace npipe {

class UnixAddress {
 public:
  UnixAddress(const std::string& folder, const std::string& file);
  ~UnixAddress();
  UnixAddress(const UnixAddress&) = delete;
  UnixAddress& operator=(const UnixAddress&) = delete;

  bool Ok() const { return m_len != 0; }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&m_addr); }
  socklen_t Len() const { return m_len; }
  const std::string& Path() const { return m_path; }

 private:
  sockaddr_un m_addr{};
  socklen_t m_len = 0;
  int m_dirFd = -1;
  std::string m_path;
};

}  // namespace npipe
