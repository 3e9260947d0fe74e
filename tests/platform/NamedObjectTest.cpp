#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/machine/Machine.h"
#include "platform/process/NamedObject.h"
#include "support/MachineRoot.h"

namespace {

using testsupport::MachineRootTest;

class NamedObjectTest : public MachineRootTest {
 protected:
  void TearDown() override {
    ::unsetenv("TOV_SESSION");
    MachineRootTest::TearDown();
  }
  // Runs fn in a child process that then waits to be killed; returns its pid once fn ran.
  template <typename F>
  pid_t InChild(F fn) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const char ok = fn() ? 'y' : 'n';
      if (::write(fds[1], &ok, 1) != 1) ::_exit(3);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char ok = 0;
    EXPECT_EQ(::read(fds[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    ::close(fds[0]);
    return pid;
  }
  static void Kill(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST_F(NamedObjectTest, MutexExistsWhileAHandleIsOpenEvenAfterItsHolderDied) {
  const pid_t holder = InChild([] {
    static nobj::NamedMutex m;
    return m.Create(u"TovServiceMutex") && win::GetLastError() == 0;
  });
  nobj::NamedMutex second;
  ASSERT_TRUE(second.Create(u"TovServiceMutex"));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
  second.Close();
  Kill(holder);  // a killed holder leaves nothing behind
  nobj::NamedMutex opened;
  EXPECT_FALSE(opened.Open(u"TovServiceMutex"));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  nobj::NamedMutex fresh;
  ASSERT_TRUE(fresh.Create(u"TovServiceMutex"));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SUCCESS);
  ASSERT_TRUE(opened.Open(u"TovServiceMutex"));
}

TEST_F(NamedObjectTest, PlainNamesArePerSessionAndGlobalNamesAreShared) {
  ::setenv("TOV_SESSION", "0", 1);  // a service
  nobj::NamedMutex service, global;
  ASSERT_TRUE(service.Create(u"TovServiceMutex"));
  ASSERT_TRUE(global.Create(u"Global\\Shared"));
  ::setenv("TOV_SESSION", "1", 1);  // the console
  nobj::NamedMutex console;
  ASSERT_TRUE(console.Create(u"TovServiceMutex"));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SUCCESS);
  nobj::NamedMutex local;
  ASSERT_TRUE(local.Create(u"Local\\TovServiceMutex"));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
  nobj::NamedMutex shared;
  ASSERT_TRUE(shared.Create(u"Global\\Shared"));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
  // Session 0's own namespace is the global one.
  nobj::NamedMutex viaGlobal;
  ASSERT_TRUE(viaGlobal.Create(u"Global\\TovServiceMutex"));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
}

TEST_F(NamedObjectTest, BadNamesAreRejected) {
  nobj::NamedMutex m;
  EXPECT_FALSE(m.Create(u""));
  EXPECT_FALSE(m.Create(u"Global\\"));
  EXPECT_FALSE(m.Create(u"Global\\a\\b"));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_NAME);
  ASSERT_TRUE(m.Create(u"../../etc/x \u00e9"));  // any other character is part of the name
  std::string stem;
  ASSERT_TRUE(nobj::HostPathOf(u"../../etc/x", stem));
  EXPECT_EQ(stem.rfind(root_ + "/objects/", 0), 0u);
  EXPECT_EQ(stem.find('/', (root_ + "/objects/Session1/").size()), std::string::npos);
}

TEST_F(NamedObjectTest, EventSignalledByAnotherProcessWakesAWaiter) {
  nobj::NamedEvent missing;
  EXPECT_FALSE(missing.Open(u"Global\\CerateProcessEvent"));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);

  // The driver side creates the event and signals it.
  const pid_t driver = InChild([] {
    static nobj::NamedEvent e;
    return e.Create(u"Global\\CerateProcessEvent", false, false) && e.Set();
  });
  nobj::NamedEvent e;
  ASSERT_TRUE(e.Open(u"Global\\CerateProcessEvent"));
  EXPECT_EQ(e.Wait(60000), win::WAIT_OBJECT_0);
  EXPECT_EQ(e.Wait(0), win::WAIT_TIMEOUT);  // auto-reset: the wait took it
  Kill(driver);
  // Our handle keeps the event alive on its own.
  nobj::NamedEvent again;
  ASSERT_TRUE(again.Open(u"Global\\CerateProcessEvent"));
  ASSERT_TRUE(again.Set());
  ASSERT_TRUE(again.Set());  // two sets before a wait wake it once
  EXPECT_EQ(e.Wait(60000), win::WAIT_OBJECT_0);
  EXPECT_EQ(e.Wait(0), win::WAIT_TIMEOUT);
}

TEST_F(NamedObjectTest, ManualResetEventStaysSignalledUntilReset) {
  nobj::NamedEvent a, b;
  ASSERT_TRUE(a.Create(u"Global\\TDIConnectEvent", true, true));
  ASSERT_TRUE(b.Open(u"Global\\TDIConnectEvent"));
  EXPECT_EQ(b.Wait(0), win::WAIT_OBJECT_0);
  EXPECT_EQ(a.Wait(0), win::WAIT_OBJECT_0);
  ASSERT_TRUE(b.Reset());
  EXPECT_EQ(a.Wait(10), win::WAIT_TIMEOUT);
  // Creating it again keeps the existing event's kind and state.
  nobj::NamedEvent c;
  ASSERT_TRUE(c.Create(u"Global\\TDIConnectEvent", false, true));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(c.Wait(0), win::WAIT_TIMEOUT);
}

}  // namespace
