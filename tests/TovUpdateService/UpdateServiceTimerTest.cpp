// The update service's maintenance timers running on their own thread over the
// fake clock: when TovService is started again and when the patcher is started.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "UpdateHostFixture.h"
#include "common/RegSettings.h"
#include "common/SysUtil.h"
#include "host/ServiceTimerProcess.h"
#include "platform/clock/Clock.h"
#include "platform/service/Service.h"
#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;

// 2026-03-10 12:00:00 UTC (tests run with TZ=UTC).
constexpr int64_t kStart = 1773144000;
constexpr int64_t kDay = 86400;

// Gives t as fourteen UTC digits, the form in which LastGetPolicy is stored below: kStart - 8 *
// kDay becomes 20260302120000.
std::string Stamp(int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

struct Firing {
  int id;
  // Fake-clock seconds, read once the work is done.
  int64_t at;
  bool serviceRunning;  // TovService, after the firing
};

// Records each firing after the real work is done.
class RecordingTimer : public CServiceTimerProcess {
 public:
  // The timer thread calls the OnTimer override and uses m, cv and firings, so it has to end
  // before they are destroyed; the base destructor would run too late. This also covers a test
  // that leaves early on a failed ASSERT.
  ~RecordingTimer() override { Stop(); }
  void OnTimer(int id) override {
    CServiceTimerProcess::OnTimer(id);
    const bool running = SysUtil::IsServiceRunning(u"TovService");
    // Taken after the real work, so a slow firing doesn't block a waiting test.
    std::lock_guard<std::mutex> g(m);
    firings.push_back({id, clk::Now(), running});
    cv.notify_all();
  }
  // Waits (bounded) until timer 0 has fired n times.
  bool WaitForWatchdog(size_t n) {
    std::unique_lock<std::mutex> g(m);
    // The limit is real time, not fake-clock time; false means fewer than n watchdog firings
    // arrived.
    return cv.wait_for(g, std::chrono::seconds(60), [&] {
      size_t k = 0;
      for (const Firing& f : firings) k += f.id == kWatchdogTimer;
      return k >= n;
    });
  }
  std::vector<Firing> Of(int id) {
    std::lock_guard<std::mutex> g(m);
    std::vector<Firing> r;
    for (const Firing& f : firings)
      if (f.id == id) r.push_back(f);
    return r;
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<Firing> firings;
};

class UpdateServiceTimerTest : public updtest::UpdateHostFixture {
 protected:
  void SetUp() override {
    UpdateHostFixture::SetUp();
    clock_ = std::make_shared<clk::FakeClock>(kStart);
    clk::Set(clock_);
  }
  void TearDown() override {
    // Stays null in a test that installs no service.
    if (scm_) {
      if (SC_HANDLE h = svc::OpenService(scm_, u"TovService", svc::SERVICE_ALL_ACCESS)) {
        svc::SERVICE_STATUS_PROCESS p;
        // A pid of 0 must be skipped: kill(0, SIGKILL) would hit the test's own process group.
        if (svc::QueryServiceStatusEx(h, svc::SC_STATUS_PROCESS_INFO, &p) && p.dwProcessId) ::kill(p.dwProcessId, SIGKILL);
        svc::CloseServiceHandle(h);
      }
      svc::CloseServiceHandle(scm_);
    }
    clk::Set(nullptr);
    UpdateHostFixture::TearDown();
  }
  // A stopped TovService: the sample service program under that name.
  void InstallTovService() {
    // copy_file throws if the target exists, so call this once per test.
    fs::copy_file(TOV_BINARY_DIR "/tests/helpers/svc_sample/svc_sample", HostC("Prog/TovService.exe"));
    scm_ = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
    SC_HANDLE h = svc::CreateService(scm_, u"TovService", u"TovService", svc::SERVICE_ALL_ACCESS,
                                     svc::SERVICE_WIN32_OWN_PROCESS, svc::SERVICE_AUTO_START, svc::SERVICE_ERROR_IGNORE,
                                     u"\"C:\\Prog\\TovService.exe\"", nullptr, nullptr, nullptr, nullptr, nullptr);
    // A failed ASSERT leaves just this helper; scm_ is already set, so TearDown still closes it.
    ASSERT_NE(h, nullptr);
    svc::CloseServiceHandle(h);
  }
  std::string PatcherCalls() {
    // A missing file reads as an empty string, which stands for no call yet.
    std::ifstream in(HostC("Prog/TovPatch.calls"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The patcher writes its calls from its own process: wait for them, bounded.
  std::string WaitForPatcherCall() {
    testsupport::WaitUntil([&] { return !PatcherCalls().empty(); });
    return PatcherCalls();
  }

  std::shared_ptr<clk::FakeClock> clock_;
  SC_HANDLE scm_ = nullptr;
};

TEST_F(UpdateServiceTimerTest, WatchdogStartsTovServiceUnlessSwitchedOff) {
  InstallTovService();
  // The switched-off pass goes first: a TovService started by the watched pass may still be
  // running and would spoil the check that nothing was started.
  for (const bool monitorOff : {true, false}) {
    SCOPED_TRACE(monitorOff ? "stopservicemonitor" : "watched");
    ASSERT_TRUE(CRegSettings::SetString(u"MyDebugConfig__", monitorOff ? u"stopservicemonitor=1" : u""));
    // The previous pass moved the clock on, and the expected times are offsets from kStart.
    clock_->SetNow(kStart);
    RecordingTimer t;
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(t.WaitForWatchdog(2));
    t.Stop();
    const auto fired = t.Of(CServiceTimerProcess::kWatchdogTimer);
    // Two firings are certain after the wait above, so both indexes are valid. The second comes
    // 1800 s after the first: 1799 + 1800 = 3599.
    EXPECT_EQ(fired[0].at, kStart + 1799);
    EXPECT_EQ(fired[1].at, kStart + 3599);
    EXPECT_EQ(fired[0].serviceRunning, !monitorOff);
    EXPECT_EQ(Log().find("* TovService is stop!! start TovService \n") != std::string::npos, !monitorOff);
  }
}

TEST_F(UpdateServiceTimerTest, PatcherStartedOnceForAStalePolicy) {
  fs::copy_file(TOV_BINARY_DIR "/tools/TovPatch/TovPatch.exe", HostC("Prog/TovPatch.exe"));
  // The watchdog still fires with this switch, so it can mark the passing of time without a
  // TovService installed.
  ASSERT_TRUE(CRegSettings::SetString(u"MyDebugConfig__", u"stopservicemonitor=1"));
  ASSERT_TRUE(CRegSettings::SetString(u"LastGetPolicy", text::FromUtf8(Stamp(kStart - 8 * kDay))));
  // Manual update (1) runs first because its check needs the calls file to be still empty.
  for (const DWORD updateType : {1u, 0u}) {
    SCOPED_TRACE(updateType);
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigUpdateType", updateType));
    clock_->SetNow(kStart);
    RecordingTimer t;
    ASSERT_TRUE(t.Start());
    // The fifth watchdog firing falls at 1799 + 4 * 1800 = 8999 s, well past the policy timer's
    // 3699 s, so a repeat would show up in the count below.
    ASSERT_TRUE(t.WaitForWatchdog(5));  // 8999 s: timer 1 would have come due twice
    t.Stop();
    const auto fired = t.Of(CServiceTimerProcess::kPolicyAgeTimer);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].at, kStart + 3699);
    if (updateType == 1) {
      EXPECT_EQ(PatcherCalls(), "") << "a manual-update PC is never patched by the timer";
      EXPECT_EQ(Log().find("* Start TovPatch"), std::string::npos);
    } else {
      // The whole file is compared, so a second recorded call would fail here too.
      EXPECT_EQ(WaitForPatcherCall(), "/update\n");
      EXPECT_NE(Log().find("* Start TovPatch (TovUpdateService.exe update) \n"), std::string::npos);
    }
  }
}

}  // namespace
