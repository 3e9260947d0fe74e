// The service's stop in its real order (MainUninitialize) while a scan or a treatment
// is held inside the engine past the stop's bounded waits: the stop keeps its lines,
// lets go of its own references, and the held thread finishes on live objects; what
// it produces is recorded, and the last holder frees the engine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "AgentClient.h"
#include "HostFixture.h"
#include "ScanHold.h"
#include "SigFile.h"
#include "UpdateServiceStandIn.h"
#include "common/RegSettings.h"
#include "host/MainInitialize.h"
#include "host/ServiceGlobals.h"
#include "host/VtEngineRef.h"
#include "platform/clock/Clock.h"
#include "platform/machine/Machine.h"
#include "protection/TreatmentLog.h"
#include "realtime/OnAccessMgr.h"
#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;

void ToManager(VtScanResult* r, DetectionRecord* d, void* ctx) {
  COnAccessMgr::CbScanResult(r, d, static_cast<COnAccessMgr*>(ctx));
}

class StopLifetimeTest : public hosttest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    fs::copy_file(TOV_BINARY_DIR "/tools/TovScan/TovScan.dll", HostC("Prog/TovScan.dll"));
    Put("Prog/TovConfig.dat", std::string("\xFF\xFE\xFF\x05" "6\0.\0" "0\0" "0\0" "0\0" "\0\0", 16));
    Put("Prog/BD/Sig0/TovScan.sig", tovscan::FormatSigFile(tovscan::StandardSignatures()));
    fs::create_directories(HostC("Data"));
    fs::create_directories(HostC("Prog/Log"));
    ASSERT_TRUE(machine::SetSetting("console.user", "alice"));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectCategory", 0xFFFFFFFF));
    ASSERT_TRUE(standIn_.Start());
  }
  void TearDown() override {
    if (watch_.joinable()) {
      TerminateRealTimeWatch();
      watch_.join();
    }
    if (initialized_) MainUninitialize();
    // Whatever a test left held ends before the machine root goes.
    for (const char* name : {"lt-app", "lt-agent"}) tovscan::ReleaseHold(name);
    WaitFor([&] { return engine_.expired(); });
    if (agent_) agent_->Disconnect();
    standIn_.Stop();
    clk::Set(nullptr);
    HostFixture::TearDown();
  }

  bool Start() {
    initialized_ = MainInitialize();
    engine_ = CurrentVtEngine();
    return initialized_;
  }
  // The service thread's part of the stop: the watch ends, then the shut-down sequence,
  // with every bounded wait passing at once on a simulated clock.
  void StopService() {
    // Kept installed, and alive, until the test ends: a thread left running may be
    // inside one of its waits.
    clock_ = std::make_shared<clk::FakeClock>(1800000000);
    clk::Set(clock_);
    TerminateRealTimeWatch();
    if (watch_.joinable()) watch_.join();
    MainUninitialize();
    initialized_ = false;
  }
  void ExpectStopLinesInOrder() {
    const char* expected[] = {"** Main Uninitialize start ", "** g_pOnAccessMgr->Uninitialize() end ",
                              "** g_pOptionChangeMgr->Uninitialize() end ",
                              "** g_pOndemandScanServer->Uninitialize() end ",
                              "** g_pScheduleScanServer->Uninitialize() end ", "** ReleaseVtEngine_Dll() end ",
                              "** UninitializeStringTable() end ", "** Main Uninitialize end "};
    const auto lines = LogLines();
    auto at = lines.begin();
    for (const char* line : expected) {
      at = std::find(at, lines.end(), std::string(line));
      EXPECT_NE(at, lines.end()) << line;
    }
  }
  static bool WaitFor(const std::function<bool()>& cond,
                      std::chrono::milliseconds bound = testsupport::kWaitBound) {
    return testsupport::WaitUntil(cond, bound);
  }
  // Results of the last treatment log handed over, by file name.
  std::map<std::string, int> LastLogResults() {
    std::map<std::string, int> out;
    const auto logs = standIn_.Logs();
    if (logs.empty()) return out;
    TreatmentLog log;
    EXPECT_TRUE(log.Load(logs.back()));
    for (const auto& r : log.Records()) {
      const CString name = r.path.substr(r.path.rfind(u'\\') + 1);
      out[text::ToUtf8(text::Lower(name))] = r.result;
    }
    return out;
  }

  bool initialized_ = false;
  std::shared_ptr<clk::FakeClock> clock_;
  std::weak_ptr<CVtEngine> engine_;
  std::thread watch_;
  std::unique_ptr<tovagent::AgentClient> agent_;
  tovupdatesim::UpdateServiceStandIn standIn_;
};

// The driver-less watcher's scan outlives the 10 s join of the watch's end: it keeps
// its scanner (and the engine) and its manager, its detection is made after the
// manager wrote what was pending at its stop, and it is written, as not treated,
// once the last holder lets the manager go.
TEST_F(StopLifetimeTest, DriverlessScanHeldPastTheStopFinishesAndIsRecorded) {
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x3));
  ASSERT_TRUE(Start());
  watch_ = std::thread([] { RunRealTimeWatch(); });
  ASSERT_TRUE(WaitFor([&] { return Logged("** CWatchDriveApp::ScanThread() start "); }));
  // The watcher sees the file once it is written; its scan stops inside the engine.
  const auto until = std::chrono::steady_clock::now() + testsupport::kWaitBound;
  for (int i = 0; !tovscan::IsHeld("lt-app") && std::chrono::steady_clock::now() < until; ++i) {
    Put("Data/held" + std::to_string(i) + ".com", tovscan::HoldMarker("lt-app") + tovscan::EicarTestString());
    WaitFor([] { return tovscan::IsHeld("lt-app"); }, std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(tovscan::IsHeld("lt-app"));

  StopService();
  EXPECT_TRUE(Logged("Error!! : COnAccessApp scan thread did not end "));
  ExpectStopLinesInOrder();
  EXPECT_FALSE(engine_.expired());  // the held scan still has its scanner

  tovscan::ReleaseHold("lt-app");
  ASSERT_TRUE(WaitFor([&] { return engine_.expired(); }));
  ASSERT_TRUE(standIn_.WaitLogs(1, 10000));
  const auto results = LastLogResults();
  ASSERT_FALSE(results.empty());
  for (const auto& [name, result] : results) EXPECT_EQ(result, TREAT_CANCEL) << name;
}

// The agent's quarantine answer is held inside the quarantiner past the pipe's stop:
// the dispatch thread keeps the manager, its treatment state and the engine; the
// quarantine completes, is written to the treatment log, and the engine goes last.
TEST_F(StopLifetimeTest, AgentQuarantineHeldPastTheStopCompletesAndIsRecorded) {
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x1));
  ASSERT_TRUE(Start());
  agent_ = std::make_unique<tovagent::AgentClient>();
  ASSERT_TRUE(agent_->Open());
  ASSERT_TRUE(agent_->Login(u"alice"));
  ASSERT_TRUE(agent_->WaitLoggedIn(10000));

  Put("Data/quar.com", tovscan::HoldMarker("lt-agent") + tovscan::EicarTestString());
  {
    // The scan a watcher would make, on a scanner of the service's engine.
    const std::shared_ptr<COnAccessMgr> mgr = g_pOnAccessMgr.Get();
    const VtScannerRef scanner = CreateVtScannerRef(CurrentVtEngine());
    ASSERT_TRUE(scanner);
    scanner->SetCallback(&ToManager, mgr.get());
    RtScanRequest req;
    req.openByPath = 1;
    req.path = u"C:\\Data\\quar.com";
    std::thread releaser([] {
      WaitFor([] { return tovscan::IsHeld("lt-agent"); });
      tovscan::ReleaseHold("lt-agent");
    });
    EXPECT_EQ(mgr->RtScanFile(req, scanner.get()), 1);
    releaser.join();
    ASSERT_TRUE(WaitFor([] { return !tovscan::IsHeld("lt-agent"); }));
    fs::remove(tovscan::HoldFile("lt-agent", ".release"));  // the quarantine is held anew
  }
  ASSERT_TRUE(agent_->WaitDetections(1, 10000));
  ASSERT_TRUE(agent_->Answer(agent_->Detections()[0].no, TREAT_QUARANTINE));
  ASSERT_TRUE(WaitFor([] { return tovscan::IsHeld("lt-agent"); }));

  StopService();
  EXPECT_TRUE(Logged("Error!! : CPipeServer::Stop() receive thread did not end (PipeID=0) "));
  ExpectStopLinesInOrder();
  EXPECT_FALSE(engine_.expired());  // the quarantine in flight holds it

  tovscan::ReleaseHold("lt-agent");
  ASSERT_TRUE(WaitFor([&] { return engine_.expired(); }));
  ASSERT_TRUE(WaitFor([&] { return LastLogResults().count("quar.com") && LastLogResults()["quar.com"] == TREAT_QUARANTINE; }));
  EXPECT_FALSE(fs::exists(HostC("Data/quar.com")));
}

}  // namespace
