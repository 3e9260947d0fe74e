/*
 * Tests the queue of renames and deletions that wfs puts off until the next start. Files are made
 * on the host side of the test machine's C: drive, queued through MoveFileDelayUntilReboot, read
 * back with PendingRenames and carried out with RunPendingRenames. The queue lives in the
 * registry, so tests that fork first reset the registry state the child would otherwise inherit.
 * Besides order and results, the tests cover a killed run, the raw stored value, a missing source
 * and writers in several threads and processes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fs/FileSystem.h"
#include "platform/fs/PendingRename.h"
#include "platform/registry/Registry.h"
#include "platform/text/Format.h"
#include "support/MachineRoot.h"
#include "support/QuietFork.h"

namespace {

namespace fs = std::filesystem;
using testsupport::MachineRootTest;

class PendingRenameTest : public MachineRootTest {
 protected:
  void Touch(const std::string& rel, const std::string& content = "x") {
    fs::create_directories(fs::path(HostC(rel)).parent_path());
    std::ofstream(HostC(rel)) << content;
  }
  // A file that is missing or can't be opened reads as an empty string, so comparing with expected
  // text also catches a lost file.
  std::string Content(const std::string& rel) {
    std::ifstream in(HostC(rel));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

struct Op {
  const char16_t* from;
  const char16_t* to;  // "" deletes
  bool replace;
};

TEST_F(PendingRenameTest, EveryQueuedOperationIsKeptInOrderAndCarriedOut) {
  struct Case {
    const char* what;
    std::vector<Op> ops;
  } cases[] = {
      {"delete then rename", {{u"C:\\q\\a", u"", false}, {u"C:\\q\\b", u"C:\\q\\b2", false}}},
      {"two deletes", {{u"C:\\q\\a", u"", false}, {u"C:\\q\\b", u"", false}}},
      {"rename, delete, replace, delete",
       {{u"C:\\q\\a", u"C:\\q\\a2", false},
        {u"C:\\q\\b", u"", false},
        {u"C:\\q\\c", u"C:\\q\\keep", true},
        {u"C:\\q\\d", u"", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(HostC("q"));
    // Each file holds its own relative name, so the content found at a target later tells which
    // source arrived there.
    for (const char* f : {"q/a", "q/b", "q/c", "q/d"}) Touch(f, f);
    Touch("q/keep", "old");
    for (const Op& op : c.ops) ASSERT_TRUE(wfs::MoveFileDelayUntilReboot(op.from, op.to, op.replace));

    const auto queued = wfs::PendingRenames();
    // Must stop the test on a mismatch: the loop below indexes c.ops by positions of the queue.
    ASSERT_EQ(queued.size(), c.ops.size());
    for (size_t i = 0; i < queued.size(); ++i) {
      // Paths come back in plain C: form and replacement as a flag, although the stored value
      // carries prefixes for both.
      EXPECT_EQ(queued[i].from, c.ops[i].from) << i;
      EXPECT_EQ(queued[i].to, c.ops[i].to) << i;
      EXPECT_EQ(queued[i].replaceExisting, c.ops[i].replace) << i;
    }

    // Deletions count like renames, so the last case returns 4.
    EXPECT_EQ(wfs::RunPendingRenames(), static_cast<int>(c.ops.size()));
    EXPECT_TRUE(wfs::PendingRenames().empty());
    for (const Op& op : c.ops) {
      EXPECT_FALSE(wfs::Exists(op.from));
      if (*op.to) {
        EXPECT_TRUE(wfs::Exists(op.to));
      }
    }
  }
  // Only the last case replaces q/keep, and its files are still there after the loop.
  EXPECT_EQ(Content("q/keep"), "q/c");  // replaced
}

// A start killed after any operation: the entries not yet carried out stay queued
// and the next start finishes them; every file ends at its target exactly once.
TEST_F(PendingRenameTest, AStartKilledAfterAnyOperationLeavesTheRestQueued) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a threaded process into a forked child";
#endif
  const std::vector<Op> ops = {{u"C:\\q\\a", u"C:\\q\\a2", false},
                               {u"C:\\q\\b", u"", false},
                               {u"C:\\q\\c", u"C:\\q\\keep", true}};
  for (int killAfter = 1; killAfter <= static_cast<int>(ops.size()); ++killAfter) {
    SCOPED_TRACE(killAfter);
    fs::remove_all(HostC("q"));
    for (const char* f : {"q/a", "q/b", "q/c"}) Touch(f, f);
    Touch("q/keep", "old");
    for (const Op& op : ops) ASSERT_TRUE(wfs::MoveFileDelayUntilReboot(op.from, op.to, op.replace));
    reg::ResetForTests();  // the child opens the database for itself
    const pid_t child = testsupport::QuietFork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int steps = 0;
      // The hook runs after an operation but before its entry leaves the queue; the size expected
      // below depends on that order.
      wfs::SetPendingRenameStepHookForTests([&] {
        if (++steps == killAfter) ::raise(SIGKILL);
      });
      wfs::RunPendingRenames();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that got through the queue before step killAfter would exit with 0 and fail here.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The operation done is still queued (its entry goes after it), those after it too.
    EXPECT_EQ(wfs::PendingRenames().size(), ops.size() - killAfter + 1);
    // With killAfter 1, all 3 entries remain and the first has already been done. The second run
    // must get past its missing source without harming q/a2.
    wfs::RunPendingRenames();
    EXPECT_TRUE(wfs::PendingRenames().empty());
    EXPECT_EQ(Content("q/a2"), "q/a");
    EXPECT_FALSE(fs::exists(HostC("q/b")));
    EXPECT_EQ(Content("q/keep"), "q/c");
    EXPECT_FALSE(fs::exists(HostC("q/a")) || fs::exists(HostC("q/c")));
  }
}

TEST_F(PendingRenameTest, QueueAsWindowsKeepsIt) {
  Touch("q/a");
  Touch("q/b");
  ASSERT_TRUE(wfs::MoveFileDelayUntilReboot(u"C:\\q\\a", u""));
  ASSERT_TRUE(wfs::MoveFileDelayUntilReboot(u"C:\\q\\b", u"C:\\q\\c", true));
  HKEY key = nullptr;
  ASSERT_EQ(win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                              win::KEY_QUERY_VALUE, &key),
            win::ERROR_SUCCESS);
  DWORD type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(reg::QueryValue(key, u"PendingFileRenameOperations", type, data), win::ERROR_SUCCESS);
  win::RegCloseKey(key);
  EXPECT_EQ(type, win::REG_MULTI_SZ);
  std::u16string all;
  // Joins little-endian byte pairs into UTF-16 units: 0x5C, 0x00 becomes a backslash.
  for (size_t i = 0; i + 1 < data.size(); i += 2) all.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  // Items are pairs of source and target. The second of the two NULs after the first path is an
  // empty target, meaning delete, so a reader that stops at the first empty string would lose the
  // second pair. The "!" marks replacement.
  static constexpr char16_t kWindowsForm[] = u"\\??\\C:\\q\\a\0\0\\??\\C:\\q\\b\0!\\??\\C:\\q\\c\0\0";
  // The length is passed because the text has NULs inside; minus 1 drops the terminator the
  // compiler adds to the literal.
  EXPECT_EQ(all, std::u16string(kWindowsForm, std::size(kWindowsForm) - 1));
}

TEST_F(PendingRenameTest, MissingSourceQueuesNothing) {
  EXPECT_FALSE(wfs::MoveFileDelayUntilReboot(u"C:\\q\\none", u""));
  // Read straight after the refused call, before another call can change the last error.
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(wfs::PendingRenames().empty());
  EXPECT_EQ(wfs::RunPendingRenames(), 0);
}

TEST_F(PendingRenameTest, ThreadsAndProcessesQueuingAtOnceLoseNothing) {
  constexpr int kPerWriter = 12;
  auto name = [](int writer, int i) { return Format(u"C:\\q\\w%d_%d", writer, i); };
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < kPerWriter; ++i) Touch("q/w" + std::to_string(w) + "_" + std::to_string(i));
  reg::ResetForTests();  // the child opens the database for itself

  // Forks before the threads start: a child gets only the calling thread, and a lock held by
  // another would stay locked in it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = true;
    // The call stands before "&& ok" so that one failure doesn't skip the remaining entries.
    for (int i = 0; i < kPerWriter; ++i) ok = wfs::MoveFileDelayUntilReboot(name(3, i), u"") && ok;
    ::_exit(ok ? 0 : 1);
  }
  std::vector<std::thread> threads;
  // w is captured by value since the loop changes it while earlier threads run.
  for (int w = 0; w < 3; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        // Deletions and renames mixed, so an empty target sits between the writers' items.
        const std::u16string to = i % 2 ? std::u16string() : name(w, i) + u".moved";
        EXPECT_TRUE(wfs::MoveFileDelayUntilReboot(name(w, i), to));
      }
    });
  for (std::thread& t : threads) t.join();
  int status = 0;
  // Both the threads and the child must have finished before the queue is counted: 4 writers of 12
  // give 48 entries.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(wfs::PendingRenames().size(), 4u * kPerWriter);
  EXPECT_EQ(wfs::RunPendingRenames(), 4 * kPerWriter);
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < kPerWriter; ++i) EXPECT_FALSE(wfs::Exists(name(w, i)));
}

}  // namespace
