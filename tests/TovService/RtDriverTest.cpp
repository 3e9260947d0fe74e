// The minifilter watcher against the driver simulator in this process: scan
// messages with real descriptors, replies, the settings block and the controls.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "FltSim.h"
#include "RtFixture.h"
#include "platform/process/Process.h"
#include "protection/ExclusionListFile.h"
#include "realtime/OnAccessDriver.h"
#include "realtime/OptionChangeMgr.h"

namespace {

using rttest::RtFixture;
namespace fs = std::filesystem;

class RtDriverTest : public RtFixture {
 protected:
  void SetUp() override {
    RtFixture::SetUp();
    ASSERT_TRUE(CRegSettings::SetDword(u"ClientOperation", 1));  // detections stay in the service
    ASSERT_TRUE(sim_.Start());
  }
  void TearDown() override {
    StopLoop();
    sim_.Stop();
    RtFixture::TearDown();
  }
  // The service loop's part: Run again and again until told to end.
  void StartLoop() {
    loop_ = std::thread([this] {
      while (!endLoop_) {
        mgr_->Run();
        ++runs_;
        for (int i = 0; i < 4 && !endLoop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      finished_ = true;
    });
  }
  void StopLoop() {
    if (!loop_.joinable()) return;
    endLoop_ = true;
    // The loop may be between two runs: the pending request ends the next one at once.
    while (!loopDone()) {
      mgr_->TerminateWatch();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    loop_.join();
  }
  bool loopDone() { return finished_.load(); }
  void Started() {
    ASSERT_TRUE(sim_.WaitConnected(60000));
    ASSERT_TRUE(sim_.WaitControl(IOCTL_SET_SETTINGS, 60000));
  }
  int Verdict(const CString& path, uint32_t type = FLT_SCAN_OPEN) {
    vtfltsim::ScanOutcome out;
    if (!sim_.Scan(path, type, 321, 10000, out)) return -100;
    return out.verdict;
  }
  int CountLogged(const std::string& line) {
    int n = 0;
    for (const auto& l : LogLines())
      if (l == line) ++n;
    return n;
  }

  vtfltsim::FltSim sim_;
  std::thread loop_;
  std::atomic<bool> endLoop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<int> runs_{0};
};

TEST_F(RtDriverTest, VerdictsReachTheDriver) {
  Put("Data/clean.exe", std::string(4096, 'a'));
  Put("Data/eicar.com", Eicar());
  StartLoop();
  Started();
  EXPECT_EQ(Verdict(u"C:\\Data\\clean.exe"), 0);
  EXPECT_EQ(Verdict(u"C:\\Data\\eicar.com"), 1);
  EXPECT_EQ(Verdict(u"C:\\Data\\eicar.com", FLT_SCAN_WRITE), 1);
  // Another type passes unscanned; the path never reaches the scan decision.
  EXPECT_EQ(Verdict(u"C:\\Data\\eicar.com", 5), 0);
  const auto lines = LogLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("[Mal]     : 0321, (tm=", 0) == 0 && l.find("[rt=0], EICAR-Test-File") != std::string::npos;
  }));
}

// Openers waiting at once share the port both ways: the workers take each message
// once, and each opener gets the verdict of its own file, whoever reads the reply.
TEST_F(RtDriverTest, OpenersAtOnceEachGetTheirOwnVerdict) {
  Put("Data/clean.exe", std::string(4096, 'a'));
  Put("Data/eicar.com", Eicar());
  StartLoop();
  Started();
  constexpr int kOpeners = 4, kEach = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> openers;
  for (int o = 0; o < kOpeners; ++o)
    openers.emplace_back([&, o] {
      for (int i = 0; i < kEach; ++i) {
        const bool malware = (i + o) % 2 == 0;
        vtfltsim::ScanOutcome out;
        const bool replied =
            sim_.Scan(malware ? u"C:\\Data\\eicar.com" : u"C:\\Data\\clean.exe", FLT_SCAN_OPEN, 400 + o, 10000, out);
        if (!replied || out.verdict != (malware ? 1 : 0)) ++wrong;
      }
    });
  for (auto& t : openers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(RtDriverTest, EveryPassedDescriptorIsClosed) {
  Put("Data/clean.exe", "x");
  StartLoop();
  Started();
  // The service's copies of the driver's descriptors: those of this process that
  // refer to the scanned file (the simulator closes its own after sending).
  const std::string target = fs::canonical(HostC("Data/clean.exe")).string();
  auto openOnFile = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec).string() == target) ++n;
    }
    return n;
  };
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Verdict(u"C:\\Data\\clean.exe", i % 2 ? 5 : 1), 0);
  // The worker closes after its reply: wait for the last close.
  EXPECT_TRUE(WaitFor([&] { return openOnFile() == 0; }));
}

// A request that came without a file handle never has the service's standard input
// scanned in its place: the system process passes, any other gets the scan's error.
TEST_F(RtDriverTest, RequestWithoutHandleNeverReadsStandardInput) {
  Put("Data/stdin.com", Eicar());
  const int file = ::open(HostC("Data/stdin.com").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  struct StdinBack {
    int saved = ::dup(0);
    ~StdinBack() {
      ::dup2(saved, 0);
      ::close(saved);
    }
  } back;
  ASSERT_EQ(::dup2(file, 0), 0);
  ::close(file);
  StartLoop();
  Started();
  for (const auto& [pid, verdict] : {std::pair<uint32_t, int32_t>{4, 0}, {321, -1}}) {
    SCOPED_TRACE(pid);
    const uint64_t id = sim_.Send(vtfltsim::FltSim::MessageFor(u"C:\\Data\\stdin.com", FLT_SCAN_OPEN, pid));
    ASSERT_NE(id, 0u);
    FilterScanReply reply;
    ASSERT_TRUE(sim_.WaitReply(id, 10000, reply));
    EXPECT_EQ(reply.verdict, verdict);
  }
}

TEST_F(RtDriverTest, ShadowCopyNoticeGetsNoReplyAndBadPacketsAreDropped) {
  Put("Data/clean.exe", "x");
  StartLoop();
  Started();
  FilterScanMessage notice;
  notice.type = FLT_SHADOW_COPY;
  notice.path = u"vssadmin delete shadows";
  const uint64_t id = sim_.Send(notice);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(sim_.SendRaw(std::vector<uint8_t>(100, 0xAB)));
  // The next scan is answered: neither the notice nor the junk stopped a worker.
  EXPECT_EQ(Verdict(u"C:\\Data\\clean.exe"), 0);
  FilterScanReply r;
  EXPECT_FALSE(sim_.WaitReply(id, 300, r));
  EXPECT_TRUE(Logged("Error!! : Filter message dropped (bad size) "));
}

TEST_F(RtDriverTest, SettingsBlockFollowsTheRegistryAndLists) {
  ExclusionListFile list;
  for (const char16_t* ext : {u"tmp", u"verylongx"}) {
    ExclusionEntry e;
    e.type = EXCLUDE_EXTENSION;
    e.SetValue(ext);
    list.AddEntry(e);
  }
  ASSERT_TRUE(list.Write(u"C:\\Prog\\TovUExclude.dat"));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectRansomware", 1));
  mgr_->AddExcludedPid(4242);  // an earlier watcher was told to exclude it
  StartLoop();
  Started();
  ASSERT_TRUE(sim_.WaitControl(IOCTL_START_RANSOM, 60000));
  DriverSettingsBlock b;
  ASSERT_TRUE(sim_.LastBlock(b));
  EXPECT_EQ(b.pids[0], proc::CurrentProcessId());
  EXPECT_EQ(b.pids[1], 4242u);
  EXPECT_EQ(b.pids[2], 0u);
  ASSERT_EQ(b.scanExtensions.size(), 30u);
  EXPECT_EQ(b.scanExtensions.front(), u"exe");
  EXPECT_EQ(b.scanExtensions.back(), u"jse");
  // An extension of 8 or more characters stays out of the block.
  EXPECT_EQ(b.excludeExtensions, std::vector<CString>{u"tmp"});
  EXPECT_EQ(b.timeOut, 20u);
  EXPECT_EQ(b.sizeLimit, 0x1000000u);
  EXPECT_FALSE(b.ransomExclusions.empty());
  const std::vector<uint32_t> controls = sim_.Controls();
  const std::vector<uint32_t> head(controls.begin(), controls.begin() + std::min<size_t>(6, controls.size()));
  EXPECT_EQ(head, (std::vector<uint32_t>{IOCTL_START_REALTIME, IOCTL_START_WATCH, IOCTL_SET_SETTINGS,
                                         IOCTL_CLEAR_HASH, IOCTL_START_WATCH, IOCTL_START_RANSOM}));
}

TEST_F(RtDriverTest, RealTimeOffInTheRegistryStopsTheDriverWatching) {
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectRansomware", 0));
  StartLoop();
  Started();
  ASSERT_TRUE(sim_.WaitControl(IOCTL_STOP_RANSOM, 60000));
  const std::vector<uint32_t> c = sim_.Controls();
  EXPECT_NE(std::find(c.begin(), c.end(), IOCTL_STOP_WATCH), c.end());
}

TEST_F(RtDriverTest, ProcessExclusionsSurviveAWatcherRestart) {
  COptionChangeMgr options;
  options.SetManagers(mgr_, nullptr);
  StartLoop();
  Started();
  options.ApplyOption(8, 5151);
  DriverSettingsBlock b;
  ASSERT_TRUE(sim_.LastBlock(b));
  EXPECT_EQ(b.pids[1], 5151u);
  const int blocks = sim_.BlockCount();
  options.ApplyOption(8, 5151);  // already excluded: nothing goes to the driver
  options.ApplyOption(9, 6262);  // never excluded: nothing either
  EXPECT_EQ(sim_.BlockCount(), blocks);

  // To the driver-less watcher and back: the new minifilter watcher starts with the pid.
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x3));
  options.ApplyOption(14, 0);
  ASSERT_TRUE(WaitFor([&] {
    bool app = false;
    mgr_->WithWatcher([&](COnAccessBase* w) { app = w && w->Type() == 2; });
    return app;
  }));
  sim_.ClearControls();
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x1));
  options.ApplyOption(14, 0);
  ASSERT_TRUE(sim_.WaitControl(IOCTL_SET_SETTINGS, 60000));
  ASSERT_TRUE(sim_.LastBlock(b));
  EXPECT_EQ(b.pids[1], 5151u);
  EXPECT_TRUE(Logged("** Real time mode chang (Driver -> APP) "));
  EXPECT_TRUE(Logged("** Real time mode chang (APP -> Driver) "));

  options.ApplyOption(9, 5151);
  ASSERT_TRUE(sim_.LastBlock(b));
  EXPECT_EQ(b.pids[1], 0u);
}

TEST_F(RtDriverTest, StopEndsEveryWorkerThroughItsWait) {
  StartLoop();
  Started();
  endLoop_ = true;
  mgr_->TerminateWatch();
  ASSERT_TRUE(WaitFor([&] { return finished_.load(); }));
  EXPECT_EQ(CountLogged("Error!! : CONTAINING_RECORD (258)"), 3);
  EXPECT_EQ(CountLogged("Scanner: Unknown error occured. Error = 0x80070102"), 3);
  EXPECT_TRUE(Logged("Scanner:  All done. Result = 0x80070102"));
}

TEST_F(RtDriverTest, LostPortEndsTheWatchAndTheNextRunConnectsAgain) {
  StartLoop();
  Started();
  const int before = runs_;
  sim_.DropPort();
  ASSERT_TRUE(WaitFor([&] { return runs_ > before; }));
  EXPECT_EQ(CountLogged("Scanner: Port is disconnected, probably due to scanner filter unloading."), 3);
  ASSERT_TRUE(sim_.WaitConnected(60000));
  Put("Data/eicar.com", Eicar());
  ASSERT_TRUE(WaitFor([&] { return Verdict(u"C:\\Data\\eicar.com") == 1; }));
}

TEST_F(RtDriverTest, MissingDriverFailsTheStartAndIsLogged) {
  sim_.Stop();
  StartLoop();
  ASSERT_TRUE(WaitFor([&] { return runs_ >= 2; }));
  EXPECT_TRUE(Logged("Error!! : COnAccessDriver::StartWatching : Drivaer CreateFile() "));
  EXPECT_TRUE(Logged("Error!! : m_pOnAccess->StartWatching() NG "));
}

class RtDriverVolumeTest : public RtFixture {};

TEST_F(RtDriverVolumeTest, VolumeNamesMapBackToTheirDriveAndAnUnknownOneToNothing) {
  std::u16string volume;
  ASSERT_TRUE(flt::QueryDosDevice(u"C:", volume));
  EXPECT_EQ(COnAccessDriver::GetDosDrive(volume), u"C:");
  EXPECT_EQ(COnAccessDriver::GetDosDrive(u"\\Device\\HarddiskVolume99"), u"");
  ASSERT_TRUE(machine::SetSetting("volume.c", "\\Device\\Mup\\share"));
  EXPECT_EQ(COnAccessDriver::GetDosDrive(u"\\Device\\Mup\\share"), u"C:");
}

TEST(DriverSettingsBlockTest, LimitsOfTheBlock) {
  DriverSettings s;
  for (int i = 0; i < 70; ++i) s.scanExtensions.push_back(u"e" + text::FromUtf8(std::to_string(i)));
  s.scanExtensions.insert(s.scanExtensions.begin(), u"eightchr");
  for (int i = 0; i < 51; ++i) s.ransomExclusions.push_back(u"c:\\r" + text::FromUtf8(std::to_string(i)));
  s.ransomExclusions[0] = CString(600, u'x');
  for (uint32_t p = 1; p <= 6; ++p) s.excludePids.push_back(p);
  for (uint32_t p = 10; p <= 13; ++p) s.trustedProcesses.push_back({p, u"t"});
  const std::vector<uint8_t> bytes = s.ToBlock().Encode();
  ASSERT_EQ(bytes.size(), 53416u);
  DriverSettingsBlock b;
  ASSERT_TRUE(DriverSettingsBlock::Decode(bytes.data(), bytes.size(), b));
  ASSERT_EQ(b.scanExtensions.size(), 64u);
  EXPECT_EQ(b.scanExtensions.front(), u"e0");  // the 8-character one is left out
  EXPECT_EQ(b.scanExtensions.back(), u"e63");  // the 65th short one too
  ASSERT_EQ(b.ransomExclusions.size(), 50u);
  EXPECT_EQ(b.ransomExclusions[0], CString(511, u'x'));
  EXPECT_EQ(b.ransomExclusions[49], u"c:\\r49");
  const uint32_t want[8] = {1, 2, 3, 4, 5, 6, 10, 11};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b.pids[i], want[i]);
  for (size_t i = 0; i < 128; ++i) ASSERT_EQ(bytes[i], 0);
}

}  // namespace
