#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/process/Process.h"
#include "support/MachineRoot.h"

namespace {

class ProcessMachineTest : public testsupport::MachineRootTest {};

// A process that runs with another machine root is not this machine's: it is never
// listed, opened or ended from here.
TEST_F(ProcessMachineTest, ProcessesOfAnotherMachineAreInvisible) {
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    char* const envp[] = {const_cast<char*>("TOV_MACHINE_ROOT=/tmp/another-machine"), nullptr};
    ::execve("/bin/sleep", argv, envp);
    ::_exit(127);
  }
  ::usleep(100 * 1000);  // let the exec replace the forked image
  const auto ids = proc::EnumProcessIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), static_cast<DWORD>(other)), 0);
  EXPECT_NE(std::count(ids.begin(), ids.end(), proc::CurrentProcessId()), 0);
  proc::Process p;
  EXPECT_FALSE(p.Open(static_cast<DWORD>(other), proc::PROCESS_TERMINATE));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

}  // namespace
