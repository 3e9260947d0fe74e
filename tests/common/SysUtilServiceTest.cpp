#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "common/LogFile.h"
#include "common/SysUtilProcess.h"
#include "platform/clock/Clock.h"
#include "platform/service/Service.h"
#include "support/MachineRoot.h"
#include "support/PlainLog.h"
#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace svc;

const std::string kSample = std::string(TOV_BINARY_DIR) + "/tests/helpers/svc_sample/svc_sample";

class SysUtilServiceTest : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    fs::create_directories(HostC("Program Files/Tovin"));
    fs::copy_file(kSample, HostC("Program Files/Tovin/sample.exe"));
    LogFileSettings s;
    s.path = u"C:\\svc.log";
    s.flags = 0;
    s.invert = false;
    ASSERT_TRUE(CLogFile::GetInstance()->Open(s));
    scm_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
  }
  void TearDown() override {
    for (SC_HANDLE h : open_) {
      SERVICE_STATUS_PROCESS p;
      if (QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, &p) && p.dwProcessId) ::kill(p.dwProcessId, SIGKILL);
      CloseServiceHandle(h);
    }
    CloseServiceHandle(scm_);
    CLogFile::GetInstance()->Close();
    clk::Set(nullptr);
    MachineRootTest::TearDown();
  }
  void Install(const std::u16string& name, const std::u16string& args) {
    SC_HANDLE h = CreateService(scm_, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                SERVICE_ERROR_IGNORE, u"\"C:\\Program Files\\Tovin\\sample.exe\" " + args, nullptr,
                                nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    open_.push_back(h);
  }
  std::string Log() { return testsupport::ReadPlainLog(HostC("svc.log")); }
  DWORD State(const std::u16string& name) {
    SC_HANDLE h = OpenService(scm_, name, SERVICE_QUERY_STATUS);
    SERVICE_STATUS st{};
    const bool ok = h && QueryServiceStatus(h, &st);
    if (h) CloseServiceHandle(h);
    return ok ? st.dwCurrentState : 0;
  }
  SC_HANDLE scm_ = nullptr;
  std::vector<SC_HANDLE> open_;
};

TEST_F(SysUtilServiceTest, StartQueryAndStop) {
  Install(u"TovUpdateService", u"--exit 0");
  EXPECT_FALSE(SysUtil::IsServiceRunning(u"TovUpdateService"));
  ASSERT_TRUE(SysUtil::StartService_(u"TovUpdateService"));
  EXPECT_TRUE(SysUtil::IsServiceRunning(u"tovupdateservice"));
  // A second start fails and says why.
  EXPECT_FALSE(SysUtil::StartService_(u"TovUpdateService"));
  EXPECT_NE(Log().find("!!!!  SysUtil::StartService_() - StartService Error(code=420)(name=TovUpdateService) \n"),
            std::string::npos)
      << Log();
  ASSERT_TRUE(SysUtil::StopService(u"TovUpdateService"));
  EXPECT_FALSE(SysUtil::IsServiceRunning(u"TovUpdateService"));
  EXPECT_TRUE(SysUtil::StopService(u"TovUpdateService"));  // already stopped
}

// The test's clock for a stop that must wait: each pause of the caller lasts until the
// service has left the state it was in (a held start is let go first), so the wait
// follows the service, not the machine's pace.
class ServiceStateClock : public clk::FakeClock {
 public:
  ServiceStateClock(std::function<DWORD()> state, std::function<void()> releaseStart)
      : FakeClock(1700000000), state_(std::move(state)), releaseStart_(std::move(releaseStart)) {}
  void SleepMs(uint32_t ms) override {
    const DWORD from = state_();
    if (from == SERVICE_START_PENDING) {
      ++pausesWhileStarting;
      releaseStart_();
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (state_() == from && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    FakeClock::SleepMs(ms);
  }
  std::atomic<int> pausesWhileStarting{0};

 private:
  std::function<DWORD()> state_;
  std::function<void()> releaseStart_;
};

// A stop asked for while the service is still starting (it cannot take the control
// yet) waits for the start and then stops it, instead of failing.
TEST_F(SysUtilServiceTest, StopWhileTheServiceStartsStopsItOnceItRuns) {
  Install(u"TovUpdateService", u"--hold-start");
  ASSERT_TRUE(SysUtil::StartService_(u"TovUpdateService"));
  ASSERT_EQ(State(u"TovUpdateService"), SERVICE_START_PENDING);
  EXPECT_TRUE(SysUtil::IsServiceRunning(u"TovUpdateService"));  // START_PENDING counts as running
  auto clock = std::make_shared<ServiceStateClock>([&] { return State(u"TovUpdateService"); },
                                                   [&] { std::ofstream(root_ + "/svc_sample.go").put('1'); });
  clk::Set(clock);
  const uint64_t before = clock->TickMs();
  EXPECT_TRUE(SysUtil::StopService(u"TovUpdateService"));
  EXPECT_GE(clock->pausesWhileStarting.load(), 1);
  EXPECT_LT(clock->TickMs() - before, SysUtil::kStopServiceWaitMs);
  EXPECT_EQ(State(u"TovUpdateService"), SERVICE_STOPPED);
  std::ifstream in(root_ + "/svc_sample.controls");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1\n");  // one stop, delivered once it ran
}

TEST_F(SysUtilServiceTest, MissingServices) {
  EXPECT_FALSE(SysUtil::IsServiceRunning(u"NoSuchService"));
  EXPECT_FALSE(SysUtil::StopService(u"NoSuchService"));
  EXPECT_FALSE(SysUtil::StartService_(u"NoSuchService"));
  EXPECT_NE(Log().find("!!!!  SysUtil::StartService_() - OpenService Error(code=424)(name=NoSuchService) \n"),
            std::string::npos)
      << Log();
}

TEST_F(SysUtilServiceTest, StopOfAServiceThatNeverStopsIsBoundedAndReportsFailure) {
  Install(u"TovService", u"--stuck-stop");
  ASSERT_TRUE(SysUtil::StartService_(u"TovService"));
  // Running, so the stop is taken and the service then stays in STOP_PENDING.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return State(u"TovService") == SERVICE_RUNNING; }));
  auto fake = std::make_shared<clk::FakeClock>(1700000000);
  clk::Set(fake);
  EXPECT_FALSE(SysUtil::StopService(u"TovService"));
  EXPECT_GE(fake->TickMs(), SysUtil::kStopServiceWaitMs);  // it waited its whole bound, on the test's clock
  EXPECT_EQ(State(u"TovService"), SERVICE_STOP_PENDING);
  EXPECT_TRUE(SysUtil::IsServiceRunning(u"TovService"));  // STOP_PENDING still counts as running
}

}  // namespace
