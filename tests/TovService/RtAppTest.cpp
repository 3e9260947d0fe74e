// The driver-less watcher: change batches into the queue, the scan thread's stamps
// and retries, and a stop at any moment.
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "FltSim.h"
#include "RtFixture.h"
#include "ScanHold.h"
#include "common/SysUtil.h"
#include "platform/clock/Clock.h"
#include "platform/fs/FileSystem.h"
#include "platform/process/Process.h"
#include "platform/text/Format.h"
#include "realtime/OnAccessApp.h"

namespace {

using rttest::RtFixture;
namespace fs = std::filesystem;

// Packs the records into one buffer laid out as the drive watcher would receive it. The returned
// count must equal the number of records, so a batch that did not fit into the 65536 bytes shows
// up here and not as a puzzling empty queue later.
std::vector<uint8_t> Batch(const std::vector<wfs::FileNotifyRecord>& records) {
  std::vector<uint8_t> out;
  EXPECT_EQ(wfs::EncodeFileNotify(records, 0, 1 << 16, out), records.size());
  return out;
}

// Two threads meet in this fixture: the watch runs in the thread behind done_, while the scan
// observer appends to scans_ and the test body reads it, both under lock_. Tests start the watch,
// queue files, call Drain and then count what the observer saw.
class RtAppTest : public RtFixture {
 protected:
  // The order matters: the watch thread reaches app_ through this fixture, so it has to end before
  // app_ is dropped, and the watcher has to go before the base class takes down what it was set up
  // with.
  void TearDown() override {
    StopWatch();
    app_.reset();
    RtFixture::TearDown();
  }

  // A watcher owned by the manager, watching, not yet running its watch.
  COnAccessApp& App() {
    // Created on first use and kept until TearDown or an explicit reset, so App() after StopWatch
    // still gives the stopped watcher and its state can be checked.
    if (!app_) {
      app_ = std::make_shared<COnAccessApp>();
      app_->SetOwner(mgr_);
      EXPECT_TRUE(app_->Initialize());
      // Set before any watch starts, so no scan goes unrecorded. The lambda holds a bare pointer
      // to the fixture: whatever thread may still scan has to be finished before the test object
      // goes.
      app_->SetScanObserverForTests([this](const CString& p, int v) {
        std::lock_guard<std::mutex> g(lock_);
        scans_.emplace_back(p, v);
      });
    }
    return *app_;
  }
  // The watcher is made here, on the test's own thread, so that the new thread finds app_ already
  // set. Watch blocks until a stop, hence the async call; Stopped() turning 0 is the sign that it
  // is up.
  void StartWatch() {
    App();
    done_ = std::async(std::launch::async, [this] { app_->Watch(); });
    ASSERT_TRUE(WaitFor([this] { return app_->Stopped() == 0; }));
  }
  // May be called twice: get() leaves the future invalid, so the call from TearDown after an
  // explicit stop returns at once. The same test covers a watch that was never started.
  void StopWatch() {
    if (!done_.valid()) return;
    app_->TerminateWatch();
    ASSERT_EQ(done_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    done_.get();
  }
  // Compares exactly, and the observer reports lower-cased paths, so callers pass the path in
  // lower case. A retried file counts once per attempt.
  int Scans(const CString& path) {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (const auto& s : scans_)
      if (s.first == path) ++n;
    return n;
  }
  // Walks from the newest entry back, so earlier scans of the same file do not hide a later
  // result. The tests here look for 0, 1 and 32; -1 also means the path has not been scanned yet.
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
    // Static, so the number goes on rising across calls: a second Drain waits for marker2.exe, not
    // for marker1.exe, whose scan is already on record and would end the wait at once.
    static int n = 0;
    const std::string name = "marker" + std::to_string(++n) + ".exe";
    Put("Data/" + name, "marker");
    const CString path = u"c:\\data\\" + text::FromUtf8(name);
    ASSERT_TRUE(WaitFor([&] { return Scans(path) > 0; }));
  }

  std::shared_ptr<COnAccessApp> app_;
  std::future<void> done_;
  // Guards scans_. It is not recursive, so code that holds it must not call Scans or LastVerdict.
  std::mutex lock_;
  std::vector<std::pair<CString, int>> scans_;
};

TEST_F(RtAppTest, ChangeBatchesQueueEachExistingWatchedFileOnce) {
  using wfs::FILE_ACTION_ADDED;
  using wfs::FILE_ACTION_MODIFIED;
  using wfs::FILE_ACTION_REMOVED;
  using wfs::FILE_ACTION_RENAMED_NEW_NAME;
  using wfs::FILE_ACTION_RENAMED_OLD_NAME;
  // The files have to be on disk, since a name without a file is not queued. "noext", "d.zip" and
  // "e." exist too, which leaves their extension as the reason they stay out.
  for (const char* f : {"a.exe", "b.doc", "C.EXE", "noext", "d.zip", "e.", "sub/f.js"}) Put(std::string("Data/") + f, "x");
  struct Case {
    const char* name;
    bool watching;
    std::vector<wfs::FileNotifyRecord> records;
    std::vector<CString> queued;
  };
  // The queue keeps the spelling of the first record: Data\a.exe followed by DATA\A.EXE leaves the
  // single entry C:\Data\a.exe.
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
    // A new watcher for each case starts with an empty queue, and as no watch runs, nothing takes
    // entries out before they are compared.
    COnAccessApp app;
    if (c.watching) app.StartWatching();
    const std::vector<uint8_t> b = Batch(c.records);
    // The drive comes as a bare letter and the records hold paths relative to its root; "C" and
    // Data\a.exe make C:\Data\a.exe.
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
  // An empty batch adds nothing and leaves the entry queued before in place.
  app.OnChanges(u"C", b.data(), 0);
  EXPECT_EQ(app.QueuedPaths().size(), 1u);
}

TEST_F(RtAppTest, UnchangedFilesAreSkippedButExecutablesAreScannedAgain) {
  Put("Data/a.doc", "plain text");
  Put("Data/b.exe", std::string(100, 'b'));
  StartWatch();
  // Draining inside the loop finishes the first round's scans before the files are queued again.
  // Round one scans both; in round two the document's stamp still matches, giving 1, while the
  // executable goes through again, giving 2.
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
  // The count is taken from the record because the write may have caused more than one scan; the
  // last check is relative to it.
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

// The scan thread looks at a file by the name it was queued under, in whatever case,
// and keeps one stamp for it under its lower-cased path.
TEST_F(RtAppTest, OneStampPerFileWhateverCaseItIsQueuedIn) {
  Put("Data/Sub/Mixed.doc", "plain text");
  StartWatch();
  const CString lower = u"c:\\data\\sub\\mixed.doc";
  const CString names[] = {u"C:\\Data\\Sub\\Mixed.doc", lower, u"C:\\DATA\\SUB\\MIXED.DOC"};
  // Each spelling takes a turn at being the first one scanned after the stamps are forgotten. The
  // stamp it leaves must then hold back all three spellings, so the count rises by one per turn.
  for (const CString& first : names) {
    SCOPED_TRACE(text::ToUtf8(first));
    WatcherSetting forget;
    forget.type = 6;
    App().ChangeSetting(&forget);
    const int before = Scans(lower);
    App().EnqueueChangedFile(first);
    Drain();
    ASSERT_EQ(Scans(lower), before + 1);
    EXPECT_EQ(LastVerdict(lower), 0);
    for (const CString& again : names) App().EnqueueChangedFile(again);
    Drain();
    EXPECT_EQ(Scans(lower), before + 1);
  }
}

TEST_F(RtAppTest, StampIsKeptUnderThePathAndTakenFromTheFileName) {
  Put("Data/Found.doc", "x");
  ScanStampTable t;
  // The first argument is the key the stamp is filed under, the second the file whose present
  // state is read. With one argument the same path serves as both.
  const CString key = u"c:\\data\\key.doc";  // no such file: only the name looked at counts
  t.Remember(key, u"C:\\Data\\Found.doc");
  EXPECT_EQ(t.IsChanged(key, u"C:\\Data\\Found.doc"), 0);
  EXPECT_EQ(t.IsChanged(key, u"c:\\data\\found.doc"), 0);
  EXPECT_EQ(t.IsChanged(u"c:\\data\\found.doc"), 1);  // not remembered under its own path
  EXPECT_EQ(t.IsChanged(key), -1);                      // no file of that name, its bucket holds one
  Put("Data/Found.doc", "longer now");
  EXPECT_EQ(t.IsChanged(key, u"C:\\Data\\Found.doc"), 1);
}

TEST_F(RtAppTest, FileInUseIsRetriedTenTimesThenDropped) {
  Put("Data/held.doc", "x");
  wfs::InjectInUse(u"C:\\Data\\held.doc", true);
  StartWatch();
  App().EnqueueChangedFile(u"C:\\Data\\held.doc");
  // Eleven is the first attempt plus ten retries. The drain that follows gives a twelfth attempt
  // the chance to show before the exact count is checked.
  ASSERT_TRUE(WaitFor([&] { return Scans(u"c:\\data\\held.doc") >= 11; }));
  Drain();
  EXPECT_EQ(Scans(u"c:\\data\\held.doc"), 11);
  EXPECT_EQ(LastVerdict(u"c:\\data\\held.doc"), 32);

  wfs::InjectInUse(u"C:\\Data\\held.doc", false);
  // The content has not changed since the failed attempts, so a verdict of 0 also shows that they
  // left no stamp which would make the scan thread skip this document.
  App().EnqueueChangedFile(u"C:\\Data\\held.doc");
  Drain();
  EXPECT_EQ(LastVerdict(u"c:\\data\\held.doc"), 0);
}

TEST_F(RtAppTest, WrittenEicarFileIsDetectedThroughTheDriveWatcher) {
  StartWatch();
  const std::string eicar = Eicar();
  // Nothing is queued by hand, and the folder "new" is made after the watch began, so the
  // detection depends on the drive watcher noticing files in fresh subfolders.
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
  // An "exe" name is used because such files are scanned whatever their stamp; a count of 0 can
  // then come from the folder rule and not from a matching stamp.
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
  // The racing case is repeated because whether the stop lands before or after Watch has begun
  // differs from run to run.
  for (When when : {kBefore, kRacing, kRacing, kRacing, kRacing, kRunning}) {
    SCOPED_TRACE(static_cast<int>(when));
    auto app = std::make_shared<COnAccessApp>();
    app->SetOwner(mgr_);
    // This stop is the only one in the kBefore case, so Watch has to honour a request made before
    // it was called.
    if (when == kBefore) app->TerminateWatch();
    // Declared after app, so it is destroyed first: the future of std::async waits for its thread,
    // which uses app by reference.
    auto done = std::async(std::launch::async, [&] { app->Watch(); });
    if (when == kRunning) {
      ASSERT_TRUE(WaitFor([&] { return app->Stopped() == 0; }));
    }
    if (when != kBefore) app->TerminateWatch();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
}

// A scan still running when the end of the watch has waited its bound (10 s on the
// process clock, simulated here) finishes on a live watcher: its verdict reaches the
// manager, and the watcher goes only with that thread.
TEST_F(RtAppTest, ScanOutlivingTheStopWaitFinishesOnALiveWatcher) {
  // The marker parks the scan of this file until ReleaseHold, and the EICAR text behind it gives a
  // verdict of 1 that can be recognised once the scan goes on.
  Put("Data/held.js", tovscan::HoldMarker("app-stop") + Eicar());
  StartWatch();
  App().EnqueueChangedFile(u"C:\\Data\\held.js");
  ASSERT_TRUE(WaitFor([] { return tovscan::IsHeld("app-stop"); }));
  // Puts the real clock back if a failed ASSERT leaves the test early; on the normal path this is
  // done right after the stop.
  struct ClockBack {
    ~ClockBack() { clk::Set(nullptr); }
  } clockBack;
  // Swapped in after the scan is known to be held, so that the wait inside StopWatch runs on
  // simulated time.
  clk::Set(std::make_shared<clk::FakeClock>(1800000000));
  StopWatch();
  EXPECT_TRUE(Logged("Error!! : COnAccessApp scan thread did not end "));
  clk::Set(nullptr);
  // A weak pointer observes the watcher without keeping it alive. With app_ reset, it can stay
  // unexpired just because the scan thread's side still owns it.
  std::weak_ptr<COnAccessApp> watcher = app_;
  app_.reset();
  EXPECT_FALSE(watcher.expired());
  tovscan::ReleaseHold("app-stop");
  // Expiry means the last owner has let go, so the verdict and the log can be read, and the
  // observer no longer points into a fixture about to end.
  ASSERT_TRUE(WaitFor([&] { return watcher.expired(); }));
  EXPECT_EQ(LastVerdict(u"c:\\data\\held.js"), 1);
  const auto lines = LogLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("[Mal]", 0) == 0; }));
}

TEST_F(RtAppTest, StampTableAnswersByBucket) {
  Put("Data/ab.doc", "x");
  ScanStampTable t;
  // "ba" and "ab" fall into one bucket, "ac" into another.
  ASSERT_EQ(ScanStampTable::BucketOf(u"c:\\data\\ab.doc"), ScanStampTable::BucketOf(u"c:\\data\\ba.doc"));
  ASSERT_NE(ScanStampTable::BucketOf(u"c:\\data\\ab.doc"), ScanStampTable::BucketOf(u"c:\\data\\ac.doc"));
  // ba.doc is never put on disk. With an empty bucket it still counts as changed; once ab.doc has
  // left a stamp in the shared bucket, the same question gives -1.
  EXPECT_EQ(t.IsChanged(u"c:\\data\\ba.doc"), 1);  // no stamp, nothing in its bucket
  EXPECT_EQ(t.IsChanged(u"c:\\data\\ab.doc"), 1);  // new
  t.Remember(u"c:\\data\\ab.doc");
  EXPECT_EQ(t.IsChanged(u"c:\\data\\ab.doc"), 0);
  EXPECT_EQ(t.IsChanged(u"c:\\data\\ba.doc"), -1);  // no stamp, its bucket holds one
  EXPECT_EQ(t.IsChanged(u"c:\\data\\ac.doc"), 1);
  Put("Data/ab.doc", "longer now");
  EXPECT_EQ(t.IsChanged(u"c:\\data\\ab.doc"), 1);
  // Remembering the path twice must not leave a leftover that Clear misses: ba.doc, which shares
  // the bucket, has to answer 1 again and not -1.
  t.Remember(u"c:\\data\\ab.doc");  // the same entry again: still one in the bucket
  t.Clear();
  EXPECT_EQ(t.IsChanged(u"c:\\data\\ba.doc"), 1);
  EXPECT_EQ(t.IsChanged(u"c:\\data\\ab.doc"), 1);
}

}  // namespace

// ---- started processes ----------------------------------------------------------------

TEST_F(RtAppTest, CommandLineTokens) {
  struct Case {
    const char16_t* line;
    std::vector<CString> tokens;
  };
  // Blanks and tabs separate tokens and a run of them adds no empty one. A quote may open in the
  // middle of a token, and one that is never closed takes the rest of the line.
  const Case cases[] = {
      {u"a.exe  b.js\tc.bat", {u"a.exe", u"b.js", u"c.bat"}},
      {u"\"C:\\My Docs\\run.js\" /x", {u"C:\\My Docs\\run.js", u"/x"}},
      {u"pre\"fix part\"rest", {u"prefix part", u"rest"}},  // the closing quote ends the token
      {u"\"\" \"C:\\open quote.js", {u"C:\\open quote.js"}},  // an empty quoted part gives no token
      {u"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.line));
    EXPECT_EQ(COnAccessApp::SplitCommandLine(c.line), c.tokens);
  }
}

TEST_F(RtAppTest, CommandLineFilesAreQueuedByTheirLongPath) {
  Put("Data/My Docs/run.js", "x");
  Put("Data/tool.com", "x");
  Put("Data/a.bat", "x");
  Put("Data/b.exe", "x");
  // Set in this process's own environment, where the expansion looks it up: %TOVAPPTESTDIR%\a.bat
  // becomes C:\Data\a.bat.
  ASSERT_EQ(::setenv("TOVAPPTESTDIR", "C:\\Data", 1), 0);
  struct Case {
    const char* name;
    const char16_t* image;
    const char16_t* line;
    std::vector<CString> queued;
  };
  // b.exe is on disk yet not queued, as "exe" is not among the extensions taken from a command
  // line, although change batches do accept it. tool.com is queued as an argument but left out
  // where it is the started image itself.
  const Case cases[] = {
      {"quoted script in a folder with blanks", u"C:\\Windows\\wscript.exe",
       u"\"C:\\Windows\\wscript.exe\" \"C:\\Data\\My Docs\\run.js\"", {u"C:\\Data\\My Docs\\run.js"}},
      {"names as on disk", u"C:\\Windows\\wscript.exe", u"wscript \"C:\\DATA\\my docs\\RUN.JS\"",
       {u"C:\\Data\\My Docs\\run.js"}},
      {"the program itself, in another case", u"C:\\Data\\tool.com", u"c:\\DATA\\TOOL.COM /run", {}},
      {"device prefix", u"C:\\x.exe", u"x \\??\\C:\\Data\\a.bat", {u"C:\\Data\\a.bat"}},
      {"environment variable", u"C:\\x.exe", u"x %TOVAPPTESTDIR%\\a.bat", {u"C:\\Data\\a.bat"}},
      {"unset variable", u"C:\\x.exe", u"x %TOVAPPTESTNONE%\\a.bat", {}},
      {"missing file and unlisted extensions", u"C:\\x.exe", u"x C:\\Data\\gone.bat C:\\Data\\b.exe C:\\Data\\My", {}},
      {"two files in order", u"C:\\x.exe", u"x C:\\Data\\a.bat C:\\Data\\tool.com",
       {u"C:\\Data\\a.bat", u"C:\\Data\\tool.com"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    COnAccessApp app;
    // Watching was not started here: unlike change batches, files from a command line are queued
    // all the same.
    app.QueueCommandLineFiles(c.image, 77, c.line, nullptr);
    EXPECT_EQ(app.QueuedPaths(), c.queued);
  }
  ::unsetenv("TOVAPPTESTDIR");
}

TEST_F(RtAppTest, ProcessRecordQueuesItsFilesThenItsProgram) {
  Put("Data/run.js", "x");
  COnAccessApp app;
  ProcessCreateRecord r;
  r.processId = 0x7FFFFFF0;  // no such process: its files are queued all the same
  r.imagePath = u"C:\\Windows\\wscript.exe";
  r.commandLine = u"wscript C:\\Data\\run.js";
  app.OnProcessCreated(r);
  EXPECT_EQ(app.QueuedPaths(), (std::vector<CString>{u"C:\\Data\\run.js", u"C:\\Windows\\wscript.exe"}));
}

const std::string kHelper = std::string(TOV_BINARY_DIR) + "/tests/helpers/proc_helper/proc_helper";

// The watcher with the minifilter simulator in this process: process records come
// through the device after the event.
class RtAppProcessTest : public RtAppTest {
 protected:
  // The simulator has to be up before a test calls StartWatch, so that the watcher finds the
  // device.
  void SetUp() override {
    RtAppTest::SetUp();
    ASSERT_TRUE(sim_.Start());
  }
  // The watch ends first, while the simulator can still answer its closing controls; then the
  // helpers are ended, and the simulator goes last.
  void TearDown() override {
    RtAppTest::TearDown();
    for (auto& p : started_) {
      p.Terminate(1);
      p.Wait(10000);
    }
    sim_.Stop();
  }
  // A copy of the helper program at C:\Data\<name> with `extra` appended, running "sleep".
  proc::Process& StartHelper(const std::string& name, const std::string& extra) {
    // copy_file fails on an existing target, so a name can be used once per test.
    fs::copy_file(kHelper, HostC("Data/" + name));
    // Bytes after the end of the program image do not keep it from running. The temporary stream
    // closes at the end of the statement, which matters because Linux refuses to execute a file
    // still open for writing.
    if (!extra.empty()) std::ofstream(HostC("Data/" + name), std::ios::binary | std::ios::app) << extra;
    fs::permissions(HostC("Data/" + name), fs::perms::owner_all);
    proc::Process p;
    EXPECT_TRUE(proc::Create(u"", u"\"C:\\Data\\" + text::FromUtf8(name) + u"\" sleep", {}, &p));
    started_.push_back(std::move(p));
    return started_.back();
  }
  bool LogHas(const std::string& line) {
    for (const auto& l : LogLines())
      if (l == line) return true;
    return false;
  }

  vtfltsim::FltSim sim_;
  // A deque because StartHelper hands out references to its elements: push_back on a deque leaves
  // them valid, where a vector could move them.
  std::deque<proc::Process> started_;
};

TEST_F(RtAppProcessTest, StartedProgramCarryingEicarIsEndedAndCleanOneRuns) {
  // Written before the watch, so that only the records bring them.
  Put("Data/clean.js", "var a = 1;");
  proc::Process& bad = StartHelper("bad.exe", Eicar());
  proc::Process& good = StartHelper("good.exe", "");
  StartWatch();
  // Queued ahead of the bad program, so once the bad one's end is logged, the scans of good.exe
  // and clean.js are expected to be on record and need no wait of their own.
  sim_.QueueProcess(good.Id(), u"C:\\Data\\good.exe", u"\"C:\\Data\\good.exe\" sleep C:\\Data\\clean.js");
  sim_.QueueProcess(bad.Id(), u"C:\\Data\\bad.exe", u"\"C:\\Data\\bad.exe\" sleep");
  EXPECT_EQ(bad.Wait(60000), win::WAIT_OBJECT_0);
  // The process may be gone before the line about it is written, so the log needs its own wait.
  ASSERT_TRUE(WaitFor([&] { return LogHas("Terminate Success "); }));
  EXPECT_TRUE(LogHas(text::ToUtf8(Format(u"Terminate Process : id=%d, c:\\data\\bad.exe ", bad.Id()))));
  EXPECT_EQ(Scans(u"c:\\data\\good.exe"), 1);
  EXPECT_EQ(LastVerdict(u"c:\\data\\good.exe"), 0);
  EXPECT_EQ(LastVerdict(u"c:\\data\\clean.js"), 0);
  EXPECT_EQ(good.Wait(0), win::WAIT_TIMEOUT);
  // Files named on a command line are scanned before the program.
  std::lock_guard<std::mutex> g(lock_);
  // Gives the position of the first scan of a path, or the size of scans_ if there is none. It
  // reads scans_ directly because the lock is already held.
  auto at = [&](const CString& p) {
    return std::find_if(scans_.begin(), scans_.end(), [&](const auto& s) { return s.first == p; }) - scans_.begin();
  };
  EXPECT_LT(at(u"c:\\data\\clean.js"), at(u"c:\\data\\good.exe"));
}

TEST_F(RtAppProcessTest, ProcessGoneBeforeItsRecordIsNotEndedById) {
  proc::Process& bad = StartHelper("gone.exe", Eicar());
  StartWatch();
  // The id is kept before the process ends, so that the record can name a process that no longer
  // exists. The file is still scanned and found, but ending it must be logged as failed.
  const DWORD pid = bad.Id();
  bad.Terminate(1);
  ASSERT_EQ(bad.Wait(60000), win::WAIT_OBJECT_0);
  sim_.QueueProcess(pid, u"C:\\Data\\gone.exe", u"gone.exe");
  ASSERT_TRUE(WaitFor([&] { return LogHas("Terminate NG "); }));
  EXPECT_FALSE(LogHas("Terminate Success "));
}

TEST_F(RtAppProcessTest, DeviceControlsFollowWatching) {
  StartWatch();
  ASSERT_TRUE(sim_.WaitControl(IOCTL_APP_START, 60000));
  EXPECT_EQ(sim_.Controls(), (std::vector<uint32_t>{IOCTL_STOP_WATCH, IOCTL_APP_START}));
  // Cleared between the steps so that each comparison sees the controls of its own step alone.
  sim_.ClearControls();
  App().StopWatching();
  App().StartWatching();
  EXPECT_EQ(sim_.Controls(), (std::vector<uint32_t>{IOCTL_APP_STOP, IOCTL_STOP_WATCH, IOCTL_APP_START}));
  sim_.ClearControls();
  StopWatch();
  // The process thread turns watching off as it ends.
  EXPECT_EQ(sim_.Controls(), std::vector<uint32_t>{IOCTL_APP_STOP});
  EXPECT_EQ(App().Stopped(), 1);
}

TEST_F(RtAppProcessTest, BadAnswersAreSkipped) {
  Put("Data/after.js", "x");
  StartWatch();
  ProcessCreateRecord unterminated;
  unterminated.processId = 0x7FFFFFF1;
  std::vector<uint8_t> full = unterminated.Encode();
  // Overwrites both text fields up to the end of the record, so a reader looking for a terminating
  // zero finds none and has to stop at the field's size.
  for (size_t i = ProcessCreateRecord::kImage; i < full.size(); ++i) full[i] = 'A';  // no zero in either field
  sim_.QueueProcessAnswer(std::vector<uint8_t>(100, 0x41));                        // short
  sim_.QueueProcessAnswer({});                                                       // empty
  sim_.QueueProcessAnswer(full);
  sim_.QueueProcessAnswer(std::vector<uint8_t>(ProcessCreateRecord::kSize + 50, 0));  // long, process id 0
  // A good record behind the four bad ones: its file being scanned proves that the reader got past
  // them all.
  sim_.QueueProcess(0x7FFFFFF2, u"C:\\Windows\\x.exe", u"x C:\\Data\\after.js");
  ASSERT_TRUE(WaitFor([&] { return Scans(u"c:\\data\\after.js") == 1; }));
  EXPECT_EQ(sim_.PendingProcesses(), 0u);
}

TEST_F(RtAppProcessTest, StopAtAnyMomentEndsWatchWithTheDriver) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto app = std::make_shared<COnAccessApp>();
    app->SetOwner(mgr_);
    auto done = std::async(std::launch::async, [&] { app->Watch(); });
    // Rounds 0 and 1 race the stop against the start with no record waiting, round 2 does so with
    // one queued, and round 3 queues it once the watch is known to run.
    if (round == 3) {
      ASSERT_TRUE(WaitFor([&] { return app->Stopped() == 0; }));
    }
    if (round >= 2) sim_.QueueProcess(0x7FFFFFF3, u"C:\\Windows\\x.exe", u"x");
    app->TerminateWatch();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
}
