/*
 * Checks TovUtil's service helpers against the service manager of a fresh machine root. SetUp puts
 * a sample program where the update service's binary belongs and opens the log, because a test may
 * judge a failure by its logged text as well as by the return value. Install registers a service
 * and keeps its handle in open_, which TearDown walks to kill and close what is left before the
 * root goes.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/LogFile.h"
#include "common/TovUtil.h"
#include "platform/service/Service.h"
#include "support/MachineRoot.h"

namespace {

// The product's services in a fresh machine root: the sample service program
// installed under the update service's name.
class TovUtilServiceTest : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    std::filesystem::create_directories(HostC("Program Files/Tovin"));
    std::filesystem::copy_file(TOV_BINARY_DIR "/tests/helpers/svc_sample/svc_sample",
                               HostC("Program Files/Tovin/TovUpdateService.exe"));
    LogFileSettings s;
    s.path = u"C:\\svc.log";
    s.flags = 0;
    s.invert = false;
    ASSERT_TRUE(CLogFile::GetInstance()->Open(s));
    scm_ = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
  }
  void TearDown() override {
    // Nothing started here may outlive the test.
    for (SC_HANDLE h : open_) {
      svc::SERVICE_STATUS_PROCESS p;
      // The id is 0 for a service with no process, and kill(0, ...) would signal the test's own
      // process group.
      if (svc::QueryServiceStatusEx(h, svc::SC_STATUS_PROCESS_INFO, &p) && p.dwProcessId) ::kill(p.dwProcessId, SIGKILL);
      svc::CloseServiceHandle(h);
    }
    svc::CloseServiceHandle(scm_);
    CLogFile::GetInstance()->Close();
    MachineRootTest::TearDown();
  }
  void Install(const char16_t* name) {
    SC_HANDLE h = svc::CreateService(scm_, name, name, svc::SERVICE_ALL_ACCESS, svc::SERVICE_WIN32_OWN_PROCESS,
                                     svc::SERVICE_AUTO_START, svc::SERVICE_ERROR_IGNORE,
                                     u"\"C:\\Program Files\\Tovin\\TovUpdateService.exe\"", nullptr, nullptr, nullptr,
                                     nullptr, nullptr);
    ASSERT_NE(h, nullptr) << win::GetLastError();
    // Reached only with a real handle, since the assertion above returns on null.
    open_.push_back(h);
  }
  std::string Log() {
    std::ifstream f(HostC("svc.log"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  SC_HANDLE scm_ = nullptr;
  std::vector<SC_HANDLE> open_;
};

TEST_F(TovUtilServiceTest, UpdateServiceMissing) {
  EXPECT_FALSE(TovUtil::IsUpdateServiceRunning());
  EXPECT_FALSE(TovUtil::StartUpdateService());
  // The code is hexadecimal: 0x424 is 1060, ERROR_SERVICE_DOES_NOT_EXIST.
  EXPECT_NE(Log().find("OpenService Error(code=424)(name=TovUpdateService)"), std::string::npos) << Log();
}

TEST_F(TovUtilServiceTest, UpdateServiceStartsAndRuns) {
  Install(u"TovUpdateService");
  // Registering as automatic start does not start it.
  EXPECT_FALSE(TovUtil::IsUpdateServiceRunning());
  ASSERT_TRUE(TovUtil::StartUpdateService());
  EXPECT_TRUE(TovUtil::IsUpdateServiceRunning());
  EXPECT_FALSE(TovUtil::StartUpdateService());  // already running
}

TEST_F(TovUtilServiceTest, FilterDriverStartsOnlyThroughItsSimulator) {
  EXPECT_FALSE(TovUtil::StartTovVtFlt());
  // Only the name is matched, so the error code may vary.
  EXPECT_NE(Log().find("(name=TovVtFlt)"), std::string::npos);
}

}  // namespace
