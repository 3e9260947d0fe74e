/*
 * Makes real changes in folders on the host and checks which records ChangeWatcher delivers for
 * them. A test prepares its folders, opens the watcher on the matching C: path, and makes its
 * changes after that, since what exists before Open is not reported. Read fills a byte buffer with
 * one batch, which DecodeFileNotify turns into records of an action and a name relative to the
 * watched folder. How changes are spread over batches depends on timing, so the tests gather
 * records until the wanted ones have come. The last test covers the record format alone, without a
 * watcher.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fs/ChangeWatcher.h"
#include "platform/machine/Machine.h"
#include "support/MachineRoot.h"

namespace {

namespace fs = std::filesystem;
using wfs::FileNotifyRecord;

// Sizes and write times but no names, so even a newly created file is reported as modified and not
// as added.
constexpr DWORD kContent = wfs::FILE_NOTIFY_CHANGE_SIZE | wfs::FILE_NOTIFY_CHANGE_LAST_WRITE;

class ChangeWatcherTest : public testsupport::MachineRootTest {
 protected:
  void Write(const std::string& rel, const std::string& content = "data") {
    // Creates missing parent folders too, which the tests on new folders depend on. The stream is
    // a temporary and closes at the end of its statement, so the content is written before the
    // caller goes on.
    fs::create_directories(fs::path(HostC(rel)).parent_path());
    std::ofstream(HostC(rel), std::ios::binary) << content;
  }
  // Reads batches until every wanted record was seen (each read bounded).
  std::vector<FileNotifyRecord> ReadUntil(wfs::ChangeWatcher& w, const std::vector<FileNotifyRecord>& wanted,
                                          DWORD bufferSize = 10240) {
    std::vector<FileNotifyRecord> seen;
    std::vector<uint8_t> buf(bufferSize);
    // A read that times out uses up one try, so the loop ends after at most 50 waits of two
    // seconds. Decoding has to append to `seen`, because the wanted records may be spread over
    // several batches. The caller has to check the result again, as it may be incomplete.
    for (int i = 0; i < 50 && !AllIn(wanted, seen); ++i) {
      DWORD got = 0;
      if (!w.Read(buf.data(), bufferSize, &got, 2000)) continue;
      EXPECT_TRUE(wfs::DecodeFileNotify(buf.data(), got, seen));
    }
    return seen;
  }
  static bool AllIn(const std::vector<FileNotifyRecord>& wanted, const std::vector<FileNotifyRecord>& seen) {
    // Order, repeats and additional records don't matter here: one write may be reported more than
    // once.
    for (const auto& w : wanted)
      if (std::none_of(seen.begin(), seen.end(),
                       [&](const FileNotifyRecord& s) { return s.action == w.action && s.name == w.name; }))
        return false;
    return true;
  }
};

TEST_F(ChangeWatcherTest, ChangesAnywhereInTheTreeComeAsRelativeNames) {
  // The subfolder exists before Open, so it has to be found by the first walk of the tree.
  fs::create_directories(HostC("Data/sub"));
  wfs::ChangeWatcher w;
  ASSERT_TRUE(w.Open(u"C:\\Data", kContent));
  Write("Data/a.exe");
  Write("Data/sub/b.doc");
  const auto seen = ReadUntil(w, {{wfs::FILE_ACTION_MODIFIED, u"a.exe"}, {wfs::FILE_ACTION_MODIFIED, u"sub\\b.doc"}});
  EXPECT_TRUE(AllIn({{wfs::FILE_ACTION_MODIFIED, u"a.exe"}, {wfs::FILE_ACTION_MODIFIED, u"sub\\b.doc"}}, seen));
  // Names only were asked for by nobody: no added/removed records with a content filter.
  for (const auto& r : seen) EXPECT_EQ(r.action, wfs::FILE_ACTION_MODIFIED);
}

TEST_F(ChangeWatcherTest, FilesWrittenIntoANewFolderAreNotMissed) {
  fs::create_directories(HostC("Data"));
  wfs::ChangeWatcher w;
  ASSERT_TRUE(w.Open(u"C:\\Data", kContent));
  // Written before the watcher has seen the folders at all.
  Write("Data/new/deeper/x.exe");
  // A folder can be watched only once its creation has been noticed, and by then these files may
  // be complete. They have to be found by looking into the new folder, at each level.
  Write("Data/new/y.exe");
  const std::vector<FileNotifyRecord> want = {{wfs::FILE_ACTION_MODIFIED, u"new\\deeper\\x.exe"},
                                              {wfs::FILE_ACTION_MODIFIED, u"new\\y.exe"}};
  EXPECT_TRUE(AllIn(want, ReadUntil(w, want)));
  // And later writes there are watched too.
  Write("Data/new/deeper/z.exe");
  // Waits for a file written after the first batches were read, which shows that the new folders
  // got watches of their own and were not just listed once.
  const std::vector<FileNotifyRecord> later = {{wfs::FILE_ACTION_MODIFIED, u"new\\deeper\\z.exe"}};
  EXPECT_TRUE(AllIn(later, ReadUntil(w, later)));
}

TEST_F(ChangeWatcherTest, NamesFilterReportsAddsRemovesAndRenames) {
  fs::create_directories(HostC("Data"));
  fs::create_directories(HostC("Outside"));
  // These three exist before the watcher opens, so their creation must not be expected among the
  // records.
  Write("Data/old.txt");
  Write("Data/leaving.txt");
  Write("Outside/coming.txt");
  wfs::ChangeWatcher w;
  ASSERT_TRUE(w.Open(u"C:\\Data", wfs::FILE_NOTIFY_CHANGE_FILE_NAME));
  Write("Data/made.txt");
  // A rename within the tree gives a pair of old and new name. One that leaves the tree looks like
  // a removal, and one that enters it like an addition, because the other end is not watched.
  fs::rename(HostC("Data/old.txt"), HostC("Data/new.txt"));
  fs::rename(HostC("Data/leaving.txt"), HostC("Outside/left.txt"));
  fs::rename(HostC("Outside/coming.txt"), HostC("Data/came.txt"));
  // The file is gone before anything is read, yet both its addition and its removal are wanted.
  // The records therefore have to come from queued events and not from the state of the folder.
  fs::remove(HostC("Data/made.txt"));
  const std::vector<FileNotifyRecord> want = {
      {wfs::FILE_ACTION_ADDED, u"made.txt"},          {wfs::FILE_ACTION_RENAMED_OLD_NAME, u"old.txt"},
      {wfs::FILE_ACTION_RENAMED_NEW_NAME, u"new.txt"}, {wfs::FILE_ACTION_REMOVED, u"leaving.txt"},
      {wfs::FILE_ACTION_ADDED, u"came.txt"},          {wfs::FILE_ACTION_REMOVED, u"made.txt"}};
  EXPECT_TRUE(AllIn(want, ReadUntil(w, want)));
}

TEST_F(ChangeWatcherTest, ASmallBufferSplitsBatchesWithoutLosingRecords) {
  fs::create_directories(HostC("Data"));
  wfs::ChangeWatcher w;
  ASSERT_TRUE(w.Open(u"C:\\Data", kContent));
  std::vector<FileNotifyRecord> want;
  // The names are 9 or 10 characters, 18 or 20 bytes. With the 12-byte header and rounding up to 4
  // each record takes 32 bytes, so exactly two fit the 64-byte buffer used below.
  for (int i = 0; i < 20; ++i) {
    const std::string name = "file" + std::to_string(i) + ".exe";
    Write("Data/" + name);
    want.push_back({wfs::FILE_ACTION_MODIFIED, text::FromUtf8(name)});
  }
  // Room for about two records per read.
  EXPECT_TRUE(AllIn(want, ReadUntil(w, want, 64)));
  // A buffer too small for even one name is refused rather than cut.
  Write("Data/a-rather-long-file-name.exe");
  // After the 12-byte header, 16 bytes leave room for two characters.
  std::vector<uint8_t> tiny(16);
  // Starts at a value that no read of 16 bytes could return, so the final zero shows that a
  // refused read resets it.
  DWORD got = 99;
  bool refused = false;
  // A read may time out before the event arrives, so the refusal gets ten tries. The error code
  // tells the two apart.
  for (int i = 0; i < 10 && !refused; ++i)
    refused = !w.Read(tiny.data(), 16, &got, 2000) && win::GetLastError() == win::ERROR_INSUFFICIENT_BUFFER;
  EXPECT_TRUE(refused);
  EXPECT_EQ(got, 0u);
}

TEST_F(ChangeWatcherTest, CancelWakesAReadAndStaysInForce) {
  fs::create_directories(HostC("Data"));
  wfs::ChangeWatcher w;
  ASSERT_TRUE(w.Open(u"C:\\Data", kContent));
  std::vector<uint8_t> buf(1024);
  DWORD got = 0;
  // The read below waits without limit, so the cancel is the one thing that can end it. A lost
  // wake-up would show as a test that hangs.
  std::thread canceller([&] { w.Cancel(); });
  // Whether the cancel comes before or during the wait, the read ends.
  EXPECT_FALSE(w.Read(buf.data(), 1024, &got, 0xFFFFFFFF));
  EXPECT_EQ(win::GetLastError(), win::ERROR_OPERATION_ABORTED);
  canceller.join();
  // A waiting change must not bring the watcher back: once cancelled, later reads end at once with
  // the same error.
  Write("Data/a.exe");
  EXPECT_FALSE(w.Read(buf.data(), 1024, &got, 0xFFFFFFFF));
  EXPECT_EQ(win::GetLastError(), win::ERROR_OPERATION_ABORTED);
}

// A cancel ends a walk of the tree that is under way, or one still to come, so that
// the one who stops never waits for a whole drive to be walked.
TEST_F(ChangeWatcherTest, CancelCutsTheWalkShort) {
  // Three levels under each of 400 names make 1200 folders, so that the walk lasts long enough for
  // a cancel to arrive during it.
  for (int i = 0; i < 400; ++i) fs::create_directories(HostC("Data/d" + std::to_string(i) + "/e/f"));
  {
    wfs::ChangeWatcher w;
    // The request has to be remembered even though nothing is open yet.
    w.Cancel();
    EXPECT_FALSE(w.Open(u"C:\\Data", kContent));
    EXPECT_EQ(win::GetLastError(), win::ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(w.IsOpen());
  }
  wfs::ChangeWatcher w;
  std::thread canceller([&] { w.Cancel(); });
  // Cut short, or walked before the cancel came: either way nothing more is read.
  if (w.Open(u"C:\\Data", kContent)) {
    // Both branches join, because destroying a thread that is still joinable ends the process.
    canceller.join();
    std::vector<uint8_t> buf(1024);
    DWORD got = 0;
    EXPECT_FALSE(w.Read(buf.data(), 1024, &got, 0xFFFFFFFF));
  } else {
    canceller.join();
  }
  EXPECT_EQ(win::GetLastError(), win::ERROR_OPERATION_ABORTED);
}

TEST_F(ChangeWatcherTest, QuietFolderTimesOut) {
  fs::create_directories(HostC("Data"));
  wfs::ChangeWatcher w;
  ASSERT_TRUE(w.Open(u"C:\\Data", kContent));
  std::vector<uint8_t> buf(1024);
  // A timeout has to reset the count as well, so it starts at something other than zero. With a
  // wait of 0 the read just looks once and returns.
  DWORD got = 7;
  EXPECT_FALSE(w.Read(buf.data(), 1024, &got, 0));
  EXPECT_EQ(win::GetLastError(), win::WAIT_TIMEOUT);
  EXPECT_EQ(got, 0u);
}

TEST_F(ChangeWatcherTest, OverflowComesAsAnEmptyBatchAndWatchingGoesOn) {
  // The kernel's queue limit decides how many events are needed to overflow it; 16384 stands in if
  // the limit can't be read.
  const int queued = std::stoi([] {
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    std::string v;
    std::getline(in, v);
    return v.empty() ? std::string("16384") : v;
  }());
  if (queued > 100000) GTEST_SKIP() << "the kernel queue is too large to overflow here";
  fs::create_directories(HostC("Data"));
  wfs::ChangeWatcher w;
  ASSERT_TRUE(w.Open(u"C:\\Data", wfs::FILE_NOTIFY_CHANGE_FILE_NAME));
  // Each pass queues a create and a delete.
  for (int i = 0; i < queued / 2 + 100; ++i) {
    // Creating and deleting alternate because inotify merges neighbouring events that are
    // identical. With a limit of 16384 there are 8292 passes and 16584 events, 200 more than fit.
    std::ofstream(HostC("Data/f"));
    fs::remove(HostC("Data/f"));
  }
  std::vector<uint8_t> buf(10240);
  DWORD got = 1;
  bool empty = false;
  // Records queued before the overflow come first: each takes 16 bytes here, 640 to a batch, so
  // some 26 reads may pass. The overflow itself is a successful read of zero bytes, telling the
  // caller that changes were lost and the folder has to be examined anew.
  for (int i = 0; i < 1000 && !empty; ++i) {
    ASSERT_TRUE(w.Read(buf.data(), 10240, &got, 2000));
    empty = got == 0;
  }
  EXPECT_TRUE(empty);
  Write("Data/after.txt");
  const std::vector<FileNotifyRecord> want = {{wfs::FILE_ACTION_ADDED, u"after.txt"}};
  EXPECT_TRUE(AllIn(want, ReadUntil(w, want)));
}

TEST_F(ChangeWatcherTest, LinksAreNotFollowed) {
  fs::create_directories(HostC("Data"));
  fs::create_directories(HostC("Target"));
  fs::create_directory_symlink(HostC("Target"), HostC("Data/link"));
  wfs::ChangeWatcher w;
  ASSERT_TRUE(w.Open(u"C:\\Data", kContent));
  Write("Target/through-link.exe");
  // Written second on purpose. Once its record has come, an event for the earlier write through
  // the link would have been queued ahead of it.
  Write("Data/direct.exe");
  const auto seen = ReadUntil(w, {{wfs::FILE_ACTION_MODIFIED, u"direct.exe"}});
  for (const auto& r : seen) EXPECT_NE(r.name, u"link\\through-link.exe");
}

TEST_F(ChangeWatcherTest, OpenRefusesMissingFilesAndTheHostRoot) {
  Write("file.txt");
  // The error tells why: nothing at the path, something there that is not a folder, or a tree that
  // is refused as a whole.
  const struct {
    const char16_t* path;
    DWORD error;
  } cases[] = {
      {u"C:\\missing", win::ERROR_PATH_NOT_FOUND},
      {u"C:\\file.txt", win::ERROR_DIRECTORY},
      {u"Z:\\", win::ERROR_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    wfs::ChangeWatcher w;
    EXPECT_FALSE(w.Open(c.path, kContent)) << text::ToUtf8(c.path);
    EXPECT_EQ(win::GetLastError(), c.error) << text::ToUtf8(c.path);
    EXPECT_FALSE(w.IsOpen());
  }
  // Also a drive mounted at the host's root by another name.
  ASSERT_TRUE(machine::SetSetting("mount.D:\\", "/"));
  // The refusal goes by where the path leads and not by the drive letter.
  wfs::ChangeWatcher w;
  EXPECT_FALSE(w.Open(u"D:\\", kContent));
  EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_SUPPORTED);
}

TEST(FileNotifyCodec, RoundTripAndCarefulReading) {
  // The three records start at 0, 24 and 56: the second has a 20-byte name, and the third has no
  // name and is a bare 12-byte header. The batch is 68 bytes long.
  const std::vector<FileNotifyRecord> recs = {{1, u"a.exe"}, {3, u"sub\\bc.doc"}, {5, u""}};
  std::vector<uint8_t> bytes;
  ASSERT_EQ(wfs::EncodeFileNotify(recs, 0, 4096, bytes), 3u);
  std::vector<FileNotifyRecord> back;
  ASSERT_TRUE(wfs::DecodeFileNotify(bytes.data(), bytes.size(), back));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[1].name, u"sub\\bc.doc");
  EXPECT_EQ(bytes[0], 24);  // 12 + 10 bytes of name, rounded up to 4

  // Overwrites a 32-bit field in place, low byte first. In a record the offset to the next one is
  // at 0, the action at 4 and the name's length in bytes at 8.
  const auto le = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  const struct {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    // Records before the fault are kept even though decoding fails. A bad offset in the first
    // record still leaves that record, while a bad name length in it leaves none. The cuts at 30
    // and 40 fall into the second record's header (24 to 36) and name (36 to 56).
    size_t decoded;
  } bad[] = {
      {"offset past the end", [&](auto& b) { le(b, 0, 4000); }, 1},
      {"offset into its own name", [&](auto& b) { le(b, 0, 16); }, 1},
      {"offset not on a 4-byte bound", [&](auto& b) { le(b, 0, 26); }, 1},
      {"name longer than the batch", [&](auto& b) { le(b, 8, 5000); }, 0},
      {"odd name length", [&](auto& b) { le(b, 8, 9); }, 0},
      {"cut inside a header", [&](auto& b) { b.resize(30); }, 1},
      {"cut inside a name", [&](auto& b) { b.resize(40); }, 1},
  };
  for (const auto& c : bad) {
    // Each case spoils a fresh copy, so faults don't add up.
    std::vector<uint8_t> b = bytes;
    c.spoil(b);
    std::vector<FileNotifyRecord> out;
    EXPECT_FALSE(wfs::DecodeFileNotify(b.data(), b.size(), out)) << c.what;
    EXPECT_EQ(out.size(), c.decoded) << c.what;
  }
  // Encoding stops at what fits and says how many it took.
  EXPECT_EQ(wfs::EncodeFileNotify(recs, 0, 30, bytes), 1u);
  // The second argument is the record to begin with, so a caller can go on from the count the
  // previous call returned.
  EXPECT_EQ(wfs::EncodeFileNotify(recs, 1, 4096, bytes), 2u);
}

}  // namespace
