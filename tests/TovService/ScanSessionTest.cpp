// The scan session's state machine, driven directly, and the walk's rules over the
// pipe: file targets by scan kind, links, deep paths and excluded folders.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "HookEngine.h"
#include "OndemandClient.h"
#include "RtFixture.h"
#include "common/RegSettings.h"
#include "host/ServiceGlobals.h"
#include "ondemand/OndemandScanServer.h"
#include "ondemand/ScanMgr.h"
#include "ondemand/ScanParamFile.h"
#include "platform/clock/Clock.h"
#include "platform/machine/Machine.h"
#include "support/ShellLinkBuilder.h"

namespace {

namespace fs = std::filesystem;

class StateProbe : public CScanMgr {
 public:
  using CScanMgr::SetState;
};

TEST(ScanSessionStateTest, EachRequestByState) {
  struct Case {
    int state;
    int startResult;  // an unbound session: busy states answer 1, the others are refused
    int afterPause, afterResume, afterCancel;
  } cases[] = {
      {0, 16, 0, 0, 0}, {1, 1, 2, 1, 3}, {2, 1, 2, 1, 3}, {3, 1, 3, 3, 3}, {5, 1, 5, 5, 5}, {6, 16, 6, 6, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    auto s = std::make_shared<StateProbe>();
    s->SetState(c.state);
    ScanStartRequest req;
    req.paramPath = ScanParamFile::DefaultPath();
    EXPECT_EQ(s->ScanStart(req), c.startResult);
    EXPECT_EQ(s->GetState(), c.state);
    // Busy comes before the look at the parameter file's path.
    ScanStartRequest foreign;
    foreign.paramPath = u"C:\\Data\\ScanParam.dat";
    EXPECT_EQ(s->ScanStart(foreign), c.startResult);
    s->Pause();
    EXPECT_EQ(s->GetState(), c.afterPause);
    s->SetState(c.state);
    s->Resume();
    EXPECT_EQ(s->GetState(), c.afterResume);
    s->SetState(c.state);
    s->Cancel();
    EXPECT_EQ(s->GetState(), c.afterCancel);
  }
}

TEST(ScanSessionStateTest, ResetReleasesAPausedWalk) {
  auto s = std::make_shared<StateProbe>();
  s->SetState(SCAN_STATE_SCANNING);
  s->Pause();
  s->Reset();
  EXPECT_EQ(s->WaitIfPaused(), SCAN_STATE_IDLE);  // returns at once
}

TEST(ScanSessionStateTest, DetectCategoryBits) {
  const std::pair<int, int> rows[] = {{0, 0}, {9, 0}, {1, 11}, {2, 2}, {3, 1}, {4, 6}, {5, 7}, {6, 8},
                                      {7, 9}, {8, 10}, {25, 13}, {29, 17}, {10, -1}, {30, -1}};
  for (const auto& [category, bit] : rows) EXPECT_EQ(DetectCategoryBit(category), bit) << category;
}

class ScanWalkTest : public rttest::RtFixture {
 protected:
  void SetUp() override {
    RtFixture::SetUp();
    server_ = std::make_unique<COndemandScanServer>();
    ASSERT_TRUE(server_->Initialize());
  }
  void TearDown() override {
    if (server_) server_->Uninitialize();
    server_.reset();
    RtFixture::TearDown();
  }
  // Writes the parameter file and asks the client's session to scan it.
  static bool StartScan(tovagent::OndemandClient& c, int mode, std::vector<ScanTarget> targets) {
    ScanParamFile p;
    p.mode = mode;
    p.targets = std::move(targets);
    return p.Save(ScanParamFile::DefaultPath()) && c.StartScan(ScanParamFile::DefaultPath());
  }
  // Runs one scan to its end; the detections' paths and the end message's count.
  std::pair<std::vector<CString>, int> Scan(int mode, std::vector<ScanTarget> targets) {
    tovagent::OndemandClient c;
    EXPECT_TRUE(c.Open());
    EXPECT_TRUE(WaitFor([&] { return server_->SessionCount() == 1; }));
    EXPECT_TRUE(StartScan(c, mode, std::move(targets)));
    EXPECT_TRUE(c.WaitEnd(60000));
    std::vector<CString> paths;
    for (const auto& d : c.Detections()) paths.push_back(d.path);
    const int count = c.ScanInfos().empty() ? -1 : c.ScanInfos().back().count;
    c.Disconnect();
    EXPECT_TRUE(WaitFor([&] { return server_->SessionCount() == 0; }));
    return {paths, count};
  }
  std::unique_ptr<COndemandScanServer> server_;
};

TEST_F(ScanWalkTest, WalkRules) {
  Put("Data/w/one.com", Eicar());
  Put("Outside/two.com", Eicar());
  fs::create_directory_symlink(HostC("Outside"), HostC("Data/w/link"));
  std::string deep = "Data/w/deep";
  while (deep.size() < 280) deep += "/abcdefghijklmnopqrstuvwxyz";
  Put(deep + "/three.com", Eicar());
  struct Case {
    const char* name;
    int mode;
    ScanTarget target;
    size_t detections;
    int count;
  } cases[] = {
      {"detail: a folder, its link not entered, the deep file counted only", 2, {true, false, u"C:\\Data\\w"}, 1, 2},
      {"detail: trailing backslash, same walk", 2, {true, false, u"C:\\Data\\w\\"}, 1, 2},
      {"detail: not recursive", 2, {false, false, u"C:\\Data\\w"}, 1, 1},
      {"detail: a file target is walked as a folder", 2, {false, true, u"C:\\Data\\w\\one.com"}, 0, 0},
      {"right-click: a file target is scanned", 4, {false, true, u"C:\\Data\\w\\one.com"}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [paths, count] = Scan(c.mode, {c.target});
    EXPECT_EQ(paths.size(), c.detections);
    EXPECT_EQ(count, c.count);
  }
  // The session goes from the list before its stop has joined the scan thread.
  EXPECT_TRUE(WaitFor([] { return g_nScanningCount.load() == 0; }));
}

TEST_F(ScanWalkTest, RightClickLeavesLastScanStatus) {
  Put("Data/r/a.txt", "x");
  ASSERT_TRUE(CRegSettings::SetLastScanStatus(7));
  Scan(4, {{false, true, u"C:\\Data\\r\\a.txt"}});
  EXPECT_EQ(CRegSettings::GetLastScanStatus(), 7u);
  EXPECT_FALSE(CRegSettings::GetLastScanDate().empty());
}

TEST_F(ScanWalkTest, DisconnectMidScanEndsTheSession) {
  for (int i = 0; i < 3000; ++i) Put("Data/big/f" + std::to_string(i) + ".txt", "x");
  tovagent::OndemandClient c;
  ASSERT_TRUE(c.Open());
  ASSERT_TRUE(WaitFor([&] { return server_->SessionCount() == 1; }));
  ASSERT_TRUE(StartScan(c, 2, {{true, false, u"C:\\Data\\big"}}));
  ASSERT_TRUE(c.WaitFor([](const auto& all) { return !all.empty(); }, 60000));
  c.Disconnect();
  ASSERT_TRUE(WaitFor([&] { return server_->SessionCount() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return g_nScanningCount.load() == 0; }));
}

TEST_F(ScanWalkTest, PauseThenCancel) {
  for (int i = 0; i < 4000; ++i) Put("Data/big/f" + std::to_string(i) + ".txt", "x");
  tovagent::OndemandClient c;
  ASSERT_TRUE(c.Open());
  ASSERT_TRUE(WaitFor([&] { return server_->SessionCount() == 1; }));
  auto paused = [&](size_t n) {
    return c.WaitFor(
        [&](const auto& all) {
          size_t k = 0;
          for (const auto& b : all) {
            ondemand_msg::ScanInfo i;
            k += ondemand_msg::ScanInfo::Decode(b.data(), b.size(), i) && i.status == SCAN_INFO_PAUSED;
          }
          return k >= n;
        },
        10000);
  };
  auto pausedCount = [&] {
    size_t k = 0;
    for (const auto& i : c.ScanInfos()) k += i.status == SCAN_INFO_PAUSED;
    return k;
  };
  // The pause is handled right after the start, long before 4,000 files are walked.
  ASSERT_TRUE(StartScan(c, 2, {{true, false, u"C:\\Data\\big"}}));
  ASSERT_TRUE(c.ChangeStatus(0));
  ASSERT_TRUE(paused(1));
  EXPECT_EQ(pausedCount(), 1u);  // one per wait
  // Cancelling the paused walk ends it at its next entry.
  ASSERT_TRUE(c.ChangeStatus(1));
  ASSERT_TRUE(c.WaitEnd(60000));
  const auto infos = c.ScanInfos();
  EXPECT_EQ(infos.back().status, SCAN_INFO_CANCELLED);
  EXPECT_LT(infos.back().count, 4000);
  EXPECT_EQ(pausedCount(), 1u);
  EXPECT_EQ(c.StartResults(), std::vector<int32_t>{0});
  EXPECT_EQ(CRegSettings::GetLastScanStatus(), 2u);
  c.Disconnect();
}

TEST_F(ScanWalkTest, TwoAgentsHaveIndependentSessions) {
  Put("Data/t/a.com", Eicar());
  tovagent::OndemandClient a, b;
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());
  ASSERT_TRUE(WaitFor([&] { return server_->SessionCount() == 2; }));
  ASSERT_TRUE(StartScan(a, 2, {{true, false, u"C:\\Data\\t"}}));
  ASSERT_TRUE(a.WaitEnd(60000));
  EXPECT_EQ(a.Detections().size(), 1u);
  EXPECT_TRUE(b.Detections().empty());
  // a awaits treatment; b still starts.
  ASSERT_TRUE(StartScan(b, 2, {{true, false, u"C:\\Data\\t"}}));
  ASSERT_TRUE(b.WaitEnd(60000));
  EXPECT_EQ(b.StartResults(), std::vector<int32_t>{0});
  a.Disconnect();
  ASSERT_TRUE(WaitFor([&] { return server_->SessionCount() == 1; }));
  b.Disconnect();
}

// A shortcut is scanned as its target: one whose target is missing scans nothing
// and is counted.
TEST_F(ScanWalkTest, ShortcutsAreScannedAsTheirTargets) {
  Put("Apps/bad.exe", Eicar());
  const auto toBad = testsupport::MakeShellLink("C:\\Apps\\bad.exe");
  const auto toMissing = testsupport::MakeShellLink("C:\\Apps\\missing.exe");
  Put("Data/s/bad.lnk", std::string(toBad.begin(), toBad.end()));
  Put("Data/s/missing.lnk", std::string(toMissing.begin(), toMissing.end()));
  struct Case {
    const char* name;
    CString link;
    size_t detections;
  } cases[] = {
      {"a target that exists", u"C:\\Data\\s\\bad.lnk", 1},
      {"a target that is missing", u"C:\\Data\\s\\missing.lnk", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [paths, count] = Scan(4, {{false, true, c.link}});
    ASSERT_EQ(paths.size(), c.detections);
    if (c.detections) {
      EXPECT_EQ(paths[0], u"C:\\Apps\\bad.exe");
    }
    EXPECT_EQ(count, 1);
  }
  EXPECT_EQ(Scan(2, {{false, false, u"C:\\Data\\s"}}).second, 2);
}

// A wall clock that holds the thread starting a scan once its parameter file has
// been read (and deleted), until the test lets it go.
class StartGateClock : public clk::Clock {
 public:
  explicit StartGateClock(std::string paramFile) : param_(std::move(paramFile)) {}
  int64_t Now() override {
    std::unique_lock<std::mutex> g(m_);
    if (std::this_thread::get_id() == starter_ && !released_ && !fs::exists(param_)) {
      held_ = true;
      cv_.notify_all();
      cv_.wait_for(g, std::chrono::seconds(20), [&] { return released_; });
    }
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  uint64_t TickMs() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  void SetStarter(std::thread::id id) {
    std::lock_guard<std::mutex> g(m_);
    starter_ = id;
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(20), [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::string param_;
  std::mutex m_;
  std::condition_variable cv_;
  std::thread::id starter_;
  bool held_ = false, released_ = false;
};

class OndemandScanStopTest : public rttest::RtFixture {};

// A stop that comes while a start is past its checks ends the start: no scan
// thread begins after the stop has released the scanner.
TEST_F(OndemandScanStopTest, StopDuringAStartLeavesNoScanRunning) {
  Put("Data/a/one.com", Eicar());
  ScanParamFile p;
  p.mode = 2;
  p.targets = {{true, false, u"C:\\Data\\a"}};
  ASSERT_TRUE(p.Save(ScanParamFile::DefaultPath()));
  auto session = std::make_shared<CScanMgr>();
  ASSERT_TRUE(session->Bind(-1, nullptr));
  auto clock = std::make_shared<StartGateClock>(HostC("Prog/ScanParam.dat"));
  clk::Set(clock);
  int result = -1;
  std::thread starter([&] {
    clock->SetStarter(std::this_thread::get_id());
    ScanStartRequest req;
    req.paramPath = ScanParamFile::DefaultPath();
    req.serviceRun = true;
    result = session->ScanStart(req);
  });
  const bool held = clock->WaitHeld();
  // The stop comes from another connection's thread; the start goes on once the
  // stop has cancelled the session.
  std::thread stopper([&] { session->Stop(); });
  const bool cancelled = WaitFor([&] { return session->GetState() == SCAN_STATE_CANCELLED; });
  clock->Release();
  starter.join();
  stopper.join();
  clk::Set(nullptr);
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(held);
  EXPECT_EQ(result, SCAN_START_REFUSED);
  EXPECT_TRUE(session->WaitScanThread(0));
  EXPECT_FALSE(Logged("** Scan Start (Thread) "));
  EXPECT_EQ(g_nScanningCount.load(), 0);
}

// A mount the platform settings gain while the server runs is walked by the next scan.
TEST_F(ScanWalkTest, MountAddedWhileRunningIsScanned) {
  Put("Data/a/one.com", Eicar());
  EXPECT_EQ(Scan(2, {{true, false, u"C:\\Data\\a"}}).second, 1);
  const std::string drive = root_ + "/drive-d";
  fs::create_directories(drive + "/in");
  std::ofstream(drive + "/in/two.com") << Eicar();
  EXPECT_EQ(Scan(2, {{true, false, u"D:\\in"}}).second, 0);
  ASSERT_TRUE(machine::SetSetting("mount.D:\\", drive));
  const auto [paths, count] = Scan(2, {{true, false, u"D:\\in"}});
  EXPECT_EQ(count, 1);
  EXPECT_EQ(paths, std::vector<CString>{u"D:\\in\\two.com"});
}

// The walk with the engine's scanner behind a hook that changes the tree as the first
// file is scanned, between the folder's listing and the open of its other files.
class ScanWalkRaceTest : public ScanWalkTest {
 protected:
  void SetUp() override {
    ScanWalkTest::SetUp();
    real_ = g_pVtEngine.Get();
    hook_ = std::make_unique<testhook::HookEngine>(real_.get());
    g_pVtEngine.Set(VtEngineRef(hook_.get(), [](CVtEngine*) {}));
  }
  void TearDown() override {
    // The sessions end before the engine they scan with is put back.
    if (server_) server_->Uninitialize();
    server_.reset();
    g_pVtEngine.Set(std::move(real_));
    hook_.reset();
    ScanWalkTest::TearDown();
  }
  // Runs change once, when the scanner is first handed a file.
  void OnFirstFile(std::function<void()> change) {
    hook_->setUp = [change](testhook::HookScanner& s) {
      auto done = std::make_shared<bool>(false);
      s.onScanFile = [change, done](const CString&) {
        if (!*done) change();
        *done = true;
      };
    };
  }
  std::vector<CString> FilesScanned() {
    std::vector<CString> files;
    for (const CString& c : hook_->scanner->Calls())
      if (c.rfind(u"file ", 0) == 0) files.push_back(c.substr(5));
    return files;
  }
  VtEngineRef real_;
  std::unique_ptr<testhook::HookEngine> hook_;
};

TEST_F(ScanWalkRaceTest, FolderRenamedOrDeletedMidScanAndRecreatedInOtherCase) {
  const std::vector<CString> scanned{u"C:\\Data\\m\\Sub\\a.txt", u"C:\\Data\\m\\SUB\\b.com"};
  for (const bool keepOld : {true, false}) {
    SCOPED_TRACE(keepOld ? "renamed aside" : "deleted");
    fs::remove_all(HostC("Data/m"));
    Put("Data/m/Sub/a.txt", "x");  // the first file: the tree changes as it is scanned
    Put("Data/m/Sub/b.com", Eicar());
    Put("Data/m/Sub/c.com", Eicar());
    OnFirstFile([&] {
      if (keepOld) fs::rename(HostC("Data/m/Sub"), HostC("Data/m/Old"));
      else fs::remove_all(HostC("Data/m/Sub"));
      Put("Data/m/SUB/b.com", Eicar());  // the new folder has b.com only
    });
    const auto [paths, count] = Scan(2, {{true, false, u"C:\\Data\\m"}});
    // The scan thread goes on a little after its end message; the next scan's scanner
    // replaces the hook's one only once it has left.
    ASSERT_TRUE(WaitFor([] { return g_nScanningCount.load() == 0; }));
    EXPECT_EQ(count, 3);
    // b.com is the new folder's, found by its path as it is now; c.com is gone. Nothing
    // of the old folder is scanned after the change, under its old name or its new one.
    EXPECT_EQ(FilesScanned(), scanned);
    EXPECT_EQ(paths, std::vector<CString>{scanned[1]});
  }
}

TEST_F(ScanWalkRaceTest, FileReplacedByALinkAfterTheListingIsNotFollowed) {
  Put("Outside/secret.com", Eicar());
  Put("Data/k/a.com", Eicar());
  Put("Data/k/b.com", "harmless");
  OnFirstFile([&] {
    fs::remove(HostC("Data/k/b.com"));
    fs::create_symlink(HostC("Outside/secret.com"), HostC("Data/k/b.com"));
  });
  const auto [paths, count] = Scan(2, {{true, false, u"C:\\Data\\k"}});
  EXPECT_EQ(count, 2);
  EXPECT_EQ(FilesScanned(), std::vector<CString>{u"C:\\Data\\k\\a.com"});
  EXPECT_EQ(paths, std::vector<CString>{u"C:\\Data\\k\\a.com"});
}

}  // namespace
