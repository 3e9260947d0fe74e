// The option-change pipe: its messages, who may send them, and what each option
// kind changes in the real-time manager and its watcher.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "FltSim.h"
#include "RtFixture.h"
#include "common/PipeClient.h"
#include "common/SigDirLock.h"
#include "common/WireBytes.h"
#include "common/Registry.h"
#include "support/NobodyPeer.h"
#include "platform/system/Power.h"
#include "realtime/OptionChangeMgr.h"

namespace {

using rttest::RtFixture;
namespace fs = std::filesystem;

class OptionClient : public CPipeClient {
 public:
  int OnReceive(const PipeMessage& msg) override {
    std::lock_guard<std::mutex> g(lock);
    replies.emplace_back(msg.Data(), msg.Data() + msg.Size());
    cv.notify_all();
    return 0;
  }
  bool WaitReply(uint32_t ms) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return !replies.empty(); });
  }
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> replies;
};

std::vector<uint8_t> PolicyChange(int32_t kind, size_t size, uint32_t pid = 0) {
  std::vector<uint8_t> b(size, 0);
  wire::StoreI32(b.data(), 1);
  wire::StoreU32(b.data() + 4, static_cast<uint32_t>(size));
  wire::StoreI32(b.data() + 8, kind);
  if (size >= 16) wire::StoreU32(b.data() + 12, pid);
  return b;
}

class OptionChangeTest : public RtFixture {
 protected:
  void SetUp() override {
    RtFixture::SetUp();
    options_.SetManagers(mgr_, nullptr);
  }
  void TearDown() override {
    client_.Disconnect();
    options_.Uninitialize();
    EndWatch();
    g_nScanningCount = 0;
    RtFixture::TearDown();
  }
  // A driver-less watcher run by the manager, as the service loop runs it.
  void StartAppWatch() {
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x3));
    watch_ = std::thread([this] { mgr_->Run(); });
    ASSERT_TRUE(WaitFor([&] { return Watcher() != nullptr; }));
    // The manager starts the watching, then the watch sets it from the settings again:
    // an option applied before both would be undone by the second.
    ASSERT_TRUE(WaitFor([&] {
      const auto lines = LogLines();
      return std::count(lines.begin(), lines.end(), std::string("Start real time App ")) >= 2;
    }));
  }
  // The minifilter watcher run by the manager against the simulator, settled.
  void StartDriverWatch(vtfltsim::FltSim& sim) {
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x1));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectRansomware", 0));
    ASSERT_TRUE(sim.Start());
    watch_ = std::thread([this] { mgr_->Run(); });
    ASSERT_TRUE(sim.WaitConnected(60000));
    // The last of the watch's first settings.
    ASSERT_TRUE(sim.WaitControl(IOCTL_STOP_RANSOM, 60000));
    sim.ClearControls();
  }
  void EndWatch() {
    if (!watch_.joinable()) return;
    mgr_->TerminateWatch();
    watch_.join();
  }
  COnAccessBase* Watcher() {
    COnAccessBase* out = nullptr;
    mgr_->WithWatcher([&](COnAccessBase* w) { out = w; });
    return out;
  }
  void Connect() {
    ASSERT_TRUE(options_.Initialize());
    PipeClientConfig c;
    c.strPipeName = kOptionChangePipeName;
    ASSERT_TRUE(client_.Connect(c));
  }
  void SendAndSettle(const std::vector<uint8_t>& msg) {
    ASSERT_TRUE(client_.Send(msg.data()));
    // Messages of one connection are handled in order: the scan query's answer
    // comes after everything sent before it.
    client_.replies.clear();
    const std::vector<uint8_t> query = MakePipeMessage(DEF_PMID_UPDATE_OK_REQEST);
    ASSERT_TRUE(client_.Send(query.data()));
    ASSERT_TRUE(client_.WaitReply(60000));
  }

  COptionChangeMgr options_;
  OptionClient client_;
  std::thread watch_;
};

TEST_F(OptionChangeTest, OptionNames) {
  const std::pair<int, const char*> names[] = {
      {1, "OPT_SCAN_EXCLUDE"},        {2, "OPT_SCAN_LV"},           {4, "OPT_SCAN_CATEGORIE"},
      {5, "DEF_OPT_SCAN_FILE_SIZE"},  {6, "OPT_UNKNOWN_OPTION?" "?"},  {7, "OPT_REAL_TIME"},
      {8, "DEF_OPT_ADD_EXCLUDE_PID"}, {11, "DEF_OPT_UPDATE_SIGNATURE"}, {14, "DEF_OPT_CHANG_RT_MODE"},
      {15, "OPT_UNKNOWN_OPTION?" "?"},   {99, "OPT_UNKNOWN_OPTION?" "?"},
  };
  for (const auto& [kind, name] : names) EXPECT_EQ(text::ToUtf8(COptionChangeMgr::GetOptionName(kind)), name);
}

TEST_F(OptionChangeTest, ScanQueryAnswersFromTheScanCount) {
  Connect();
  for (int count : {0, 1}) {
    g_nScanningCount = count;
    client_.replies.clear();
    const std::vector<uint8_t> q = MakePipeMessage(DEF_PMID_UPDATE_OK_REQEST);
    ASSERT_TRUE(client_.Send(q.data()));
    ASSERT_TRUE(client_.WaitReply(60000));
    const auto& r = client_.replies[0];
    ASSERT_GE(r.size(), 12u);
    EXPECT_EQ(wire::LoadI32(r.data()), 3);
    EXPECT_EQ(wire::LoadU32(r.data() + 4), 12u);
    EXPECT_EQ(r[8], count == 0 ? 1 : 0);
  }
}

TEST_F(OptionChangeTest, ProcessKindsNeedTheirProcessId) {
  Connect();
  SendAndSettle(PolicyChange(8, 12));
  EXPECT_TRUE(mgr_->ExcludedPids().empty());
  EXPECT_TRUE(Logged("Error!! : Polisy Chang Msg without process id (DEF_OPT_ADD_EXCLUDE_PID)"));
  SendAndSettle(PolicyChange(8, 16, 777));
  EXPECT_EQ(mgr_->ExcludedPids(), std::vector<uint32_t>{777});
  EXPECT_TRUE(Logged("Add Exclude Process ID ID=00000309 "));
  SendAndSettle(PolicyChange(9, 16, 777));
  EXPECT_TRUE(mgr_->ExcludedPids().empty());
  EXPECT_TRUE(Logged("Delete Exclude Process ID ID=309 "));
}

TEST_F(OptionChangeTest, RealTimeOnOff) {
  StartAppWatch();
  struct Case {
    bool present;
    uint32_t type;
    uint32_t runMode;
    int stopped;
    bool notDiff;
  } cases[] = {
      {true, 0x3, 1, 1, false},         // run mode 1 turns watching off
      {false, 0, 0, 0, false},          // a missing value reads as every bit on
      {true, 0x3, 0, 0, true},          // already watching
  };
  for (const Case& c : cases) {
    if (c.present)
      ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", c.type));
    else
      CRegistry::DeleteValue(CRegSettings::kKeyPath, u"ConfigRealTimeType");
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRunModeType", c.runMode));
    options_.ApplyOption(7, 0);
    EXPECT_EQ(Watcher()->Stopped(), c.stopped) << c.type << " " << c.runMode;
  }
  EXPECT_TRUE(Logged("RT setting (not diff) "));
}

TEST_F(OptionChangeTest, ModeChangeToTheRunningModeDoesNothing) {
  StartAppWatch();
  options_.ApplyOption(14, 0);
  EXPECT_FALSE(Watcher()->StopFlag());
  EXPECT_FALSE(Logged("** Real time mode chang (APP -> Driver) "));
}

TEST_F(OptionChangeTest, RansomwareKindLogsAsUnknownAndTheDriverlessWatcherStaysWithout) {
  StartAppWatch();
  Connect();
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectRansomware", 1));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x1));  // bit 0x2 clear: ransomware watching wanted
  // Wanted, and the flag says stopped: the watcher is asked to start, which the
  // driver-less mode answers by staying stopped (it has no ransomware watching).
  SendAndSettle(PolicyChange(15, 12));
  EXPECT_TRUE(Logged("** Recv Msg : Polisy Chang Msg (OPT_UNKNOWN_OPTION?" "?)"));
  EXPECT_EQ(Watcher()->RansomStopped(), 1);
  EXPECT_FALSE(Logged("RT Ransomware setting (not diff) "));
  // Not wanted, and already stopped: nothing to change.
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectRansomware", 0));
  options_.ApplyOption(15, 0);
  EXPECT_EQ(Watcher()->RansomStopped(), 1);
  EXPECT_TRUE(Logged("RT Ransomware setting (not diff) "));
}

TEST_F(OptionChangeTest, WholePolicyWithoutFirewallManagerAppliesTheRest) {
  StartAppWatch();
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRunModeType", 1));
  options_.ApplyOption(10, 0);
  EXPECT_TRUE(Logged("Renew Update Policy (update run) "));
  EXPECT_EQ(Watcher()->Stopped(), 1);
}

TEST_F(OptionChangeTest, OptionMessagesWithoutManagerAreIgnoredButQueriesServed) {
  options_.SetManagers(nullptr, nullptr);
  Connect();
  SendAndSettle(PolicyChange(8, 16, 5));
  EXPECT_TRUE(mgr_->ExcludedPids().empty());
  EXPECT_FALSE(Logged("** Recv Msg : Polisy Chang Msg (DEF_OPT_ADD_EXCLUDE_PID)"));
}

// The driver's ransomware exclusions may be reloaded at any local client's word; the
// messages only the update service sends still need a privileged one.
TEST_F(OptionChangeTest, RansomwareExclusionReloadFromAnyClientOptionsFromPrivilegedOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  vtfltsim::FltSim sim;
  ASSERT_TRUE(sim.Start());
  Connect();
  testsupport::OpenWayFor(HostC(""));
  const std::vector<uint8_t> reload = MakePipeMessage(DEF_PMID_RANSOMWARE_EXCLUDE);
  ASSERT_EQ(reload.size(), 8u);
  // From an unprivileged account: the reload, then an option that must be refused.
  ASSERT_EQ(testsupport::SendAsNobody(kOptionChangePipeName, {reload, PolicyChange(8, 16, 555)}), 0);
  ASSERT_TRUE(sim.WaitControl(IOCTL_RELOAD_RANSOM_EXCLUDE, 60000));
  EXPECT_TRUE(Logged("** Rcv Msg : DEF_PMID_RANSOMWARE_EXCLUDE "));
  ASSERT_TRUE(WaitFor([&] {
    const auto lines = LogLines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("Error!! : Option change message from an unprivileged client", 0) == 0;
    });
  }));
  EXPECT_TRUE(mgr_->ExcludedPids().empty());
  // The same two from the update service's account.
  sim.ClearControls();
  ASSERT_TRUE(client_.Send(reload.data()));
  SendAndSettle(PolicyChange(8, 16, 555));
  ASSERT_TRUE(sim.WaitControl(IOCTL_RELOAD_RANSOM_EXCLUDE, 10000));
  EXPECT_EQ(sim.Controls(), std::vector<uint32_t>{IOCTL_RELOAD_RANSOM_EXCLUDE});
  EXPECT_EQ(mgr_->ExcludedPids(), std::vector<uint32_t>{555});
  sim.Stop();
}

// A flood of reload requests becomes a few driver controls, and a request that
// comes after a control is always followed by one of its own.
TEST_F(OptionChangeTest, RansomwareExclusionReloadsAreMergedAndTheLastIsApplied) {
  vtfltsim::FltSim sim;
  ASSERT_TRUE(sim.Start());
  Connect();
  const std::vector<uint8_t> reload = MakePipeMessage(DEF_PMID_RANSOMWARE_EXCLUDE);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(client_.Send(reload.data()));
  SendAndSettle(PolicyChange(8, 16, 555));  // every reload request has been handled
  ASSERT_TRUE(sim.WaitControl(IOCTL_RELOAD_RANSOM_EXCLUDE, 10000));
  ASSERT_TRUE(WaitFor([&] { return options_.RansomReloadsIdleForTests(); }));
  const int controls = options_.RansomReloadsSentForTests();
  EXPECT_GE(controls, 1);
  EXPECT_LE(controls, 3);  // one at once, then one per spacing for what came meanwhile
  EXPECT_EQ(static_cast<int>(sim.Controls().size()), controls);
  sim.ClearControls();
  ASSERT_TRUE(client_.Send(reload.data()));
  ASSERT_TRUE(sim.WaitControl(IOCTL_RELOAD_RANSOM_EXCLUDE, 10000));
  ASSERT_TRUE(WaitFor([&] { return options_.RansomReloadsIdleForTests(); }));
  EXPECT_EQ(sim.Controls(), std::vector<uint32_t>{IOCTL_RELOAD_RANSOM_EXCLUDE});
  sim.Stop();
}

// Kind 1 while the minifilter watcher runs: the new rules are loaded and their
// extensions go to the driver with a cache clear.
TEST_F(OptionChangeTest, ExclusionsReachTheRunningDriverWithACacheClear) {
  vtfltsim::FltSim sim;
  StartDriverWatch(sim);
  ASSERT_TRUE(WriteUserExclusion(EXCLUDE_EXTENSION, u"tmp"));
  options_.ApplyOption(1, 0);
  EXPECT_EQ(sim.Controls(), (std::vector<uint32_t>{IOCTL_SET_SETTINGS, IOCTL_CLEAR_HASH}));
  DriverSettingsBlock b;
  ASSERT_TRUE(sim.LastBlock(b));
  EXPECT_EQ(b.excludeExtensions, std::vector<CString>{u"tmp"});
  EXPECT_EQ(mgr_->Exclusions()->Extensions(), std::vector<CString>{u".tmp"});
  EndWatch();
  sim.Stop();
}

// Kind 4: a new category value is stored and the driver resends its settings with a
// cache clear; the same value again changes nothing.
TEST_F(OptionChangeTest, CategoriesSentTwiceResendOnce) {
  vtfltsim::FltSim sim;
  StartDriverWatch(sim);
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectCategory", 0x3));
  options_.ApplyOption(4, 0);
  EXPECT_EQ(mgr_->DetectCategory(), 0x3u);
  EXPECT_EQ(sim.Controls(), (std::vector<uint32_t>{IOCTL_SET_SETTINGS, IOCTL_CLEAR_HASH}));
  sim.ClearControls();
  options_.ApplyOption(4, 0);
  EXPECT_TRUE(sim.Controls().empty());
  EndWatch();
  sim.Stop();
}

// Without a watcher kind 4 leaves the stored value as it was.
TEST_F(OptionChangeTest, CategoriesWithoutWatcherKeepTheStoredValue) {
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectCategory", 0x3));
  options_.ApplyOption(4, 0);
  EXPECT_EQ(mgr_->DetectCategory(), 0xFFFFFFFFu);
}

TEST_F(OptionChangeTest, ContextMenuAndShutdownKinds) {
  Connect();
  const CString keys[] = {u"*\\shellex\\ContextMenuHandlers\\TovCtx", u"Folder\\shellex\\ContextMenuHandlers\\TovCtx"};
  auto registered = [&] {
    int n = 0;
    for (const CString& k : keys) {
      CRegistry r;
      n += r.Open(win::HKEY_CLASSES_ROOT, k, win::KEY_READ);
    }
    return n;
  };
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigScanRMouse", 1));
  SendAndSettle(PolicyChange(12, 12));
  EXPECT_EQ(registered(), 2);
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigScanRMouse", 0));
  SendAndSettle(PolicyChange(12, 12));
  EXPECT_EQ(registered(), 0);
  EXPECT_TRUE(power::RecordedRequests().empty());
  SendAndSettle(PolicyChange(13, 12));
  EXPECT_EQ(power::RecordedRequests(), std::vector<std::u16string>{u"C:\\Windows\\system32\\shutdown.exe -f -s -t 0"});
  EXPECT_TRUE(Logged("** Recv Msg : Polisy Chang Msg (DEF_OPT_PC_SHUTDOWN)"));
}

TEST_F(OptionChangeTest, SignatureReloadSwitchesSlots) {
  struct Case {
    const char* what;
    bool broken;
    bool locked;
    DWORD slotAfter;
    bool sig0Kept;
    bool sig1Kept;
  } cases[] = {
      {"new signatures load", false, false, 1, false, true},
      {"broken new signatures", true, false, 0, true, false},
      {"slot still being filled", false, true, 0, true, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(CRegistry::SetDwordValue(CRegSettings::kKeyPath, u"BdDirNo", 0));
    Put("Prog/BD/Sig0/TovScan.sig", tovscan::FormatSigFile(tovscan::StandardSignatures()));
    std::string data = tovscan::FormatSigFile(tovscan::StandardSignatures());
    if (c.broken) data[data.size() / 2] ^= 0x01;
    Put("Prog/BD/Sig1/TovScan.sig", data);
    VtEngineOption opt;
    opt.bdEngineOn = 1;
    opt.bdSigDir = u"C:\\Prog\\BD\\Sig0\\";
    ASSERT_TRUE(CurrentVtEngine()->Initialize(&opt));
    SigDirLock filling;
    if (c.locked) {
      ASSERT_TRUE(filling.TryAcquire(u"C:\\Prog\\BD\\Sig1"));
    }
    EXPECT_TRUE(mgr_->OptionChange(11, 0)) << c.what;
    filling.Release();
    const DWORD slot = CRegistry::GetDwordValue(win::HKEY_LOCAL_MACHINE, CRegSettings::kKeyPath, u"BdDirNo", 9);
    EXPECT_EQ(slot, c.slotAfter) << c.what;
    EXPECT_EQ(fs::exists(HostC("Prog/BD/Sig0/TovScan.sig")), c.sig0Kept) << c.what;
    EXPECT_EQ(fs::exists(HostC("Prog/BD/Sig1/TovScan.sig")), c.sig1Kept) << c.what;
  }
  EXPECT_TRUE(Logged("** VT Engine Update OK (C:\\Prog\\BD\\Sig1\\) "));
  EXPECT_FALSE(mgr_->OptionChange(3, 0));
  EXPECT_TRUE(mgr_->OptionChange(1, 0));  // no watcher: nothing to do, still handled
}

}  // namespace
