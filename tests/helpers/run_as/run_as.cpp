// run_as UID GID PROGRAM [ARGS...]
//   Drops every group and takes on the account UID/GID for good, then runs PROGRAM:
//   a peer of the services under an unprivileged account (needs root).
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: run_as UID GID PROGRAM [ARGS...]\n");
    return 2;
  }
  const uid_t uid = static_cast<uid_t>(std::atoi(argv[1]));
  const gid_t gid = static_cast<gid_t>(std::atoi(argv[2]));
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    std::perror("run_as");
    return 3;
  }
  ::execv(argv[3], argv + 3);
  std::perror("run_as: exec");
  return 4;
}
