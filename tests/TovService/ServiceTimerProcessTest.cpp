/*
 * Exercises CServiceTimerProcess, the periodic maintenance of the service, by calling OnTimer
 * directly or by letting its thread run on a simulated clock. The fixture installs a fake clock,
 * settings and a scanning counter that are global to the process, so they are reset around a test.
 * Helper programs copied under the agent's, patcher's and update service's names are really
 * started, and tests judge them by the files they write, the process list and the log. Deletion
 * tests plant files with dated names and check which survive. Since programs start asynchronously,
 * their effects are polled for with a bounded wait.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "HostFixture.h"
#include "common/DateUtil.h"
#include "common/LogFile.h"
#include "common/PipeServer.h"
#include "common/RegSettings.h"
#include "common/SysUtil.h"
#include "common/TovUtil.h"
#include "host/ServiceGlobals.h"
#include "host/ServiceTimerProcess.h"
#include "platform/clock/Clock.h"
#include "platform/machine/Machine.h"
#include "platform/service/Service.h"
#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;

// 2026-03-10 12:00:00 UTC (tests run with TZ=UTC).
constexpr int64_t kNow = 1773144000;
constexpr int64_t kDay = 86400;

// Formats a time in UTC, so file names and policy stamps agree with kNow whatever the local zone.
// For example, kNow - 7 * kDay with "%Y%m%d%H%M%S" gives 20260303120000.
std::string Stamp(int64_t t, const char* pattern) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

// Counts the restart requests instead of sending them through the real-time manager.
class TestTimer : public CServiceTimerProcess {
 public:
  int sent = 0;

 protected:
  // Reports success without sending anything, so the service stays up and the same timer can be
  // fired again and again in one test.
  bool SendRestartRequest() override {
    ++sent;
    return true;
  }
};

// The update service's pipe, recording message ids.
class UpdateServiceStandIn : public CPipeServer {
 public:
  int OnReceive(int, const PipeMessage& msg) override {
    std::lock_guard<std::mutex> g(m);
    ids.push_back(msg.Id());
    return 0;
  }
  // Returns a copy made under the lock, so a message arriving meanwhile cannot change the vector a
  // test is comparing.
  std::vector<int> Ids() {
    std::lock_guard<std::mutex> g(m);
    return ids;
  }
  std::mutex m;
  std::vector<int> ids;
};

// Holds the fake clock and the service manager handle that the tests share. A test calls the
// Install helpers it needs before firing timers, and TearDown ends the processes that may have
// been started.
class ServiceTimerProcessTest : public hosttest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    clock_ = std::make_shared<clk::FakeClock>(kNow);
    clk::Set(clock_);
    CRegSettings::CreateInstance();
    // The count is a global that makes the uptime check hold back its request, so a value left by
    // an earlier test would change the outcome of the next.
    g_nScanningCount = 0;
  }
  void TearDown() override {
    // The agents are real processes that would outlive the test, so they are ended by path before
    // the base fixture is torn down.
    SysUtil::TerminateProcessesByPath(u"C:\\Prog\\TovAgent.exe");
    if (scm_) {
      if (SC_HANDLE h = svc::OpenService(scm_, u"TovUpdateService", svc::SERVICE_ALL_ACCESS)) {
        svc::SERVICE_STATUS_PROCESS p;
        // The process id is zero when the service is not running, and kill with pid 0 would signal
        // the test's own process group, hence the check before the kill.
        if (svc::QueryServiceStatusEx(h, svc::SC_STATUS_PROCESS_INFO, &p) && p.dwProcessId) ::kill(p.dwProcessId, SIGKILL);
        svc::CloseServiceHandle(h);
      }
      svc::CloseServiceHandle(scm_);
    }
    g_nScanningCount = 0;
    clk::Set(nullptr);
    HostFixture::TearDown();
  }
  int planted_ = -1;  // a lock file another account holds
  // Puts a helper program where the agent is expected and names a console user, as the agent is
  // started in that user's session. An ASSERT failing in here leaves just this helper, not the
  // calling test.
  void InstallAgent() {
    fs::copy_file(TOV_BINARY_DIR "/tests/helpers/proc_helper/proc_helper", HostC("Prog/TovAgent.exe"));
    ASSERT_TRUE(machine::SetSetting("console.user", "alice"));
  }
  // Registers the service but does not start it, so a test can first see it stopped. The manager
  // handle stays open in scm_ because TearDown uses it to find and kill the service process.
  void InstallUpdateService() {
    fs::copy_file(TOV_BINARY_DIR "/tests/helpers/svc_sample/svc_sample", HostC("Prog/TovUpdateService.exe"));
    scm_ = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
    SC_HANDLE h = svc::CreateService(scm_, u"TovUpdateService", u"TovUpdateService", svc::SERVICE_ALL_ACCESS,
                                     svc::SERVICE_WIN32_OWN_PROCESS, svc::SERVICE_AUTO_START, svc::SERVICE_ERROR_IGNORE,
                                     u"\"C:\\Prog\\TovUpdateService.exe\"", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    svc::CloseServiceHandle(h);
  }
  // Lines of a file a started program writes, once it has written `lines` of them (bounded).
  std::string WaitForFile(const std::string& path, size_t lines) {
    // Lives outside the polling lambda, so when the wait runs out the last content read is still
    // returned and shows up in the caller's failed comparison. A missing file reads as empty.
    std::string content;
    testsupport::WaitUntil([&] {
      std::ifstream in(path, std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), {});
      // Counting newlines keeps a half-written line from ending the wait. More lines than asked
      // for also end it, and the caller's exact comparison then catches the surplus.
      return static_cast<size_t>(std::count(content.begin(), content.end(), '\n')) >= lines;
    });
    return content;
  }
  // Sets the start time to the fake clock's now; the thread is not needed. Its stop
  // runs on the real clock, where no timer comes due before it.
  void StartAt(CServiceTimerProcess& t) {
    // Start has to run while the fake clock is installed, as it records the start time. Putting
    // the same clock back afterwards lets SetNow decide the uptime: kNow + 49 * 3600 reads as
    // 176400 seconds.
    t.Start();
    clk::Set(nullptr);
    t.Stop();
    clk::Set(clock_);
  }
  // Counts whole-line matches over the log of the entire test, so a count that stays at 1 after
  // another firing proves that nothing new was logged.
  int CountLogged(const std::string& line) {
    int n = 0;
    for (const auto& l : LogLines()) n += l == line;
    return n;
  }
  // Shared with the clk module: the test keeps its own pointer to move the time and to reinstall
  // the clock after switching to the real one.
  std::shared_ptr<clk::FakeClock> clock_;
  SC_HANDLE scm_ = nullptr;
};

TEST_F(ServiceTimerProcessTest, WatchdogRestartsTheUpdateServiceAndTheAgentUnlessSwitchedOff) {
  InstallAgent();
  InstallUpdateService();
  // Shared: a timer thread outliving its stop keeps the timer.
  const auto held = std::make_shared<TestTimer>();
  TestTimer& t = *held;
  // With this switch at 1 the watchdog leaves both programs alone although neither is running.
  ASSERT_TRUE(CRegSettings::SetString(u"MyDebugConfig__", u"stopservicemonitor=1"));
  t.OnTimer(CServiceTimerProcess::kWatchdogTimer);
  EXPECT_FALSE(TovUtil::IsUpdateServiceRunning());
  EXPECT_FALSE(fs::exists(HostC("Prog/TovAgent.exe.starts")));

  // The same timer object is fired again, so the switch must be read at the firing and not
  // remembered from construction.
  ASSERT_TRUE(CRegSettings::SetString(u"MyDebugConfig__", u"stopservicemonitor=0"));
  t.OnTimer(CServiceTimerProcess::kWatchdogTimer);
  EXPECT_TRUE(TovUtil::IsUpdateServiceRunning());
  EXPECT_EQ(WaitForFile(HostC("Prog/TovAgent.exe.starts"), 1), "started\n");
  EXPECT_TRUE(Logged("* TovUpdateService is stop!! start TovUpdateService "));
  EXPECT_TRUE(Logged("* TovAgent is stop!! start TovAgent "));
  // The second firing must find the agent in the process list, otherwise the watchdog would
  // rightly start another and the counts below would be 2.
  ASSERT_TRUE(testsupport::WaitUntil([] { return TovUtil::IsTovAgentRunning(); }));

  // Both run now: a second firing starts nothing.
  t.OnTimer(CServiceTimerProcess::kWatchdogTimer);
  EXPECT_EQ(CountLogged("* TovAgent is stop!! start TovAgent "), 1);
  EXPECT_EQ(CountLogged("* TovUpdateService is stop!! start TovUpdateService "), 1);
}

TEST_F(ServiceTimerProcessTest, PolicyAgeTimerStartsThePatcherOnlyForAStaleFetch) {
  fs::copy_file(TOV_BINARY_DIR "/tools/TovPatch/TovPatch.exe", HostC("Prog/TovPatch.exe"));
  // The limit is seven days inclusive: an age of 7 days starts the patcher and 6 does not. An
  // empty or differently formatted stamp counts as no known age and starts nothing, and update
  // type 1 prevents the start even at 30 days.
  const struct {
    std::string lastGetPolicy;
    DWORD updateType;
    bool patcher;
  } cases[] = {
      {Stamp(kNow - 7 * kDay, "%Y%m%d%H%M%S"), 0, true},
      {Stamp(kNow - 6 * kDay, "%Y%m%d%H%M%S"), 0, false},
      {"", 0, false},
      {"2026-03-01", 0, false},
      {Stamp(kNow - 30 * kDay, "%Y%m%d%H%M%S"), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastGetPolicy + " type " + std::to_string(c.updateType));
    // Removes the calls of the previous case, which would otherwise satisfy the wait at once.
    fs::remove(HostC("Prog/TovPatch.calls"));
    ASSERT_TRUE(CRegSettings::SetString(u"LastGetPolicy", text::FromUtf8(c.lastGetPolicy)));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigUpdateType", c.updateType));
    const auto held = std::make_shared<TestTimer>();
    TestTimer& t = *held;
    // The timer is added by hand because Start is not called here. OnTimer must remove it itself,
    // which the failing RemoveTimer below shows.
    ASSERT_TRUE(t.AddIntervalTimer(CServiceTimerProcess::kPolicyAgeTimer, 3700));
    t.OnTimer(CServiceTimerProcess::kPolicyAgeTimer);
    // It fires once: the timer is gone.
    EXPECT_FALSE(t.RemoveTimer(CServiceTimerProcess::kPolicyAgeTimer));
    if (c.patcher) {
      EXPECT_EQ(WaitForFile(HostC("Prog/TovPatch.calls"), 1), "/update\n");
    } else {
      // A missing start leaves no file to wait for, so the log is checked instead. It carries over
      // between cases, and a wrong start would raise the count to 2.
      EXPECT_EQ(CountLogged("* Start TovPatch (TovUpdateService.exe update) "), 1);  // the first case's
    }
  }
}

TEST_F(ServiceTimerProcessTest, DailyDeletionsKeepWhatIsYoungUndatedOrUnsent) {
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigTreatLogType", 1));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRemoveLogCycle", 10));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigTreatQuarantineType", 1));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRemoveQuarantineCycle", 20));
  const auto at = [](int days, const char* pattern) { return Stamp(kNow - days * kDay, pattern); };
  // The limits differ by folder. ApLog files go when older than a fixed 30 days, so 31 goes and 30
  // stays. Detection logs and quarantine files go on reaching their configured cycle: 10 and 20
  // days go, 9 and 19 stay. A name without the expected date form is kept whatever its age.
  const struct {
    std::string file;
    bool deleted;
  } cases[] = {
      {"Prog/ApLog/" + at(31, "%Y-%m-%d") + ".dat", true},
      {"Prog/ApLog/" + at(31, "%Y-%m-%d") + "_upd.dat", true},
      {"Prog/ApLog/" + at(30, "%Y-%m-%d") + ".dat", false},
      {"Prog/ApLog/old.dat", false},
      {"Prog/ApLog/2026-02-30.dat", false},  // not a date
      {"Prog/Log/" + at(10, "%Y-%m-%d_%H%M%S") + "_a.log", true},
      {"Prog/Log/" + at(10, "%Y-%m-%d_%H%M%S") + "_unsent.log", false},  // listed in LogBuf.dat
      {"Prog/Log/" + at(9, "%Y-%m-%d_%H%M%S") + "_b.log", false},
      {"Prog/Log/" + at(40, "%Y-%m-%d") + ".log", false},  // date without time
      {"Prog/Quarantine/" + at(20, "%Y-%m-%d_%H%M%S") + "_1.aqz", true},
      {"Prog/Quarantine/" + at(19, "%Y-%m-%d_%H%M%S") + "_2.aqz", false},
      {"Prog/Quarantine/readme.txt", false},
  };
  for (const auto& c : cases) Put(c.file, "x");
  const std::string unsentName = at(10, "%Y-%m-%d_%H%M%S") + "_unsent.log";
  // The cache names the log in another case; its rows are the update service's business.
  std::string upper = unsentName;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Put("Prog/Log/LogBuf.dat", upper + "\r\n");
  std::ifstream before(HostC("Prog/Log/LogBuf.dat"), std::ios::binary);
  // The cache is read before the firing so that its bytes can be compared afterwards: the clean-up
  // may consult it but must not rewrite it.
  const std::string cache(std::istreambuf_iterator<char>(before), {});

  const auto held = std::make_shared<TestTimer>();
  TestTimer& t = *held;
  // One firing of this timer covers the three folders.
  t.OnTimer(CServiceTimerProcess::kCleanUpTimer);
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(HostC(c.file)), c.deleted) << c.file;
  std::ifstream after(HostC("Prog/Log/LogBuf.dat"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), cache);
  EXPECT_TRUE(Logged("No delete log(unsend) " + unsentName + " "));
  EXPECT_TRUE(Logged("* delete ApLog "));
  EXPECT_TRUE(Logged("-- Delete log(chk=1, save day=10)---------------------------------- "));
  // Quarantine clean-up logs the same "Delete log" text as the detection logs, so the day count is
  // what tells the two lines apart.
  EXPECT_TRUE(Logged("-- Delete log(chk=1, save day=20)---------------------------------- "));
}

// What the unsent-log cache lists cannot be known: no old log goes. A lock file that
// another account planted and holds is no lock of the services' and keeps nothing back.
TEST_F(ServiceTimerProcessTest, OldLogsStayWhileTheCacheCannotBeRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigTreatLogType", 1));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRemoveLogCycle", 10));
  const std::string unsent = "Prog/Log/" + Stamp(kNow - 20 * kDay, "%Y-%m-%d_%H%M%S") + "_unsent.log";
  const std::string old = "Prog/Log/" + Stamp(kNow - 20 * kDay, "%Y-%m-%d_%H%M%S") + "_old.log";
  const struct {
    const char* name;
    std::function<void()> make;
    bool oldDeleted;
  } cases[] = {
      {"cache is a folder",
       [&] {
         // The file written before the case runs has to go first, since a directory cannot be
         // created over it.
         fs::remove(HostC("Prog/Log/LogBuf.dat"));
         fs::create_directories(HostC("Prog/Log/LogBuf.dat"));
       },
       false},
      {"lock is a folder", [&] { fs::create_directories(HostC("Prog/Log/LogBuf.dat.lock")); }, false},
      {"lock held by another account",
       [&] {
         const int fd = ::open(HostC("Prog/Log/LogBuf.dat.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
         ASSERT_GE(fd, 0);
         // Changing the owner is what makes the lock foreign; the process holding it is still this
         // one.
         ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
         // A flock belongs to the open file description, so it conflicts with another open of the
         // file even within this process. It lasts until planted_ is closed at the end of the
         // case.
         ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
         planted_ = fd;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the folder or lock file that the previous case left in place of the cache or its
    // lock.
    fs::remove_all(HostC("Prog/Log"));
    Put(unsent, "x");
    Put(old, "x");
    Put("Prog/Log/LogBuf.dat", fs::path(unsent).filename().string() + "\r\n");
    c.make();
    TestTimer t;
    t.DeleteMalwareLog();
    // The unsent log survives in the three cases for different reasons: in the first two nothing
    // is deleted, in the last the cache is read and lists it.
    EXPECT_TRUE(fs::exists(HostC(unsent)));
    EXPECT_EQ(!fs::exists(HostC(old)), c.oldDeleted);
    if (!c.oldDeleted) {
      EXPECT_TRUE(Logged("Error!! : Read log cache NG (no log deleted) "));
    }
    if (planted_ >= 0) ::close(planted_);
    planted_ = -1;
  }
}

// Neither switch nor cycle is set here, so even files dated 400 days back must stay.
TEST_F(ServiceTimerProcessTest, DetectionLogsAndQuarantineStayWhenTheirSwitchIsOff) {
  const std::string log = "Prog/Log/" + Stamp(kNow - 400 * kDay, "%Y-%m-%d_%H%M%S") + ".log";
  const std::string quar = "Prog/Quarantine/" + Stamp(kNow - 400 * kDay, "%Y-%m-%d_%H%M%S") + ".aqz";
  Put(log, "x");
  Put(quar, "x");
  const auto held = std::make_shared<TestTimer>();
  TestTimer& t = *held;
  t.DeleteMalwareLog();
  t.DeleteQuarMalwareFile();
  EXPECT_TRUE(fs::exists(HostC(log)));
  EXPECT_TRUE(fs::exists(HostC(quar)));
}

TEST_F(ServiceTimerProcessTest, DumpsGoAfterSixtyDaysByTheirCreation) {
  // A file's creation time comes from the real system clock and cannot be set through the fake
  // one. The fake clock is therefore moved relative to real time, to 59 and then 62 days after the
  // files were made.
  const int64_t real = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  Put("Prog/ApLog/crash.DMP", "dump");
  Put("Prog/ApLog/crash.txt", "text");
  const auto held = std::make_shared<TestTimer>();
  TestTimer& t = *held;
  clock_->SetNow(real + 59 * kDay);
  t.DeleteDmpFile();
  EXPECT_TRUE(fs::exists(HostC("Prog/ApLog/crash.DMP")));
  clock_->SetNow(real + 62 * kDay);
  t.DeleteDmpFile();
  EXPECT_FALSE(fs::exists(HostC("Prog/ApLog/crash.DMP")));
  EXPECT_TRUE(fs::exists(HostC("Prog/ApLog/crash.txt")));
}

TEST_F(ServiceTimerProcessTest, StartRunsTheDeletionsOnceAndAddsTheFourTimers) {
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigTreatQuarantineType", 1));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRemoveQuarantineCycle", 1));
  const std::string quar = "Prog/Quarantine/" + Stamp(kNow - 2 * kDay, "%Y-%m-%d_%H%M%S") + ".aqz";
  Put(quar, "x");
  const auto held = std::make_shared<TestTimer>();
  TestTimer& t = *held;
  t.Start();
  EXPECT_FALSE(fs::exists(HostC(quar)));
  // Adding a timer under an id already in use fails, so these refusals prove that Start registered
  // 0, 1 and 3 as well as the daily timer 2.
  for (int id : {0, 1, 3}) EXPECT_FALSE(t.AddIntervalTimer(id, 5)) << id;
  EXPECT_FALSE(t.AddDailyTimer(2));
  clk::Set(nullptr);
  t.Stop();
}

TEST_F(ServiceTimerProcessTest, UptimeRestartAfterFortyEightHours) {
  InstallAgent();
  InstallUpdateService();
  ASSERT_TRUE(TovUtil::StartUpdateService());
  ASSERT_TRUE(SysUtil::RunAsConsoleUser(u"C:\\Prog\\TovAgent.exe", u""));
  WaitForFile(HostC("Prog/TovAgent.exe.starts"), 1);
  ASSERT_TRUE(testsupport::WaitUntil([] { return TovUtil::IsTovAgentRunning(); }));

  const auto held = std::make_shared<TestTimer>();
  TestTimer& t = *held;
  StartAt(t);
  struct Step {
    int64_t hours;
    int scanning;
    int sentAfter;
  };
  // Uptime must exceed 48 hours: exactly 48 sends nothing. At 49 a running scan holds the request
  // back, and with the scan over the count goes to 1. At 50 it goes to 2, because the request is
  // repeated at later firings while the service stays up.
  const Step steps[] = {{47, 0, 0}, {48, 0, 0}, {49, 1, 0}, {49, 0, 1}, {50, 0, 2}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.hours);
    clock_->SetNow(kNow + s.hours * 3600);
    g_nScanningCount = s.scanning;
    t.OnTimer(CServiceTimerProcess::kUptimeRestartTimer);
    EXPECT_EQ(t.sent, s.sentAfter);
  }
  EXPECT_TRUE(Logged("+++ Auto TovService Restart:(Operating time = 176400)"));

  // The agent gone: an error line, no request.
  SysUtil::TerminateProcessesByPath(u"C:\\Prog\\TovAgent.exe");
  t.OnTimer(CServiceTimerProcess::kUptimeRestartTimer);
  EXPECT_EQ(t.sent, 2);
  // The clock still stands at the last step, 50 * 3600 = 180000 seconds.
  EXPECT_TRUE(Logged("+++ Auto TovService Restart:[Error] Agent or UpdateService not activated(Operating time = 180000)"));
}

TEST_F(ServiceTimerProcessTest, NinetySixUnansweredRequestsForceTheRestart) {
  InstallAgent();
  InstallUpdateService();
  // Listens on the update service's pipe, where the forced restart sends its message. It must be
  // started before that firing.
  UpdateServiceStandIn standIn;
  PipeConfig config;
  config.nMaxConnections = 2;
  config.strPipeName = u"\\\\.\\pipe\\tov_proc_update_service";
  ASSERT_TRUE(standIn.Start(config));
  ASSERT_TRUE(TovUtil::StartUpdateService());
  ASSERT_TRUE(SysUtil::RunAsConsoleUser(u"C:\\Prog\\TovAgent.exe", u""));
  WaitForFile(HostC("Prog/TovAgent.exe.starts"), 1);
  ASSERT_TRUE(testsupport::WaitUntil([] { return TovUtil::IsTovAgentRunning(); }));
  // Taken before the forced restart, so that the new agent can be told from the old by its process
  // id.
  const DWORD oldAgent = SysUtil::GetProcessIdByName(u"TovAgent.exe");

  const auto held = std::make_shared<TestTimer>();
  TestTimer& t = *held;
  StartAt(t);
  clock_->SetNow(kNow + 49 * 3600);
  // The clock does not move between firings, so it is the number of requests and not growing
  // uptime that leads to the forced restart. At the timer's 1800 s period, 96 firings span 48
  // hours.
  for (int i = 0; i < 96; ++i) t.OnTimer(CServiceTimerProcess::kUptimeRestartTimer);
  EXPECT_EQ(t.sent, 96);
  // A running scan does not hold back the forced restart.
  g_nScanningCount = 1;
  // The 97th firing takes the forced path: sent stays at 96, the agent is restarted and one
  // message goes to the update service's pipe.
  t.OnTimer(CServiceTimerProcess::kUptimeRestartTimer);
  EXPECT_EQ(t.sent, 96);
  EXPECT_TRUE(Logged("+++ [Forcibly] Auto TovService and TovAgent Restart:(Operating time = 176400)"));
  EXPECT_EQ(WaitForFile(HostC("Prog/TovAgent.exe.starts"), 2), "started\nstarted\n");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !standIn.Ids().empty(); }));
  EXPECT_EQ(standIn.Ids(), std::vector<int>{18});
  // The old agent is ended and a new one started, in either order as seen from here.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    const DWORD now = SysUtil::GetProcessIdByName(u"TovAgent.exe");
    return now != SysUtil::kNoProcessId && now != oldAgent;
  }));
  standIn.Stop();
}

// The maintenance timers come at their periods on the service's clock: the watchdog
// and the uptime check every 1800 s, the policy age check at 3700 s.
TEST_F(ServiceTimerProcessTest, MaintenanceTimersComeAtTheirPeriods) {
  // Replaces OnTimer without calling the base, so firings are recorded but no maintenance runs.
  // The lock is needed because the timer thread writes the map that the test reads.
  class RecordingTimer : public TestTimer {
   public:
    void OnTimer(int id) override {
      std::lock_guard<std::mutex> g(lock);
      fired[id].push_back(clk::TickMs());
    }
    std::mutex lock;
    std::map<int, std::vector<uint64_t>> fired;
  };
  const auto held = std::make_shared<RecordingTimer>();
  RecordingTimer& t = *held;
  const uint64_t start = clock_->TickMs();
  ASSERT_TRUE(t.Start());
  // The timer thread lets the simulated time pass a second per wait.
  testsupport::WaitUntil([&] { return clock_->TickMs() - start > 5500 * 1000ull; });
  ASSERT_GT(clock_->TickMs() - start, 5500 * 1000ull);
  t.Stop();
  std::lock_guard<std::mutex> g(t.lock);
  // Seconds since the start, to the second the timer thread's pass came.
  auto seconds = [&](int id) {
    std::vector<uint64_t> out;
    // Adding 500 before dividing rounds to the nearest second: 1799600 ms becomes 1800 rather than
    // 1799.
    for (uint64_t at : t.fired[id]) out.push_back((at - start + 500) / 1000);
    return out;
  };
  for (int id : {CServiceTimerProcess::kWatchdogTimer, CServiceTimerProcess::kUptimeRestartTimer}) {
    SCOPED_TRACE(id);
    const auto s = seconds(id);
    ASSERT_GE(s.size(), 3u);
    // The first firing is measured from a tick taken before Start, so it may be a second off,
    // while the gaps between firings must be exact.
    EXPECT_NEAR(static_cast<double>(s[0]), 1800, 1);
    EXPECT_EQ(s[1] - s[0], 1800u);
    EXPECT_EQ(s[2] - s[1], 1800u);
  }
  const auto policy = seconds(CServiceTimerProcess::kPolicyAgeTimer);
  ASSERT_EQ(policy.size(), 1u);
  EXPECT_NEAR(static_cast<double>(policy[0]), 3700, 1);
}

}  // namespace
