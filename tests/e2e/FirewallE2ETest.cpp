// The network connection monitor in the running TovService: the driver installed from
// the program folder and started through its service, connections scripted into the
// simulator in its own process, the monitor's reaction, and its end with the service.
#include <gtest/gtest.h>
#include <signal.h>

#include "FwFltSim.h"
#include "HostRig.h"
#include "common/RegSettings.h"
#include "realtime/FwConnectionRecord.h"

namespace {

using hostrig::HostRig;

class FirewallE2E : public HostRig {
 protected:
  void SetUp() override {
    HostRig::SetUp();
    Place(TOV_BINARY_DIR "/tools/TovFwFltSim/TovFwFlt.sys", "TovFwFlt.sys");
    ASSERT_TRUE(machine::SetSetting("driver.simulator.tovfwflt", "1"));
  }
  void TearDown() override {
    HostRig::TearDown();  // the service first: it stops the monitor
    if (SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS)) {
      if (SC_HANDLE h = svc::OpenService(scm, u"TovFwFlt", svc::SERVICE_ALL_ACCESS)) {
        svc::SERVICE_STATUS_PROCESS p;
        if (svc::QueryServiceStatusEx(h, svc::SC_STATUS_PROCESS_INFO, &p) && p.dwProcessId) ::kill(p.dwProcessId, SIGKILL);
        svc::CloseServiceHandle(h);
      }
      svc::CloseServiceHandle(scm);
    }
  }
};

TEST_F(FirewallE2E, SixtyRemoteDesktopConnectionsAreCountedOnceAndTheStopEndsTheMonitor) {
  ASSERT_TRUE(CRegistry::SetDwordValue(hostrig::kProductKey, u"ConfigFwScanLevel", 2));
  ASSERT_EQ(RunConsole(u"-Install"), 0u);
  ASSERT_TRUE(WaitServiceState(svc::SERVICE_RUNNING));
  ASSERT_TRUE(WaitForLogLine("FW: Start FW Monitor "));
  EXPECT_TRUE(WaitForLogLine("FW: 'Tovin Vantrel FW Service' installed."));

  std::vector<std::vector<uint8_t>> answers;
  for (int i = 0; i < 60; ++i)
    answers.push_back(fwsim::MakeRecord(3389, u"C:\\Windows\\System32\\svchost.exe", u"203.0.113.9"));
  answers.push_back(fwsim::MakeRecord(80, u"C:\\web.exe", u"203.0.113.9"));  // never counted
  ASSERT_TRUE(fwsim::InjectAnswers(answers));
  ASSERT_TRUE(WaitForLogLine("FW: Limit Over 60 / 60 "));
  EXPECT_TRUE(WaitForLogLine("FW: Send log info (port 3389 / path C:\\Windows\\System32\\svchost.exe) "));

  ASSERT_EQ(RunConsole(u"/remove"), 0u);
  EXPECT_TRUE(WaitForLogLine("FW: CFwMgr::MainThread() end "));
  // The driver was told to start monitoring, read from, and told to stop.
  std::vector<uint32_t> codes;
  for (const auto& c : fwsim::ReadControlLog())
    if (codes.empty() || codes.back() != c.code) codes.push_back(c.code);
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(codes.front(), fwdrv::IOCTL_START_MONITOR);
  EXPECT_EQ(codes[1], fwdrv::IOCTL_READ_RECORD);
  EXPECT_EQ(codes.back(), fwdrv::IOCTL_STOP_MONITOR);
}

}  // namespace
