// The machine's start (tools/TovMachine): queued reboot operations first, then the
// services whose Start is automatic; demand-start and disabled services stay stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "HostRig.h"
#include "platform/fs/PendingRename.h"
#include "platform/service/Service.h"

namespace {

namespace fs = std::filesystem;
using namespace svc;

// Installs services under a test machine root, runs hostrig::BootMachine and checks its printed
// lines, its exit code and the state of the services afterwards. Each test queues its file
// operations and installs its services before the boot, which works from what it finds then.
// Install records the handles in open_, and TearDown goes through that list to end the service
// processes before closing them.
class MachineBootE2E : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    scm_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
  }
  void TearDown() override {
    for (SC_HANDLE h : open_) {
      SERVICE_STATUS_PROCESS p;
      // A stopped service has process id 0, and kill(0, ...) would signal the test's own process
      // group, so the id is checked first.
      if (QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, &p) && p.dwProcessId) ::kill(p.dwProcessId, SIGKILL);
      CloseServiceHandle(h);
    }
    CloseServiceHandle(scm_);
    MachineRootTest::TearDown();
  }
  SC_HANDLE Install(const std::u16string& name, DWORD start, const std::u16string& image) {
    SC_HANDLE h = CreateService(scm_, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                                SERVICE_ERROR_IGNORE, image, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(h, nullptr) << win::GetLastError();
    if (h) open_.push_back(h);
    return h;
  }
  static DWORD State(SC_HANDLE h) {
    SERVICE_STATUS st;
    // 0 is not a service state (SERVICE_STOPPED is 1), so a failed query matches none of the
    // states the tests expect.
    return QueryServiceStatus(h, &st) ? st.dwCurrentState : 0;
  }
  // A started service is "start pending" until its own program reports in.
  static bool Runs(SC_HANDLE h) {
    // Waits at most 3000 * 20 ms, about 60 seconds; any other state, such as stopped, ends the
    // wait at once.
    for (int i = 0; i < 3000 && State(h) == SERVICE_START_PENDING; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return State(h) == SERVICE_RUNNING;
  }
  SC_HANDLE scm_ = nullptr;
  std::vector<SC_HANDLE> open_;
};

TEST_F(MachineBootE2E, QueuedOperationsRunThenAutomaticServicesStart) {
  // The automatic service's program only comes into place through the queue, so it
  // can start only when the queue ran first.
  fs::create_directories(HostC("Svc"));
  fs::copy_file(TOV_BINARY_DIR "/tests/helpers/svc_sample/svc_sample", HostC("Svc/sample.new"));
  // This program exists from the start, so the two services using it stay stopped because of their
  // start type, not a missing file.
  fs::copy_file(TOV_BINARY_DIR "/tests/helpers/svc_sample/svc_sample", HostC("Svc/demand.exe"));
  std::ofstream(HostC("Svc/old.tmp")) << "x";
  ASSERT_TRUE(wfs::MoveFileDelayUntilReboot(u"C:\\Svc\\sample.new", u"C:\\Svc\\auto.exe"));
  // An empty target queues a deletion.
  ASSERT_TRUE(wfs::MoveFileDelayUntilReboot(u"C:\\Svc\\old.tmp", u""));
  SC_HANDLE autoSvc = Install(u"AutoSvc", SERVICE_AUTO_START, u"C:\\Svc\\auto.exe");
  SC_HANDLE demand = Install(u"DemandSvc", SERVICE_DEMAND_START, u"C:\\Svc\\demand.exe");
  SC_HANDLE disabled = Install(u"DisabledSvc", SERVICE_DISABLED, u"C:\\Svc\\demand.exe");
  ASSERT_TRUE(autoSvc && demand && disabled);

  int code = -1;
  EXPECT_EQ(hostrig::BootMachine(&code), "reboot operations: 2 of 2 carried out\nstarted AutoSvc\n");
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::exists(HostC("Svc/auto.exe")));
  EXPECT_FALSE(fs::exists(HostC("Svc/old.tmp")));
  EXPECT_TRUE(wfs::PendingRenames().empty());
  EXPECT_TRUE(Runs(autoSvc));
  EXPECT_EQ(State(demand), SERVICE_STOPPED);
  EXPECT_EQ(State(disabled), SERVICE_STOPPED);

  // A second start finds it running and the queue empty.
  EXPECT_EQ(hostrig::BootMachine(&code), "reboot operations: 0 of 0 carried out\nstarted AutoSvc\n");
  // A service already running counts as started, not as a failure.
  EXPECT_EQ(code, 0);
}

TEST_F(MachineBootE2E, FailuresAreReportedAndTheRestStillStarts) {
  fs::create_directories(HostC("Svc"));
  fs::copy_file(TOV_BINARY_DIR "/tests/helpers/svc_sample/svc_sample", HostC("Svc/good.exe"));
  std::ofstream(HostC("Svc/busy.txt")) << "x";
  // Queuing succeeds although the target exists; the move fails only at boot.
  ASSERT_TRUE(wfs::MoveFileDelayUntilReboot(u"C:\\Svc\\busy.txt", u"C:\\Svc\\good.exe"));  // no replace: fails
  // Installing accepts a missing program; the start then fails with error 2, file not found.
  SC_HANDLE broken = Install(u"BrokenSvc", SERVICE_AUTO_START, u"C:\\Svc\\missing.exe");
  SC_HANDLE good = Install(u"GoodSvc", SERVICE_AUTO_START, u"C:\\Svc\\good.exe");
  ASSERT_TRUE(broken && good);

  int code = -1;
  EXPECT_EQ(hostrig::BootMachine(&code),
            "reboot operations: 0 of 1 carried out\nfailed to start BrokenSvc (error 2)\nstarted GoodSvc\n");
  // One boot covers both failures, yet GoodSvc still starts.
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(Runs(good));
  EXPECT_TRUE(fs::exists(HostC("Svc/busy.txt")));
}

}  // namespace
