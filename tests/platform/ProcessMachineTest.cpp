#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/process/Process.h"
#include "support/MachineRoot.h"

namespace {

class ProcessMachineTest : public testsupport::MachineRootTest {
 protected:
  // Starts `sleep` with exactly `env` and returns once its exec has replaced the forked
  // image (the close-on-exec pipe reads its end), so what is listed is the new program's
  // environment, never the copy of ours.
  pid_t StartWithEnvironment(const std::vector<std::string>& env) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
      ::execve("/bin/sleep", argv, envp.data());
      ::_exit(127);
    }
    ::close(ready[1]);
    char c;
    while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    return child;
  }
  static void End(pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
};

// A process that runs with another machine root is not this machine's: it is never
// listed, opened or ended from here.
TEST_F(ProcessMachineTest, ProcessesOfAnotherMachineAreInvisible) {
  const pid_t other = StartWithEnvironment({"TOV_MACHINE_ROOT=/tmp/another-machine"});
  ASSERT_GT(other, 0);
  const auto ids = proc::EnumProcessIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), static_cast<DWORD>(other)), 0);
  EXPECT_NE(std::count(ids.begin(), ids.end(), proc::CurrentProcessId()), 0);
  proc::Process p;
  EXPECT_FALSE(p.Open(static_cast<DWORD>(other), proc::PROCESS_TERMINATE));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  End(other);
}

// Whether a process is this machine's is read from its own environment, wherever the
// root's name stands in it, however long the environment is.
TEST_F(ProcessMachineTest, MachineIsReadFromTheWholeEnvironment) {
  const std::string padding = "PADDING=" + std::string(40000, 'p');
  struct Case {
    const char* what;
    std::vector<std::string> env;
    bool listed;
  } cases[] = {
      {"the root alone", {"TOV_MACHINE_ROOT=" + root_}, true},
      {"the root with a closing slash, after other names", {"A=1", "B=", "TOV_MACHINE_ROOT=" + root_ + "/"}, true},
      {"the root after a long environment", {padding, "TOV_MACHINE_ROOT=" + root_}, true},
      {"a longer name that starts like it", {"TOV_MACHINE_ROOTX=" + root_}, false},
      {"a value that only starts like it", {"TOV_MACHINE_ROOT=" + root_ + "x"}, false},
      {"no root at all", {"A=1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t child = StartWithEnvironment(c.env);
    ASSERT_GT(child, 0);
    const auto ids = proc::EnumProcessIds();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), static_cast<DWORD>(child)), c.listed ? 1 : 0);
    End(child);
  }
}

}  // namespace
