// The driver-less watcher: change batches into the queue, the scan thread's stamps
// and retries, and a stop at any moment.
#include <future>
#include <map>
#include <mutex>

#include "RtFixture.h"
#include "common/SysUtil.h"
#include "platform/fs/FileSystem.h"
#include "realtime/OnAccessApp.h"

namespace {

using rttest::RtFixture;

std::vector<uint8_t> Batch(const std::vector<wfs::FileNotifyRecord>& records) {
  std::vector<uint8_t> out;
  EXPECT_EQ(wfs::EncodeFileNotify(records, 0, 1 << 16, out), records.size());
  return out;
}

class RtAppTest : public RtFixture {
 protected:
  void TearDown() override {
    StopWatch();
    app_.reset();
    RtFixture::TearDown();
  }

  // A watcher owned by the manager, watching, not yet running its watch.
  COnAccessApp& App() {
    if (!app_) {
      app_ = std::make_unique<COnAccessApp>();
      app_->SetOwner(mgr_.get());
      EXPECT_TRUE(app_->Initialize());
      app_->SetScanObserverForTests([this](const CString& p, int v) {
        std::lock_guard<std::mutex> g(lock_);
        scans_.emplace_back(p, v);
      });
    }
    return *app_;
  }
  void StartWatch() {
    App();
    done_ = std::async(std::launch::async, [this] { app_->Watch(); });
    ASSERT_TRUE(WaitFor([this] { return app_->Stopped() == 0; }));
  }
  void StopWatch() {
    if (!done_.valid()) return;
    app_->TerminateWatch();
    ASSERT_EQ(done_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    done_.get();
  }
  int Scans(const CString& path) {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (const auto& s : scans_)
      if (s.first == path) ++n;
    return n;
  }
  int LastVerdict(const CString& path) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = scans_.rbegin(); it != scans_.rend(); ++it)
      if (it->first == path) return it->second;
    return -1;
  }
  // Everything written or queued before a marker file is done once the drive
  // watcher's scan of the marker came: the drive's changes arrive in order, and
  // "exe" files are scanned whatever their stamp.
  void Drain() {
    static int n = 0;
    const std::string name = "marker" + std::to_string(++n) + ".exe";
    Put("Data/" + name, "marker");
    const CString path = u"c:\\data\\" + text::FromUtf8(name);
    ASSERT_TRUE(WaitFor([&] { return Scans(path) > 0; }));
  }

  std::unique_ptr<COnAccessApp> app_;
  std::future<void> done_;
  std::mutex lock_;
  std::vector<std::pair<CString, int>> scans_;
};

TEST_F(RtAppTest, ChangeBatchesQueueEachExistingWatchedFileOnce) {
  using wfs::FILE_ACTION_ADDED;
  using wfs::FILE_ACTION_MODIFIED;
  using wfs::FILE_ACTION_REMOVED;
  using wfs::FILE_ACTION_RENAMED_NEW_NAME;
  using wfs::FILE_ACTION_RENAMED_OLD_NAME;
  for (const char* f : {"a.exe", "b.doc", "C.EXE", "noext", "d.zip", "e.", "sub/f.js"}) Put(std::string("Data/") + f, "x");
  struct Case {
    const char* name;
    bool watching;
    std::vector<wfs::FileNotifyRecord> records;
    std::vector<CString> queued;
  };
  const Case cases[] = {
      {"created then modified", true,
       {{FILE_ACTION_ADDED, u"Data\\a.exe"}, {FILE_ACTION_MODIFIED, u"Data\\a.exe"}},
       {u"C:\\Data\\a.exe"}},
      {"two files of one batch", true,
       {{FILE_ACTION_MODIFIED, u"Data\\a.exe"}, {FILE_ACTION_MODIFIED, u"Data\\b.doc"}},
       {u"C:\\Data\\a.exe", u"C:\\Data\\b.doc"}},
      {"same file in another case", true,
       {{FILE_ACTION_MODIFIED, u"Data\\a.exe"}, {FILE_ACTION_MODIFIED, u"DATA\\A.EXE"}},
       {u"C:\\Data\\a.exe"}},
      {"renamed: only the new name exists", true,
       {{FILE_ACTION_RENAMED_OLD_NAME, u"Data\\old.exe"}, {FILE_ACTION_RENAMED_NEW_NAME, u"Data\\sub\\f.js"}},
       {u"C:\\Data\\sub\\f.js"}},
      {"removed", true, {{FILE_ACTION_REMOVED, u"Data\\gone.exe"}}, {}},
      {"not watched extensions", true,
       {{FILE_ACTION_MODIFIED, u"Data\\noext"}, {FILE_ACTION_MODIFIED, u"Data\\d.zip"}, {FILE_ACTION_MODIFIED, u"Data\\e."}},
       {}},
      {"capital extension", true, {{FILE_ACTION_MODIFIED, u"Data\\C.EXE"}}, {u"C:\\Data\\C.EXE"}},
      {"a folder", true, {{FILE_ACTION_MODIFIED, u"Data\\sub"}}, {}},
      {"watching off", false, {{FILE_ACTION_MODIFIED, u"Data\\a.exe"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    COnAccessApp app;
    if (c.watching) app.StartWatching();
    const std::vector<uint8_t> b = Batch(c.records);
    app.OnChanges(u"C", b.data(), b.size());
    EXPECT_EQ(app.QueuedPaths(), c.queued);
  }
}

TEST_F(RtAppTest, BatchCutShortKeepsWhatCameBefore) {
  Put("Data/a.exe", "x");
  Put("Data/b.exe", "x");
  std::vector<uint8_t> b = Batch({{wfs::FILE_ACTION_MODIFIED, u"Data\\a.exe"}, {wfs::FILE_ACTION_MODIFIED, u"Data\\b.exe"}});
  COnAccessApp app;
  app.StartWatching();
  app.OnChanges(u"C", b.data(), b.size() - 3);  // the second record runs past the end
  EXPECT_EQ(app.QueuedPaths(), std::vector<CString>{u"C:\\Data\\a.exe"});
  app.OnChanges(u"C", b.data(), 0);
  EXPECT_EQ(app.QueuedPaths().size(), 1u);
}

TEST_F(RtAppTest, UnchangedFilesAreSkippedButExecutablesAreScannedAgain) {
  Put("Data/a.doc", "plain text");
  Put("Data/b.exe", std::string(100, 'b'));
  StartWatch();
  for (int round = 0; round < 2; ++round) {
    App().EnqueueChangedFile(u"C:\\Data\\a.doc");
    App().EnqueueChangedFile(u"C:\\Data\\b.exe");
    Drain();
  }
  EXPECT_EQ(Scans(u"c:\\data\\a.doc"), 1);
  EXPECT_EQ(Scans(u"c:\\data\\b.exe"), 2);

  // A change of size makes the file new again (the drive watcher may see the
  // write in more than one step).
  Put("Data/a.doc", "plain text, longer now");
  App().EnqueueChangedFile(u"C:\\Data\\a.doc");
  Drain();
  const int n = Scans(u"c:\\data\\a.doc");
  EXPECT_GE(n, 2);

  // New excluded extensions forget every stamp.
  WatcherSetting s;
  s.type = 6;
  App().ChangeSetting(&s);
  App().EnqueueChangedFile(u"C:\\Data\\a.doc");
  Drain();
  EXPECT_EQ(Scans(u"c:\\data\\a.doc"), n + 1);
}

TEST_F(RtAppTest, FileInUseIsRetriedTenTimesThenDropped) {
  Put("Data/held.doc", "x");
  wfs::InjectInUse(u"C:\\Data\\held.doc", true);
  StartWatch();
  App().EnqueueChangedFile(u"C:\\Data\\held.doc");
  ASSERT_TRUE(WaitFor([&] { return Scans(u"c:\\data\\held.doc") >= 11; }));
  Drain();
  EXPECT_EQ(Scans(u"c:\\data\\held.doc"), 11);
  EXPECT_EQ(LastVerdict(u"c:\\data\\held.doc"), 32);

  wfs::InjectInUse(u"C:\\Data\\held.doc", false);
  App().EnqueueChangedFile(u"C:\\Data\\held.doc");
  Drain();
  EXPECT_EQ(LastVerdict(u"c:\\data\\held.doc"), 0);
}

TEST_F(RtAppTest, WrittenEicarFileIsDetectedThroughTheDriveWatcher) {
  StartWatch();
  const std::string eicar = Eicar();
  Put("Data/new/x.com", eicar);
  ASSERT_TRUE(WaitFor([&] { return LastVerdict(u"c:\\data\\new\\x.com") == 1; }));
  bool reported = false;
  for (const auto& l : LogLines()) reported |= l.rfind("[Mal]", 0) == 0;
  EXPECT_TRUE(reported);
}

TEST_F(RtAppTest, FilesUnderTheArchiveTempFolderAreNotScanned) {
  StartWatch();
  const CString tmp = SysUtil::GetTovArcTmpDir();
  ASSERT_FALSE(tmp.empty());
  ASSERT_TRUE(wfs::CreateDirectoryTree(tmp));
  CString file = tmp;
  if (file.back() != u'\\') file += u'\\';
  file += u"t.exe";
  ASSERT_TRUE(wfs::WriteAtomic(file, "x", 1));
  App().EnqueueChangedFile(file);
  Drain();
  EXPECT_EQ(Scans(text::Lower(file)), 0);
}

// A stop ends the watch wherever it lands: before the watch, while it is starting,
// and once it runs.
TEST_F(RtAppTest, StopAtAnyMomentEndsWatch) {
  enum When { kBefore, kRacing, kRunning };
  for (When when : {kBefore, kRacing, kRacing, kRacing, kRacing, kRunning}) {
    SCOPED_TRACE(static_cast<int>(when));
    COnAccessApp app;
    app.SetOwner(mgr_.get());
    if (when == kBefore) app.TerminateWatch();
    auto done = std::async(std::launch::async, [&] { app.Watch(); });
    if (when == kRunning) {
      ASSERT_TRUE(WaitFor([&] { return app.Stopped() == 0; }));
    }
    if (when != kBefore) app.TerminateWatch();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
}

}  // namespace
