// Scheduled scans end to end: the real TovService in "DEBUG_NORT" (its schedule thread
// starts at once and checks every ten seconds), the agent's schedule-pipe and scan-pipe
// clients, and the policy's schedule list in the program folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "HostRig.h"
#include "OndemandClient.h"
#include "ScheduleClient.h"
#include "SigFile.h"
#include "common/RegSettings.h"
#include "common/ScheduleListFile.h"
#include "platform/console/ConsoleCtrl.h"
#include "platform/system/Power.h"
#include "support/PipePeer.h"

namespace {

using hostrig::HostRig;
using hostrig::kProg;
namespace fs = std::filesystem;

class ScheduleScanE2E : public HostRig {
 protected:
  void SetUp() override {
    HostRig::SetUp();
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectCategory", 0xFFFFFFFF));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigScheduleScanHide", 0));
    // Every day at 00:00, last run long ago: due at the first check. (A last date left
    // empty would be set to the start time by the boot-time maintenance.)
    ASSERT_TRUE(CRegSettings::SetLastScheduleDate_Detail(u"20000101000000"));
    ScheduleRecord detail;
    detail.term = 0;
    detail.type = 2;
    detail.dayValue = 1;
    detail.targets = {u"C:\\Tree"};
    ScheduleListFile list;
    list.AddRecord(detail);
    ASSERT_TRUE(list.Save(kProg + ScheduleListFile::kFileName));
    PutFile("Tree/a.com", tovscan::EicarTestString());
    PutFile("Tree/clean.txt", "clean");
    ASSERT_TRUE(StartConsole(u"/debug_nort", service_));
    ASSERT_TRUE(WaitForLogLine("** Initialize ScheduleScanServer OK "));
  }
  void TearDown() override {
    if (agentProgram_.Terminate(1)) agentProgram_.Wait(10000);
    con::GenerateConsoleCtrlEvent(con::CTRL_C_EVENT, service_.Id());
    EXPECT_EQ(service_.Wait(60000), win::WAIT_OBJECT_0);
    HostRig::TearDown();
  }
  void PutFile(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(HostC(rel)).parent_path());
    std::ofstream(HostC(rel), std::ios::binary) << content;
  }
  size_t QuarantineItems() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(HostProg("Quarantine"))) n += e.path().extension() == ".aqi";
    return n;
  }

  proc::Process service_;
  proc::Process agentProgram_;  // TovAgent.exe, when a test runs it
};

TEST_F(ScheduleScanE2E, AgentRunsTheDueScanThenTheServiceRunsOneWithoutAWindow) {
  // The agent at the console logs in; the due schedule comes to it.
  tovagent::ScheduleClient agent;
  ASSERT_TRUE(agent.Open());
  ASSERT_TRUE(agent.Login(u"alice"));
  ASSERT_TRUE(WaitForLogLine("Connect pipe client (CScheduleScanServer) "));
  ASSERT_TRUE(agent.WaitRunRequests(1, 60000));
  EXPECT_EQ(agent.RunRequests(), std::vector<int32_t>{0});
  ASSERT_TRUE(WaitForLogLine("GUI Schedule scan (Line = 0) "));
  // The date is written once the run has started, after that line.
  EXPECT_TRUE(WaitFor([] { return CRegSettings::GetLastScheduleDate_Detail() != u"20000101000000"; }));

  // It runs the scan in its window, on the scan pipe.
  {
    tovagent::OndemandClient scan;
    ASSERT_TRUE(scan.Open());
    ASSERT_TRUE(tovagent::OndemandClient::WriteScanParam(kProg + u"ScanParam.dat", 2, 0, {{true, false, u"C:\\Tree"}}));
    ASSERT_TRUE(scan.StartScan(kProg + u"ScanParam.dat"));
    ASSERT_TRUE(scan.WaitEnd(60000));
    ASSERT_EQ(scan.Detections().size(), 1u);
    scan.Disconnect();
  }
  EXPECT_TRUE(fs::exists(HostC("Tree/a.com")));

  // A new policy: windowless, quarantining, shutting the PC down afterwards; the
  // schedule is due again.
  PutFile("Tree/b.com", tovscan::EicarTestString());
  for (const auto& [name, value] : {std::pair{u"ConfigScheduleScanHide", 1u}, {u"ConfigHideAutoClean", 0u},
                                    {u"ConfigAutoCleanTreatMethod", 0u}, {u"ConfigAutoCleanBasic", 1u},
                                    {u"ConfigAutoCleanCloseBasic", 1u}})
    ASSERT_TRUE(CRegSettings::SetDword(name, value));
  ASSERT_TRUE(CRegSettings::SetLastScheduleDate_Detail(u"20000101000000"));
  ASSERT_TRUE(CRegSettings::SetConfigChangScheduleOption(2));
  ASSERT_TRUE(WaitForLogLine("** Schedule Mgr Schedule Policy Chang "));
  ASSERT_TRUE(WaitForLogLine("** Schedule scan finish / PC shutdown "));
  EXPECT_TRUE(InOrder(LogLines(), {"** Schedule Scan Start (Back Ground Scan)", "GUI Hide Schedule Scan ",
                                    "** Auto Malware Treat Start ", "CScheduleScanMgr::OnScanQuarFinish() ",
                                    "CScheduleScanServer::OnScanFinish "}));
  EXPECT_FALSE(fs::exists(HostC("Tree/a.com")));
  EXPECT_FALSE(fs::exists(HostC("Tree/b.com")));
  EXPECT_TRUE(fs::exists(HostC("Tree/clean.txt")));
  EXPECT_EQ(QuarantineItems(), 2u);
  EXPECT_EQ(CRegSettings::GetConfigChangScheduleOption(), 0u);
  // Written by the schedule thread once the run started, which a small scan may outrun.
  EXPECT_TRUE(WaitFor([] { return CRegSettings::GetLastScheduleDate_Detail() != u"20000101000000"; }));
  // The shut-down is recorded right after its log line.
  EXPECT_TRUE(WaitFor([] { return power::RecordedRequests().size() == 1u; }));
  EXPECT_EQ(power::RecordedRequests().size(), 1u);
  EXPECT_EQ(agent.RunRequests().size(), 1u);
  agent.Disconnect();
}

TEST_F(ScheduleScanE2E, AgentProgramScansWhatItIsHanded) {
  Place(TOV_BINARY_DIR "/tools/TovAgent/TovAgent.exe", "TovAgent.exe");
  ASSERT_TRUE(
      proc::Create(u"", u"\"" + kProg + u"TovAgent.exe\" --schedule --user alice --seconds 60", {}, &agentProgram_));
  ASSERT_TRUE(WaitForLogLine("GUI Schedule scan (Line = 0) "));
  // The agent runs the record's scan on the scan pipe, to its end.
  ASSERT_TRUE(WaitForLogLine("SendMsgScanInfo Success "));
  EXPECT_TRUE(InOrder(LogLines(), {"GUI Schedule scan (Line = 0) ", "** Ondemand Scan Start ",
                                    "--- Detail Scan --------------------------------------------- ",
                                    "  C:\\Tree (0) ", "SendMsgScanInfo Success "}));
}

// A windowless start that cannot begin (here its parameter file cannot be written)
// stays due and is tried at every check, writing its header once, and nothing is
// left in the program folder.
TEST_F(ScheduleScanE2E, WindowlessStartThatCannotBeginIsRetriedQuietly) {
  fs::create_directories(HostProg("ScanParam.dat"));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigScheduleScanHide", 1));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigHideAutoClean", 0));
  ASSERT_TRUE(WaitForLogLine("GUI Hide Schedule Scan "));
  auto count = [&](const std::string& line) {
    int n = 0;
    for (const auto& l : LogLines()) n += l == line;
    return n;
  };
  // Each policy notice marks a check, which also tries the due run again.
  for (int notice = 1; notice <= 2; ++notice) {
    ASSERT_TRUE(CRegSettings::SetConfigChangScheduleOption(2));
    ASSERT_TRUE(WaitFor([&] { return count("** Schedule Mgr Schedule Policy Chang ") == notice; }, 60000));
    // Taken once the service has written the notice back.
    ASSERT_TRUE(WaitFor([] { return CRegSettings::GetConfigChangScheduleOption() == 0; }, 60000));
  }
  EXPECT_EQ(count("** Schedule Scan Start (Back Ground Scan)"), 1);
  EXPECT_EQ(count("GUI Hide Schedule Scan "), 1);
  int dates = 0;
  for (const auto& l : LogLines()) dates += l.rfind("  ScheduleDate ", 0) == 0;
  EXPECT_EQ(dates, 1);
  EXPECT_EQ(CRegSettings::GetLastScheduleDate_Detail(), u"20000101000000");
  EXPECT_EQ(service_.Wait(0), win::WAIT_TIMEOUT);  // still running
  // A retry may be writing beside the file this very moment; what it leaves stays.
  const auto leftover = [&] {
    for (const auto& e : fs::directory_iterator(HostProg("")))
      if (e.path().filename().string().find(".~ScanParam") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(WaitFor([&] { return !leftover(); }, 5000));
}

// A due run is put off only by a client at work or by one that answers for the
// machine: at every check while a privileged client is connected, idle as it may be;
// an idle connection of another account (65534) puts off nothing.
TEST_F(ScheduleScanE2E, AnIdleConnectionOfAnotherAccountDefersNoScheduledScan) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another account";
  testsupport::PipePeer::OpenPathForOthers(root_);
  const std::string pipe = "\\\\.\\pipe\\tov_proc_ondemand_scan";
  const std::string connect = "Pipe Connect Ondemand Scan Server (PipeID=";
  const int before = LogCount(connect, true);
  auto privileged = std::make_unique<testsupport::PipePeer>();
  testsupport::PipePeer other;
  ASSERT_TRUE(privileged->Start({"hold", pipe, "1", "0"}));
  ASSERT_TRUE(other.Start({"hold", pipe, "1", "0", testsupport::kNobodyUid}));
  ASSERT_EQ(privileged->ReadLine(), "connected 1");
  ASSERT_EQ(other.ReadLine(), "connected 1");
  ASSERT_TRUE(WaitForLogCount(connect, before + 2, true));
  // Without a window the run needs no agent: only the connections stand in its way.
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigHideAutoClean", 0));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigScheduleScanHide", 1));
  const std::string put = "Cansel Schedule Scan (Already Connect Client) ";
  ASSERT_TRUE(WaitForLogCount(put, LogCount(put) + 1));
  EXPECT_EQ(LogCount("GUI Hide Schedule Scan "), 0);

  privileged.reset();  // ends its connection; the other account's stays
  ASSERT_TRUE(WaitForLogLine("GUI Hide Schedule Scan "));
  ASSERT_TRUE(WaitForLogLine("** Auto Malware Treat End "));
  const auto lines = LogLines();
  const int started = Find(lines, "GUI Hide Schedule Scan ");
  EXPECT_EQ(Find(lines, put, started), -1);
  EXPECT_NE(CRegSettings::GetLastScheduleDate_Detail(), u"20000101000000");
  // The other account's connection was there all along.
  EXPECT_EQ(LogCount("Pipe Close Ondemand Scan Server (PipeID=", true), 1);
}

}  // namespace
