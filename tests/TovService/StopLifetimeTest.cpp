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
#include "OndemandClient.h"
#include "ScanHold.h"
#include "SigFile.h"
#include "UpdateServiceStandIn.h"
#include "common/PipeClient.h"
#include "common/RegSettings.h"
#include "common/WireBytes.h"
#include "host/MainInitialize.h"
#include "host/ServiceGlobals.h"
#include "host/VtEngineRef.h"
#include "platform/clock/Clock.h"
#include "platform/machine/Machine.h"
#include "platform/module/Module.h"
#include "ondemand/ScanParamFile.h"
#include "protection/TreatmentJournal.h"
#include "protection/TreatmentLog.h"
#include "realtime/OnAccessMgr.h"
#include "realtime/OptionChangeMgr.h"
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
    InstallEngineAndConfig();
    fs::create_directories(HostC("Data"));
    fs::create_directories(HostC("Prog/Log"));
    ASSERT_TRUE(machine::SetSetting("console.user", "alice"));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectCategory", 0xFFFFFFFF));
    ASSERT_TRUE(standIn_.Start());
  }
  void TearDown() override {
    // The stops below count their bounds on the real clock; the test's clock stays alive
    // for a thread still inside one of its waits.
    clk::Set(nullptr);
    if (watch_.joinable()) {
      TerminateRealTimeWatch();
      watch_.join();
    }
    if (initialized_) MainUninitialize();
    // Whatever a test left held ends before the machine root goes.
    for (const char* name : {"lt-app", "lt-agent", "lt-od", "lt-restore", "lt-reload"}) tovscan::ReleaseHold(name);
    if (journalHold_) journalHold_->release.Set();
    // The last holder has let the engine go and its release has returned: nothing of the
    // engine runs on while the machine root goes. The service keeps the library loaded.
    EXPECT_TRUE(WaitFor([&] { return engine_.expired() && EnginesAlive() == 0; }));
    // The treatment it held has let the engine go only once its batch was written.
    if (journalHold_) TreatmentJournal::SetStepHookForTests(nullptr);
    if (agent_) agent_->Disconnect();
    if (od_) od_->Disconnect();
    standIn_.Stop();
    HostFixture::TearDown();
  }

  bool Start() {
    initialized_ = MainInitialize();
    engine_ = CurrentVtEngine();
    if (g_hTovScan)
      enginesAlive_ = reinterpret_cast<int (*)()>(mod::GetProcAddress(g_hTovScan, "TovScanEnginesAlive"));
    return initialized_;
  }
  // The test engine's count of engines not yet released; 0 before a start.
  int EnginesAlive() const { return enginesAlive_ ? enginesAlive_() : 0; }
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

  // The test's side of a hold at the treatment journal's first step after it is armed:
  // what a slow disk does to the thread writing there.
  struct JournalHold {
    std::atomic<bool> armed{false};
    thr::Event entered{true, false}, release{true, false};
  };
  void HoldNextJournalStep() {
    journalHold_ = std::make_shared<JournalHold>();
    const std::shared_ptr<JournalHold> h = journalHold_;
    TreatmentJournal::SetStepHookForTests([h] {
      if (!h->armed.exchange(false)) return;
      h->entered.Set();
      h->release.Wait(120000);
    });
    h->armed = true;
  }

  // An on-demand session of the agent's, its scan of a folder holding one held file
  // (C:\Data\<folder>\<folder>.com) run to its end with the scan's hold let go; the
  // detection's number.
  int32_t OndemandDetection(const std::string& folder, const std::string& hold) {
    Put("Data/" + folder + "/" + folder + ".com", tovscan::HoldMarker(hold) + tovscan::EicarTestString());
    od_ = std::make_unique<tovagent::OndemandClient>();
    EXPECT_TRUE(od_->Open());
    ScanParamFile p;
    p.mode = 2;
    p.targets = {{true, false, u"C:\\Data\\" + text::FromUtf8(folder)}};
    EXPECT_TRUE(p.Save(ScanParamFile::DefaultPath()));
    EXPECT_TRUE(od_->StartScan(ScanParamFile::DefaultPath()));
    EXPECT_TRUE(WaitFor([&] { return !od_->StartResults().empty(); }));
    EXPECT_EQ(od_->StartResults(), std::vector<int32_t>{0});
    EXPECT_TRUE(WaitFor([&] { return tovscan::IsHeld(hold); }));
    tovscan::ReleaseHold(hold);
    EXPECT_TRUE(od_->WaitEnd(60000));
    EXPECT_TRUE(WaitFor([&] { return !tovscan::IsHeld(hold); }));
    if (od_->Detections().size() != 1) {
      ADD_FAILURE() << "detections: " << od_->Detections().size();
      return -1;
    }
    return od_->Detections()[0].no;
  }

  // No treatment's journal entry is left: whatever was carried out was handed on.
  bool JournalEmpty() {
    for (const auto& e : fs::directory_iterator(HostC("Prog/Log")))
      if (e.path().extension() == ".jnl") return false;
    return true;
  }

  // The option kind on the option-change pipe, as the update service sends it.
  static bool SendOption(int32_t kind) {
    class Client : public CPipeClient {
     public:
      int OnReceive(const PipeMessage&) override { return 0; }
    } client;
    PipeClientConfig c;
    c.strPipeName = kOptionChangePipeName;
    if (!client.Connect(c)) return false;
    uint8_t msg[12] = {};
    wire::StoreI32(msg, DEF_PMID_POLICY_CHANGE);
    wire::StoreU32(msg + 4, sizeof msg);
    wire::StoreI32(msg + 8, kind);
    const bool ok = client.Send(msg);
    client.Disconnect();
    return ok;
  }

  bool initialized_ = false;
  std::shared_ptr<JournalHold> journalHold_;
  std::unique_ptr<tovagent::OndemandClient> od_;
  std::shared_ptr<clk::FakeClock> clock_;
  std::weak_ptr<CVtEngine> engine_;
  int (*enginesAlive_)() = nullptr;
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

// An on-demand treatment is inside the session's quarantiner when the stop comes: the
// pipe's dispatch thread outlives the stop's wait and keeps the session, its
// quarantiner and the engine; the quarantine completes and its batch is written.
TEST_F(StopLifetimeTest, OndemandQuarantineHeldPastTheStopCompletesAndIsRecorded) {
  ASSERT_TRUE(Start());
  const int32_t no = OndemandDetection("od", "lt-od");
  ASSERT_GT(no, 0);
  fs::remove(tovscan::HoldFile("lt-od", ".release"));  // the quarantine is held anew
  ASSERT_TRUE(od_->Treat(static_cast<uint32_t>(no), TREAT_QUARANTINE));
  ASSERT_TRUE(WaitFor([] { return tovscan::IsHeld("lt-od"); }));

  StopService();
  ExpectStopLinesInOrder();
  EXPECT_FALSE(engine_.expired());

  tovscan::ReleaseHold("lt-od");
  ASSERT_TRUE(WaitFor([&] { return engine_.expired(); }));
  EXPECT_TRUE(WaitFor([&] {
    const auto r = LastLogResults();
    return r.count("od.com") && r.at("od.com") == TREAT_QUARANTINE;
  }));
  EXPECT_TRUE(WaitFor([&] { return JournalEmpty(); }));
  EXPECT_FALSE(fs::exists(HostC("Data/od/od.com")));
}

// The automatic treatment has passed its stop check and is writing its journal entry
// (a slow disk) when the stop comes: it still has the manager's treatment state and
// the quarantiner, so the quarantine it then makes is real and is written.
TEST_F(StopLifetimeTest, AutomaticTreatmentHeldBeforeTheEngineCompletesAndIsRecorded) {
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x9));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigAutoCleanTreatMethod", 0));
  ASSERT_TRUE(Start());
  Put("Data/auto.com", tovscan::EicarTestString());
  HoldNextJournalStep();
  {
    const std::shared_ptr<COnAccessMgr> mgr = g_pOnAccessMgr.Get();
    const VtScannerRef scanner = CreateVtScannerRef(CurrentVtEngine());
    ASSERT_TRUE(scanner);
    scanner->SetCallback(&ToManager, mgr.get());
    RtScanRequest req;
    req.openByPath = 1;
    req.path = u"C:\\Data\\auto.com";
    EXPECT_EQ(mgr->RtScanFile(req, scanner.get()), 1);
  }
  ASSERT_TRUE(journalHold_->entered.Wait(60000));
  EXPECT_TRUE(fs::exists(HostC("Data/auto.com")));

  StopService();
  ExpectStopLinesInOrder();
  EXPECT_FALSE(engine_.expired());

  journalHold_->release.Set();
  ASSERT_TRUE(WaitFor([&] { return engine_.expired(); }));
  EXPECT_TRUE(WaitFor([&] {
    const auto r = LastLogResults();
    return r.count("auto.com") && r.at("auto.com") == TREAT_QUARANTINE;
  }));
  EXPECT_FALSE(fs::exists(HostC("Data/auto.com")));
}

// Handlers that outlive their pipe's stop and use the real-time manager and the engine:
// an engine reload asked on the option-change pipe, and an on-demand restore, each held
// inside the engine. Each finishes on live objects after the stop and is recorded.
TEST_F(StopLifetimeTest, EngineReloadHeldPastTheStopFinishes) {
  ASSERT_TRUE(Start());
  Put("Prog/BD/Sig1/TovScan.sig",
      tovscan::HoldMarker("lt-reload") + tovscan::FormatSigFile(tovscan::StandardSignatures()));
  ASSERT_TRUE(SendOption(11));
  ASSERT_TRUE(WaitFor([] { return tovscan::IsHeld("lt-reload"); }));

  StopService();
  ExpectStopLinesInOrder();
  EXPECT_FALSE(engine_.expired());  // the reload has it

  tovscan::ReleaseHold("lt-reload");
  ASSERT_TRUE(WaitFor([&] { return engine_.expired(); }));
  EXPECT_TRUE(Logged("** VT Engine Update OK (C:\\Prog\\BD\\Sig1\\) "));
  EXPECT_FALSE(fs::exists(HostC("Prog/BD/Sig0")));
}

TEST_F(StopLifetimeTest, OndemandRestoreHeldPastTheStopFinishesAndIsRecorded) {
  ASSERT_TRUE(Start());
  const int32_t no = OndemandDetection("rs", "lt-restore");
  ASSERT_GT(no, 0);
  ASSERT_TRUE(od_->Treat(static_cast<uint32_t>(no), TREAT_QUARANTINE));  // its hold is let go already
  ASSERT_TRUE(WaitFor([&] { return od_->TreatResults().size() == 1; }));
  ASSERT_EQ(od_->TreatResults()[0].result, 0);
  ASSERT_FALSE(fs::exists(HostC("Data/rs/rs.com")));
  std::string aqi;
  for (const auto& e : fs::directory_iterator(HostC("Prog/Quarantine")))
    if (e.path().extension() == ".aqi") aqi = e.path().filename().string();
  ASSERT_FALSE(aqi.empty());

  fs::remove(tovscan::HoldFile("lt-restore", ".release"));  // the restore is held anew
  ASSERT_TRUE(od_->Restore(u"C:\\Prog\\Quarantine\\" + text::FromUtf8(aqi), false, true));
  ASSERT_TRUE(WaitFor([] { return tovscan::IsHeld("lt-restore"); }));

  StopService();
  ExpectStopLinesInOrder();
  EXPECT_FALSE(engine_.expired());

  tovscan::ReleaseHold("lt-restore");
  ASSERT_TRUE(WaitFor([&] { return engine_.expired(); }));
  EXPECT_TRUE(WaitFor([&] {
    const auto r = LastLogResults();
    return r.count("rs.com") && r.at("rs.com") == TREAT_RESTORE;
  }));
  EXPECT_TRUE(WaitFor([&] { return JournalEmpty(); }));
  EXPECT_TRUE(fs::exists(HostC("Data/rs/rs.com")));
}

}  // namespace
