// The driver-less watcher end to end: the real TovService in the mode without the
// minifilter notices a file written on the machine's drive and reports it, treats it,
// ends a started program that is detected, and gives way to the minifilter watcher
// when the mode changes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "AgentClient.h"
#include "FltSim.h"
#include "HostRig.h"
#include "ScanHold.h"
#include "SigFile.h"
#include "common/PipeClient.h"
#include "common/RegSettings.h"
#include "common/WireBytes.h"
#include "platform/console/ConsoleCtrl.h"

namespace {

using hostrig::HostRig;
namespace fs = std::filesystem;

class RealTimeAppE2E : public HostRig {
 protected:
  void SetUp() override {
    HostRig::SetUp();
    fs::create_directories(HostC("Data"));
    // Watching on, driver-less.
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x3));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectCategory", 0xFFFFFFFF));
  }
  void TearDown() override {
    StopService();
    HostRig::TearDown();
  }
};

TEST_F(RealTimeAppE2E, WrittenEicarFileIsDetected) {
  ASSERT_TRUE(RegisterService());
  ASSERT_TRUE(StartRegisteredService());
  ASSERT_TRUE(WaitServiceState(svc::SERVICE_RUNNING));
  ASSERT_TRUE(WaitForLogLine("** COnAccessApp::Watch() start "));
  ASSERT_TRUE(WaitForLogLine("Start real time App "));
  ASSERT_TRUE(WaitForLogLine("** CWatchDriveApp::ScanThread() start "));
  std::ofstream(HostC("Data/eicar.com"), std::ios::binary) << tovscan::EicarTestString();
  bool found = false;
  for (int i = 0; i < 1500 && !found; ++i) {
    const auto lines = LogLines();
    found = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("[Mal]     : 0000, (tm=", 0) == 0 && l.find("EICAR-Test-File") != std::string::npos;
    });
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(found);
}

// The driver-less watcher with the minifilter simulator as the driver service
// "TovVtFlt": process starts are scripted through its control channel.
class RealTimeAppDriverE2E : public RealTimeAppE2E {
 protected:
  void SetUp() override {
    RealTimeAppE2E::SetUp();
    ASSERT_TRUE(RegisterFilterDriver());
  }
  void TearDown() override {
    for (auto& p : started_) {
      p.Terminate(1);
      p.Wait(10000);
    }
    StopService();
    RemoveService(u"TovVtFlt");
    RealTimeAppE2E::TearDown();
  }
  void Start() {
    ASSERT_TRUE(RegisterService());
    ASSERT_TRUE(StartRegisteredService());
    ASSERT_TRUE(WaitServiceState(svc::SERVICE_RUNNING));
  }
  static std::string Control(const std::string& req) {
    std::vector<uint8_t> answer;
    if (!vtfltsim::ControlRequest(req, answer)) return std::string();
    return std::string(answer.begin(), answer.end());
  }
  // The device controls the driver was sent since it started, as hex codes.
  static std::string Controls() { return Control("controls"); }
  std::vector<std::string> Quarantine() {
    std::vector<std::string> ext;
    for (const auto& e : fs::directory_iterator(HostProg("Quarantine"))) ext.push_back(e.path().extension().string());
    std::sort(ext.begin(), ext.end());
    return ext;
  }
  // A copy of the helper program at C:\Data\<name> carrying `extra`, running "sleep".
  proc::Process& StartHelper(const std::string& name, const std::string& extra) {
    fs::copy_file(TOV_BINARY_DIR "/tests/helpers/proc_helper/proc_helper", HostC("Data/" + name));
    std::ofstream(HostC("Data/" + name), std::ios::binary | std::ios::app) << extra;
    proc::Process p;
    EXPECT_TRUE(proc::Create(u"", u"\"C:\\Data\\" + text::FromUtf8(name) + u"\" sleep", {}, &p));
    started_.push_back(std::move(p));
    return started_.back();
  }
  // Sends an option kind on the option-change pipe, as the update service does.
  static bool SendOption(int32_t kind) {
    class Client : public CPipeClient {
     public:
      int OnReceive(const PipeMessage&) override { return 0; }
    } client;
    PipeClientConfig c;
    c.strPipeName = u"\\\\.\\pipe\\tov_proc_option_chang";
    if (!client.Connect(c)) return false;
    uint8_t msg[12] = {};
    wire::StoreI32(msg, 1);
    wire::StoreU32(msg + 4, sizeof msg);
    wire::StoreI32(msg + 8, kind);
    const bool ok = client.Send(msg);
    client.Disconnect();
    return ok;
  }

  std::deque<proc::Process> started_;
};

TEST_F(RealTimeAppDriverE2E, WrittenEicarFileIsQuarantinedAutomatically) {
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0xB));  // driver-less, watching, automatic treatment
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigAutoCleanTreatMethod", 0));
  Start();
  ASSERT_TRUE(WaitForLogLine("Start real time App "));
  ASSERT_TRUE(WaitForLogLine("** CWatchDriveApp::ScanThread() start "));
  std::ofstream(HostC("Data/eicar.com"), std::ios::binary) << tovscan::EicarTestString();
  ASSERT_TRUE(WaitForLogLine("  Auto Treat Mal : 1, Quarantine , EICAR-Test-File "));
  EXPECT_TRUE(WaitFor([&] { return Quarantine() == std::vector<std::string>{".aqi", ".aqz"}; }))
      << testing::PrintToString(Quarantine());
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(HostC("Data/eicar.com")); }));
}

TEST_F(RealTimeAppDriverE2E, StartedProgramCarryingEicarIsEnded) {
  // Written before the watch, so that only the process record brings it.
  proc::Process& bad = StartHelper("evil.exe", tovscan::EicarTestString());
  proc::Process& good = StartHelper("fine.exe", "");
  Start();
  ASSERT_TRUE(WaitForLogLine("COnAccessApp::CreateProcessThread() start "));
  // The driver holds no accesses in this mode and reports process starts.
  ASSERT_TRUE(WaitFor([] { return Controls().find(" 222014 222020") != std::string::npos; }));
  ASSERT_TRUE(vtfltsim::RequestProcess(good.Id(), u"C:\\Data\\fine.exe", u"\"C:\\Data\\fine.exe\" sleep"));
  ASSERT_TRUE(vtfltsim::RequestProcess(bad.Id(), u"C:\\Data\\evil.exe", u"\"C:\\Data\\evil.exe\" sleep"));
  EXPECT_EQ(bad.Wait(60000), win::WAIT_OBJECT_0);
  ASSERT_TRUE(WaitForLogLine("Terminate Success "));
  EXPECT_TRUE(InOrder(LogLines(), {"Terminate Process : id=" + std::to_string(bad.Id()) + ", c:\\data\\evil.exe ",
                                   "Terminate Success "}));
  EXPECT_EQ(good.Wait(0), win::WAIT_TIMEOUT);
}

TEST_F(RealTimeAppDriverE2E, ModeChangeSwitchesWatchers) {
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x1));
  Start();
  ASSERT_TRUE(WaitForLogLine("Start real time Driver "));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x3));
  ASSERT_TRUE(SendOption(14));
  ASSERT_TRUE(WaitForLogLine("** Real time mode chang (Driver -> APP) "));
  ASSERT_TRUE(WaitForLogLine("Start real time App "));
  ASSERT_TRUE(WaitFor([] { return Controls().find(" 222020") != std::string::npos; }));

  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x1));
  ASSERT_TRUE(SendOption(14));
  ASSERT_TRUE(WaitForLogLine("** Real time mode chang (APP -> Driver) "));
  ASSERT_TRUE(WaitForLogLine("** COnAccessApp::Watch() end "));
  // The process thread turned the driver's process reports off as it ended, and the
  // minifilter watcher took over.
  const std::string c = Controls();
  const size_t appStop = c.rfind(" 222024");
  ASSERT_NE(appStop, std::string::npos);
  EXPECT_TRUE(WaitFor([&] {
    const size_t start = Controls().rfind(" 222010");
    return start != std::string::npos && start > appStop;
  }));
  EXPECT_TRUE(InOrder(LogLines(), {"** COnAccessApp::Watch() start ", "COnAccessApp::CreateProcessThread() end ",
                                   "** COnAccessApp::Watch() end ", "Start real time Driver "}));
}

// A mode change while a scan is held past the watch's bound wait (10 s): the old
// watcher's scan thread is left to finish, its verdict still reaches the report, and
// the service goes on with the new watcher.
TEST_F(RealTimeAppDriverE2E, ModeChangeWhileAScanIsHeldKeepsItsVerdict) {
  Start();
  ASSERT_TRUE(WaitForLogLine("Start real time App "));
  ASSERT_TRUE(WaitForLogLine("** CWatchDriveApp::ScanThread() start "));
  std::ofstream(HostC("Data/held.js"), std::ios::binary)
      << tovscan::HoldMarker("e2e-mode") << tovscan::EicarTestString();
  ASSERT_TRUE(WaitFor([] { return tovscan::IsHeld("e2e-mode"); }));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x1));
  ASSERT_TRUE(SendOption(14));
  ASSERT_TRUE(WaitForLogLine("** Real time mode chang (APP -> Driver) "));
  ASSERT_TRUE(WaitForLogLine("Error!! : COnAccessApp scan thread did not end "));
  ASSERT_TRUE(WaitForLogLine("** COnAccessApp::Watch() end "));
  ASSERT_TRUE(WaitForLogLine("Start real time Driver "));
  tovscan::ReleaseHold("e2e-mode");
  ASSERT_TRUE(WaitForLogLine("** CWatchDriveApp::ScanThread() end "));
  const auto lines = LogLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("[Mal]     : 0000, (tm=", 0) == 0 && l.find("EICAR-Test-File") != std::string::npos;
  }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("  Auto Quar(", 0) == 0 && l.find("c:\\data\\held.js") != std::string::npos;
  }));
  EXPECT_TRUE(WaitServiceState(svc::SERVICE_RUNNING));
}

// The service run from the console and stopped with Ctrl+C while a thread is held inside
// the engine past the stop's bounded waits (real ones: about ten seconds each). The
// hold is let go once the stop has let go of the engine: the process still ends
// cleanly, with exit code 0, no sanitizer report, and the stop's lines in order.
class StopWithHeldWorkE2E : public RealTimeAppE2E {
 protected:
  void TearDown() override {
    for (const char* name : {"e2e-stop-scan", "e2e-stop-quar"}) tovscan::ReleaseHold(name);
    agent_.Disconnect();
    if (service_.IsOpen()) {
      service_.Terminate(9);
      service_.Wait(60000);
    }
    RealTimeAppE2E::TearDown();
  }
  // Sanitizer reports of the service go to files of the machine root.
  std::string ReportBase() const { return root_ + "/sanitizer"; }
  void StartService() {
    const char* vars[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS"};
    std::string saved[2];
    bool had[2];
    for (int i = 0; i < 2; ++i) {
      const char* v = ::getenv(vars[i]);
      had[i] = v != nullptr;
      saved[i] = v ? v : "";
      ::setenv(vars[i], (saved[i] + (saved[i].empty() ? "" : ":") + "log_path=" + ReportBase()).c_str(), 1);
    }
    const bool started = StartConsole(u"/debug", service_);
    for (int i = 0; i < 2; ++i) {
      if (had[i]) ::setenv(vars[i], saved[i].c_str(), 1);
      else ::unsetenv(vars[i]);
    }
    ASSERT_TRUE(started);
    ASSERT_TRUE(WaitForLogLine("** CWatchDriveApp::ScanThread() start "));
  }
  // Ctrl+C; once the engine is let go, the hold is; then the process's end.
  void StopAndRelease(const std::string& hold, const std::string& waitedLine) {
    ASSERT_TRUE(con::GenerateConsoleCtrlEvent(con::CTRL_C_EVENT, service_.Id()));
    ASSERT_TRUE(WaitForLogLine("** ReleaseVtEngine_Dll() end ", 120000));
    tovscan::ReleaseHold(hold);
    ASSERT_EQ(service_.Wait(120000), win::WAIT_OBJECT_0);
    DWORD code = 1;
    ASSERT_TRUE(service_.GetExitCode(code));
    EXPECT_EQ(code, 0u);
    service_ = proc::Process();
    for (const auto& e : fs::directory_iterator(root_))
      EXPECT_NE(e.path().filename().string().rfind("sanitizer", 0), 0u) << "report: " << e.path();
    EXPECT_TRUE(InOrder(LogLines(), {waitedLine, "** Main Uninitialize start ", "** g_pOnAccessMgr->Uninitialize() end ",
                                     "** Driver Stop(TovVtFlt.sys) start ", "** Driver Stop(TovVtFlt.sys) end ",
                                     "** g_pOptionChangeMgr->Uninitialize() end ",
                                     "** g_pOndemandScanServer->Uninitialize() end ",
                                     "** g_pScheduleScanServer->Uninitialize() end ", "** ReleaseVtEngine_Dll() end ",
                                     "** UninitializeStringTable() end ", "** Main Uninitialize end "}));
  }

  proc::Process service_;
  tovagent::AgentClient agent_;
};

TEST_F(StopWithHeldWorkE2E, DriverlessScanHeldPastTheStop) {
  StartService();
  std::ofstream(HostC("Data/held.com"), std::ios::binary)
      << tovscan::HoldMarker("e2e-stop-scan") << tovscan::EicarTestString();
  ASSERT_TRUE(WaitFor([] { return tovscan::IsHeld("e2e-stop-scan"); }));
  StopAndRelease("e2e-stop-scan", "Error!! : COnAccessApp scan thread did not end ");
  // The process waited for the held scan: its detection comes after the engine's release
  // line, and the service's end after it.
  const auto lines = LogLines();
  const auto released = std::find(lines.begin(), lines.end(), "** ReleaseVtEngine_Dll() end ");
  const auto detection = std::find_if(released, lines.end(), [](const std::string& l) {
    return l.rfind("[Mal]     : ", 0) == 0 && l.find("EICAR-Test-File") != std::string::npos;
  });
  ASSERT_NE(detection, lines.end());
  EXPECT_NE(std::find_if(detection, lines.end(), [](const std::string& l) { return l.rfind("* Tov Servive End", 0) == 0; }),
            lines.end());
}

TEST_F(StopWithHeldWorkE2E, AgentQuarantineAnswerHeldPastTheStop) {
  StartService();
  ASSERT_TRUE(agent_.Open());
  ASSERT_TRUE(agent_.Login(u"alice"));
  ASSERT_TRUE(agent_.WaitLoggedIn(60000));
  // The watcher's scan is let go at once; the quarantine the agent then asks for is held.
  tovscan::ReleaseHold("e2e-stop-quar");
  std::ofstream(HostC("Data/quar.com"), std::ios::binary)
      << tovscan::HoldMarker("e2e-stop-quar") << tovscan::EicarTestString();
  ASSERT_TRUE(agent_.WaitDetections(1, 60000));
  ASSERT_TRUE(WaitFor([] { return !tovscan::IsHeld("e2e-stop-quar"); }));
  fs::remove(tovscan::HoldFile("e2e-stop-quar", ".release"));
  ASSERT_TRUE(agent_.Answer(agent_.Detections()[0].no, TREAT_QUARANTINE));
  ASSERT_TRUE(WaitFor([] { return tovscan::IsHeld("e2e-stop-quar"); }));
  ASSERT_TRUE(WaitForLogLine("  Treat Mal : 1, Quarantine , EICAR-Test-File "));
  StopAndRelease("e2e-stop-quar", "  Treat Mal : 1, Quarantine , EICAR-Test-File ");
  EXPECT_TRUE(InOrder(LogLines(), {"Error!! : CPipeServer::Stop() receive thread did not end (PipeID=0) ",
                                   "** g_pOnAccessMgr->Uninitialize() end "}));
}

}  // namespace
