#pragma once
// A pipe client under the unprivileged account "nobody" (uid and gid 65534), for
// tests of who may send what. Only root can switch accounts: callers skip otherwise.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/pipe/Pipe.h"

namespace testsupport {

// Lets every account pass through the folders from the host path up to /tmp.
inline void OpenWayFor(std::string hostPath) {
  for (; hostPath.size() > 1; hostPath = hostPath.substr(0, hostPath.find_last_of('/'))) {
    struct stat st {};
    if (::stat(hostPath.c_str(), &st) == 0) ::chmod(hostPath.c_str(), st.st_mode | 0011);
    if (hostPath == "/tmp") break;
  }
}

// Sends the messages on one connection from a child process as "nobody" and
// returns its exit status: 0 when everything was sent.
inline int SendAsNobody(WStr pipeName, const std::vector<std::vector<uint8_t>>& messages) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::setgroups(0, nullptr);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    npipe::Connection conn;
    if (!npipe::Connect(pipeName, conn)) ::_exit(3);
    for (const auto& m : messages)
      if (!conn.Send(m.data(), m.size(), 2000)) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
