/*
 * Runs the service host routines on a simulated machine: the debug run loop, the age check on the
 * last policy fetch, the Windows version tests and the removal of the Security Center
 * registration. The fixture opens a plain log file, so several tests judge a routine by the lines
 * it wrote as well as by its result. The run loop tests talk to their callbacks through globals,
 * and reset the counters a body reads before they call DebugRun. The removal tests start from a
 * registered provider, pick a Windows version and look at what is left.
 */
#include "common/ServiceHost.h"

#include <gtest/gtest.h>
#include <time.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "platform/clock/Clock.h"
#include "platform/machine/Machine.h"
#include "platform/module/Module.h"
#include "support/MachineRoot.h"
#include "support/PlainLog.h"
#include "support/TimeUtil.h"

namespace {

using testsupport::Utc;

// Each test reads what the routines logged, as plain text.
class ServiceHostTest : public testsupport::MachineRootTest {
 protected:
  // The base set-up comes first: the log path is on the simulated C: drive, and Log() reads the
  // same file back through HostC.
  void SetUp() override {
    MachineRootTest::SetUp();
    LogFileSettings s;
    s.path = u"C:\\host.log";
    s.flags = 0;
    s.invert = false;
    ASSERT_TRUE(CLogFile::GetInstance()->Open(s));
    CRegSettings::CreateInstance();
  }
  // The log is closed while the machine root still exists. The clock and the module name are
  // overrides that outlive a test object, so they are put back here or the next test would inherit
  // them.
  void TearDown() override {
    CLogFile::GetInstance()->Close();
    clk::Set(nullptr);
    mod::SetModuleFileNameOverride(u"");
    MachineRootTest::TearDown();
  }
  // The lines as written, without the writer's " : " prefix and CR.
  std::string Log() { return testsupport::ReadPlainLog(HostC("host.log")); }
  static void SetOs(int major, int minor, int sp) {
    machine::SetSetting("os.platform", "nt");
    machine::SetSetting("os.major", std::to_string(major));
    machine::SetSetting("os.minor", std::to_string(minor));
    machine::SetSetting("os.spmajor", std::to_string(sp));
  }
};

// ---- DebugRun ----

std::atomic<int> g_running{0};
// Handing this flag to DebugRun is optional. With it the flag becomes 1 and the log gets an extra
// blank line; without it neither is expected.
std::atomic<uint8_t> g_debug{0};
int g_calls = 0;
int g_stopAfter = 0;
int g_result = 0;

// The count goes up before the comparison, so with g_stopAfter = 3 the third call is the one that
// clears g_running. A nonzero g_result ends the run whatever the flag says.
int CountingBody() {
  ++g_calls;
  if (g_calls == g_stopAfter) g_running = 0;  // as the console handler would
  return g_result;
}

// FALSE tells the console that the event was not handled here, so only Ctrl+C and Ctrl+Break stop
// the run.
BOOL ClearRunning(DWORD type) {
  if (type != con::CTRL_C_EVENT && type != con::CTRL_BREAK_EVENT) return FALSE;
  g_running = 0;
  return TRUE;
}

// The body raises Ctrl+C itself, then works until the handler has stopped the run.
int BodyThatPressesCtrlC() {
  ++g_calls;
  if (g_calls == 1) con::GenerateConsoleCtrlEvent(con::CTRL_C_EVENT, 0);
  // The handler may run on another thread, hence the wait on the atomic flag. It is bounded at
  // 1000 × 10 ms, about ten seconds, so a handler that never fires fails the test instead of
  // hanging it.
  for (int i = 0; i < 1000 && g_running; ++i) clk::SleepMs(10);
  return 0;
}

TEST_F(ServiceHostTest, DebugRunRepeatsTheBodyWhileTheServiceRuns) {
  g_calls = 0;
  g_stopAfter = 3;
  g_result = 0;
  g_debug = 0;
  DebugRun(&CountingBody, &ClearRunning, g_running, &g_debug);
  EXPECT_EQ(g_calls, 3);
  EXPECT_EQ(g_debug, 1);
  EXPECT_EQ(Log(), "** DEBUG Run Start \n\n** DEBUG Run End \n");
}

TEST_F(ServiceHostTest, DebugRunEndsAtAFailedStart) {
  g_calls = 0;
  // Far above the single call expected, so the nonzero result alone must end the loop.
  g_stopAfter = 100;
  g_result = 5;
  DebugRun(&CountingBody, &ClearRunning, g_running);
  EXPECT_EQ(g_calls, 1);
  // No test sets g_running, so the 1 comes from DebugRun itself, and a failed start leaves it
  // standing.
  EXPECT_EQ(g_running, 1);
  // The update service's form: no extra blank line.
  EXPECT_EQ(Log(), "** DEBUG Run Start \n** DEBUG Run End \n");
}

TEST_F(ServiceHostTest, DebugRunStopsOnCtrlCEvent) {
  g_calls = 0;
  DebugRun(&BodyThatPressesCtrlC, &ClearRunning, g_running);
  EXPECT_EQ(g_calls, 1);
  // Tells a stop by the handler from a wait that merely ran out, which would leave the flag at 1.
  EXPECT_EQ(g_running, 0);
}

// ---- IsLastGetPolicyRecent ----

TEST_F(ServiceHostTest, LastGetPolicyRecentTable) {
  clk::Set(std::make_shared<clk::FakeClock>(Utc(2024, 3, 10, 9, 0, 0)));
  struct Case {
    DWORD updateType;
    const char16_t* last;
    bool recent;
  };
  // Age is counted in calendar days, not in hours. Against 10 March 09:00, a fetch at 4 March
  // 00:00:00 is 6 days and 9 hours old and recent, while one at 3 March 23:59:59 is a single
  // second older and is not. A value that cannot be read as a date counts as recent, and update
  // type 2 gets no exemption as type 1 does.
  const Case cases[] = {
      {0, u"", true},                 // never fetched
      {0, u"20240304000000", true},   // 6 days before today, at any hour
      {0, u"20240304235959", true},
      {0, u"20240303235959", false},  // 7 days
      {0, u"20230310090000", false},
      {1, u"20230310090000", true},   // the update mode needs no fetch
      {0, u"20240320120000", true},   // later than today
      {0, u"2024-03-01", true},       // not the 14-digit form
      {0, u"20241399000000", true},   // no such date
      {2, u"20240302000000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.last));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigUpdateType", c.updateType));
    ASSERT_TRUE(CRegSettings::SetString(u"LastGetPolicy", c.last));
    EXPECT_EQ(IsLastGetPolicyRecent(), c.recent);
  }
}

// ---- Security Center ----

TEST_F(ServiceHostTest, VersionTests) {
  struct Case {
    int major, minor, sp;
    bool preVistaSp1, xp64sp2;
  };
  // The rows sit on both sides of each limit: 6.0 without a service pack is still before Vista
  // SP1, 6.0 SP1 is not. Version 5.2 SP2 satisfies both tests at once.
  const Case cases[] = {
      {5, 1, 3, true, false},  {5, 2, 2, true, true},   {6, 0, 0, true, false},
      {6, 0, 1, false, false}, {6, 1, 0, false, false}, {10, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " SP" << c.sp);
    SetOs(c.major, c.minor, c.sp);
    EXPECT_EQ(IsPreVistaSP1(), c.preVistaSp1);
    EXPECT_EQ(IsWXP64SP2(), c.xp64sp2);
  }
  // The log holds the lines of all six cases by now, so the expected text is searched for and not
  // compared as a whole.
  EXPECT_NE(Log().find("WSC: IsPreVistaSP1(): Info.dwMajorVersion=6 Info.dwMinorVersion=0 Info.wServicePackMajor=0\n"
                       "WSC: IsPreVistaSP1(): I am Pre-Vista SP1! \n"),
            std::string::npos);
  EXPECT_NE(Log().find("WSC: IsWXP64SP2(): WXP64SP2 \n"), std::string::npos);
}

class UninstallWscTest : public ServiceHostTest {
 protected:
  // Without a registration to begin with, the check that it has gone would pass for nothing.
  // Release drops the interface only; the registration must outlast it, as the XP test confirms.
  void SetUp() override {
    ServiceHostTest::SetUp();
    mod::SetModuleFileNameOverride(u"C:\\Program Files\\Tovin\\TovService.exe");
    wsc::IWscStatus* s = nullptr;
    ASSERT_EQ(wsc::CreateStatusProvider(wsc::ProviderKind::AntiVirus, &s), win::S_OK);
    ASSERT_EQ(s->Register(u"C:\\Program Files\\Tovin\\TovAgent.exe", u"Tovin", FALSE, FALSE), win::S_OK);
    s->Release();
  }
  static bool Registered() { return wsc::QueryProvider(wsc::ProviderKind::AntiVirus, u"Tovin").registered; }
};

TEST_F(UninstallWscTest, OnWindowsXpOnlyTheVersionsAreLogged) {
  SetOs(5, 1, 3);
  UninstallWsc();
  EXPECT_TRUE(Registered());
  EXPECT_EQ(Log().find("UninstallWsc"), std::string::npos);
  EXPECT_NE(Log().find("WSC: IsWXP64SP2(): Info.dwMajorVersion=5"), std::string::npos);
}

TEST_F(UninstallWscTest, OnNewerWindowsTheRegistrationGoes) {
  SetOs(6, 1, 1);
  UninstallWsc();
  EXPECT_FALSE(Registered());
  const std::string log = Log();
  // One search string for four lines also fixes their order: the interface is released after the
  // unregister call.
  EXPECT_NE(log.find("WSC: UninstallWsc(): I am uninstalling VistaSP1~\n"
                     "WSC: UninstallWsc(): SUCCEEDED VistaSP1~\n"
                     "WSC: UninstallWsc(): Unregistered=0 on VistaSP1~\n"
                     "WSC: UninstallWsc(): Released on VistaSP1~\n"),
            std::string::npos)
      << log;
}

TEST_F(UninstallWscTest, WithoutTheProviderNothingIsCalled) {
  SetOs(10, 0, 0);
  machine::SetSetting("wsc.present", "0");
  UninstallWsc();
  const std::string log = Log();
  EXPECT_NE(log.find("I am uninstalling VistaSP1~"), std::string::npos);
  EXPECT_EQ(log.find("SUCCEEDED"), std::string::npos);
  EXPECT_EQ(log.find("Released"), std::string::npos);
}

TEST_F(ServiceHostTest, ConnectSecurityCenterWmi) {
  wsc::SecurityCenterWmi* services = nullptr;
  ASSERT_EQ(ConnectSecurityCenterWmi(&services), win::S_OK);
  ASSERT_NE(services, nullptr);
  services->Release();
  machine::SetSetting("wsc.wmi", "0");
  // The pointer still holds the old, already released address here, so the null check below proves
  // that a failed call clears it.
  EXPECT_EQ(ConnectSecurityCenterWmi(&services), win::WBEM_E_INVALID_NAMESPACE);
  EXPECT_EQ(services, nullptr);
}

}  // namespace
