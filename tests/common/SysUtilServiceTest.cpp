#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/LogFile.h"
#include "common/SysUtilProcess.h"
#include "platform/clock/Clock.h"
#include "platform/service/Service.h"
#include "support/MachineRoot.h"
#include "support/PlainLog.h"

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
  auto fake = std::make_shared<clk::FakeClock>(1700000000);
  clk::Set(fake);
  EXPECT_FALSE(SysUtil::StopService(u"TovService"));
  EXPECT_GE(fake->TickMs(), SysUtil::kStopServiceWaitMs);  // it waited its whole bound, on the test's clock
  EXPECT_TRUE(SysUtil::IsServiceRunning(u"TovService"));  // STOP_PENDING still counts as running
}

}  // namespace
