/*
 * Runs the file helpers on a simulated C: drive kept in a host folder: listing, counting, deleting
 * now or at the next start, sizes, drive types, path parts and shortcuts. Trees are built with
 * host calls through HostC, the helpers are called with Windows paths, and the outcome is read
 * back from the host. Much of the care goes to links: a walk or a tree delete must stay inside the
 * folder it was given. Files in use and a damaged registry are staged to reach the failure paths.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/SysUtilFile.h"
#include "platform/fs/Drives.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/PendingRename.h"
#include "platform/fs/Tree.h"
#include "platform/machine/Machine.h"
#include "platform/registry/Registry.h"
#include "support/MachineRoot.h"
#include "support/ShellLinkBuilder.h"

namespace {

using testsupport::MachineRootTest;
namespace fs = std::filesystem;

class SysUtilFileTest : public MachineRootTest {
 protected:
  // The registry state is dropped before the base class takes the machine down, so queued
  // deletions from one test do not reach the next.
  void TearDown() override {
    reg::ResetForTests();
    MachineRootTest::TearDown();
  }
  // Makes the parent folders too, so a test can name a deep file on an empty drive. Existing
  // content is overwritten.
  void Touch(const std::string& rel, const std::string& content = "x") {
    fs::create_directories(fs::path(HostC(rel)).parent_path());
    std::ofstream(HostC(rel)) << content;
  }
  // For results whose order the test does not want to depend on.
  static std::vector<CString> Sorted(std::vector<CString> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // A folder outside the drive that links in the tree point to.
  std::string Outside() {
    const std::string o = root_ + "/outside";
    fs::create_directories(o + "/deep");
    // There is a file at both levels, so a delete that passed through a link would show whether it
    // took only the top or went deeper.
    std::ofstream(o + "/keep.txt") << "keep";
    std::ofstream(o + "/deep/keep2.txt") << "keep";
    return o;
  }
};

TEST_F(SysUtilFileTest, WalksSkipDotNamesButTreeDeleteRemovesThem) {
  Touch("t/.hidden");
  Touch("t/sub/.cfg");
  Touch("t/a.txt");
  std::vector<CString> files, dirs;
  ASSERT_TRUE(SysUtil::ListFiles(u"C:\\t", files, true));
  EXPECT_EQ(files, std::vector<CString>{u"C:\\t\\a.txt"});
  ASSERT_TRUE(SysUtil::ListFilesAndDirs(u"C:\\t", files, dirs, true));
  EXPECT_EQ(dirs, std::vector<CString>{u"C:\\t\\sub"});
  // The delete has to see the dot names that the listings leave out. Otherwise .hidden and .cfg
  // would remain and the folders around them could not be removed.
  ASSERT_TRUE(SysUtil::DeleteDirectoryTree(u"C:\\t", true, true));
  EXPECT_FALSE(fs::exists(HostC("t")));
}

TEST_F(SysUtilFileTest, ListsFolderBeforeItsContentAndFailForMissingFolders) {
  Touch("w/b/x.txt");
  Touch("w/a.txt");
  std::vector<CString> files, dirs;
  ASSERT_TRUE(SysUtil::ListFilesAndDirs(u"C:\\w", files, dirs, true));
  EXPECT_EQ(files, (std::vector<CString>{u"C:\\w\\a.txt", u"C:\\w\\b\\x.txt"}));
  // Cleared between calls so that each comparison sees the result of one call only.
  dirs.clear();
  ASSERT_TRUE(SysUtil::ListSubDirs(u"C:\\w", dirs, false));
  EXPECT_EQ(dirs, std::vector<CString>{u"C:\\w\\b"});
  files.clear();
  ASSERT_TRUE(SysUtil::ListFiles(u"C:\\w", files, false));
  EXPECT_EQ(files, std::vector<CString>{u"C:\\w\\a.txt"});
  // A missing folder, a file in place of a folder and an empty path are all failures, not empty
  // lists.
  EXPECT_FALSE(SysUtil::ListFiles(u"C:\\missing", files, true));
  EXPECT_FALSE(SysUtil::ListFiles(u"C:\\w\\a.txt", files, true));
  EXPECT_FALSE(SysUtil::ListFiles(u"", files, true));
  EXPECT_FALSE(SysUtil::ListSubDirs(u"C:\\missing", dirs, true));
}

TEST_F(SysUtilFileTest, WalksNeverFollowLinksNorBlockOnFifos) {
  const std::string out = Outside();
  Touch("w/real.txt");
  fs::create_directory_symlink(out, HostC("w/dirlink"));
  fs::create_symlink(out + "/keep.txt", HostC("w/filelink"));
  ASSERT_EQ(::mkfifo(HostC("w/fifo").c_str(), 0600), 0);
  // A FIFO nobody writes to would block any reader: nothing may open it.
  std::vector<CString> files, dirs;
  ASSERT_TRUE(SysUtil::ListFilesAndDirs(u"C:\\w", files, dirs, true));
  EXPECT_EQ(Sorted(files), (std::vector<CString>{u"C:\\w\\filelink", u"C:\\w\\real.txt"}));
  EXPECT_EQ(dirs, std::vector<CString>{u"C:\\w\\dirlink"});  // listed like a junction, never entered
  // The count covers real.txt and filelink. The folder link and the FIFO are not files to it.
  EXPECT_EQ(SysUtil::CountFiles(u"C:\\w", true, nullptr, nullptr), 2);
  // A walk that starts at a link does not go through it.
  EXPECT_FALSE(SysUtil::ListFiles(u"C:\\w\\dirlink", files, true));
  // Counting has no failure result for this case: where the listing returns false, the count is
  // simply 0.
  EXPECT_EQ(SysUtil::CountFiles(u"C:\\w\\dirlink", true, nullptr, nullptr), 0);
}

// Links are planted at the top and one level down, to a folder and to a file. Each link must go
// itself, while its target keeps its content.
TEST_F(SysUtilFileTest, TreeDeleteNeverLeavesItsRootThroughALink) {
  const std::string out = Outside();
  Touch("t/a.txt");
  Touch("t/sub/b.txt");
  fs::create_directory_symlink(out, HostC("t/dirlink"));
  fs::create_directory_symlink(out, HostC("t/sub/deeplink"));
  fs::create_symlink(out + "/keep.txt", HostC("t/filelink"));
  ASSERT_EQ(::mkfifo(HostC("t/sub/fifo").c_str(), 0600), 0);
  ASSERT_TRUE(SysUtil::DeleteDirectoryTree(u"C:\\t", true, true));
  // symlink_status looks at the entry without following it, so even a link with no target would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(HostC("t"))));
  EXPECT_TRUE(fs::exists(out + "/keep.txt"));
  EXPECT_TRUE(fs::exists(out + "/deep/keep2.txt"));

  // A root that is itself a link is not a folder to delete.
  fs::create_directory_symlink(out, HostC("rootlink"));
  EXPECT_FALSE(SysUtil::DeleteDirectoryTree(u"C:\\rootlink", true, true));
  EXPECT_TRUE(fs::exists(out + "/keep.txt"));
  EXPECT_TRUE(fs::is_symlink(HostC("rootlink")));
}

TEST_F(SysUtilFileTest, TreeDeleteOptions) {
  Touch("t/a.txt");
  Touch("t/sub/b.txt");
  fs::permissions(HostC("t/a.txt"), fs::perms::owner_read);  // read-only is no obstacle
  // Without recursion the subfolder stays, so the folder cannot go.
  EXPECT_FALSE(SysUtil::DeleteDirectoryTree(u"C:\\t", false, true));
  EXPECT_FALSE(fs::exists(HostC("t/a.txt")));
  EXPECT_TRUE(fs::exists(HostC("t/sub/b.txt")));
  // Keep the folder, empty it.
  Touch("t/c.txt");
  // The path ends in a backslash on purpose; both spellings must name the same folder.
  EXPECT_TRUE(SysUtil::DeleteDirectoryTree(u"C:\\t\\", true, false));
  EXPECT_TRUE(fs::is_directory(HostC("t")));
  EXPECT_TRUE(fs::is_empty(HostC("t")));
  // A file in use stays; the rest goes.
  Touch("t/busy.txt");
  Touch("t/free.txt");
  // Makes the file behave as if another program had it open. The delete must carry on past it,
  // then report false because the folder cannot be emptied.
  wfs::InjectInUse(u"C:\\t\\busy.txt", true);
  EXPECT_FALSE(SysUtil::DeleteDirectoryTree(u"C:\\t", true, true));
  EXPECT_TRUE(fs::exists(HostC("t/busy.txt")));
  EXPECT_FALSE(fs::exists(HostC("t/free.txt")));
  wfs::InjectInUse(u"C:\\t\\busy.txt", false);
  EXPECT_FALSE(SysUtil::DeleteDirectoryTree(u"", true, true));
  EXPECT_FALSE(SysUtil::DeleteDirectoryTree(u"C:\\missing", true, true));
}

TEST_F(SysUtilFileTest, WalkNeverEntersAFolderSwappedForALinkMidWalk) {
  const std::string out = Outside();
  Touch("w/sub/inner.txt");
  std::vector<std::u16string> seen;
  ASSERT_TRUE(wfs::WalkTree(u"C:\\w", true, [&](const std::u16string& path, const wfs::FindData&) {
    seen.push_back(path);
    if (path == u"C:\\w\\sub") {
      // Between listing and entering, someone puts a link where the folder was.
      fs::rename(HostC("w/sub"), HostC("w/moved"));
      fs::create_directory_symlink(out, HostC("w/sub"));
    }
    return wfs::WalkAction::Continue;
  }));
  EXPECT_EQ(seen, std::vector<std::u16string>{u"C:\\w\\sub"});
}

int g_asked = 0;
// The comma counts the question first and then gives the answer. True asks CountFiles to stop,
// false lets it go on.
bool AnswerTrue(void*) { return ++g_asked, true; }
bool AnswerFalse(void*) { return ++g_asked, false; }

TEST_F(SysUtilFileTest, CountFilesAsksItsCallbackEveryHundredFiles) {
  fs::create_directories(HostC("c/sub"));
  // The temporary stream creates an empty file and closes it at once, so 250 files do not mean 250
  // open handles.
  for (int i = 0; i < 250; ++i) std::ofstream(HostC("c/sub/f" + std::to_string(i)));
  Touch("c/.skip/x");
  // The callbacks ignore the context; what matters is that its address is not null, since a null
  // context turns the questions off.
  int ctx = 0;
  g_asked = 0;
  // Stopping at the first question, after 100 files, gives -1 and not the count so far.
  EXPECT_EQ(SysUtil::CountFiles(u"C:\\c", true, AnswerTrue, &ctx), -1);
  EXPECT_EQ(g_asked, 1);
  g_asked = 0;
  EXPECT_EQ(SysUtil::CountFiles(u"C:\\c", true, AnswerFalse, &ctx), 250);
  // 250 files pass two full hundreds, at 100 and at 200, so there are two questions. The file
  // below .skip is not in the count.
  EXPECT_EQ(g_asked, 2);
  g_asked = 0;
  EXPECT_EQ(SysUtil::CountFiles(u"C:\\c", true, AnswerTrue, nullptr), 250);  // no context: never asked
  EXPECT_EQ(g_asked, 0);
  EXPECT_EQ(SysUtil::CountFiles(u"C:\\c", false, nullptr, nullptr), 0);
  EXPECT_EQ(SysUtil::CountFiles(u"", true, nullptr, nullptr), 0);
}

TEST_F(SysUtilFileTest, DeleteOrOnRebootReportsWhatHappened) {
  Touch("d/now.txt");
  // Starts as true, so the false checked below must have been written by the call.
  bool pending = true;
  EXPECT_TRUE(SysUtil::DeleteFileOrOnReboot(u"C:\\d\\now.txt", pending));
  EXPECT_FALSE(pending);
  EXPECT_FALSE(fs::exists(HostC("d/now.txt")));

  // Nothing to delete is not a success.
  EXPECT_FALSE(SysUtil::DeleteFileOrOnReboot(u"C:\\d\\gone.txt", pending));
  EXPECT_FALSE(pending);
  EXPECT_FALSE(SysUtil::DeleteFileOnReboot(u""));

  Touch("d/busy.txt");
  wfs::InjectInUse(u"C:\\d\\busy.txt", true);
  // True covers both outcomes, deleted now or queued. Only the pending flag tells the caller that
  // the file is still there.
  EXPECT_TRUE(SysUtil::DeleteFileOrOnReboot(u"C:\\d\\busy.txt", pending));
  EXPECT_TRUE(pending);
  const auto queued = wfs::PendingRenames();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].from, u"C:\\d\\busy.txt");
  // An empty target is how the queue says "delete" and not "rename".
  EXPECT_EQ(queued[0].to, u"");
  // The file has to be free again before the queue runs, as it would be after a restart.
  wfs::InjectInUse(u"C:\\d\\busy.txt", false);
  EXPECT_EQ(wfs::RunPendingRenames(), 1);  // the next start
  EXPECT_FALSE(fs::exists(HostC("d/busy.txt")));
  EXPECT_TRUE(wfs::PendingRenames().empty());
}

TEST_F(SysUtilFileTest, DeleteOrOnRebootFailsWhenTheQueueCannotBeWritten) {
  Touch("d/busy.txt");
  wfs::InjectInUse(u"C:\\d\\busy.txt", true);
  // The registry state is reset before its file is overwritten, so that the next use has to read
  // the damaged file. The deferred delete is queued through the registry, and with that unreadable
  // the call can neither delete nor postpone.
  reg::ResetForTests();
  std::ofstream(reg::DatabasePath(), std::ios::trunc) << std::string(4096, 'J');  // a damaged registry
  bool pending = true;
  EXPECT_FALSE(SysUtil::DeleteFileOrOnReboot(u"C:\\d\\busy.txt", pending));
  EXPECT_FALSE(pending);
  wfs::InjectInUse(u"C:\\d\\busy.txt", false);
}

TEST_F(SysUtilFileTest, ExistenceAndSize) {
  Touch("Windows/f.txt", "12345");
  EXPECT_TRUE(SysUtil::DirectoryExists(u"C:\\Windows\\"));
  // Names match without regard to case, as on Windows, although the host's file system may tell
  // them apart.
  EXPECT_TRUE(SysUtil::DirectoryExists(u"C:\\windows"));
  EXPECT_FALSE(SysUtil::DirectoryExists(u""));
  EXPECT_FALSE(SysUtil::DirectoryExists(u"C:\\Windows\\f.txt"));
  EXPECT_TRUE(SysUtil::FileExists(u"C:\\Windows\\F.TXT"));
  EXPECT_TRUE(SysUtil::FileExistsNoRedirect(u"C:\\Windows\\f.txt"));
  EXPECT_FALSE(SysUtil::FileExists(u"C:\\Windows"));
  EXPECT_EQ(SysUtil::GetFileSize64(u"C:\\Windows\\f.txt"), 5);
  // -1 stands for "no such file", folders included, which keeps 0 free for an empty file.
  EXPECT_EQ(SysUtil::GetFileSize64(u"C:\\Windows"), -1);
  EXPECT_EQ(SysUtil::GetFileSize64(u"C:\\none"), -1);
  // Beyond 4 GB (sparse).
  const int fd = ::open(HostC("big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // The size is 5368709123 bytes. Cut to 32 bits it would read 1073741827, so the check fails if
  // the high half is lost.
  ASSERT_EQ(::ftruncate(fd, (5ll << 30) + 3), 0);
  ::close(fd);
  EXPECT_EQ(SysUtil::GetFileSize64(u"C:\\big.bin"), (5ll << 30) + 3);
  EXPECT_TRUE(SysUtil::ForceDeleteFile(u"C:\\big.bin"));
  // The file went with the first call, and deleting what is not there is reported as failure.
  EXPECT_FALSE(SysUtil::ForceDeleteFile(u"C:\\big.bin"));
}

TEST_F(SysUtilFileTest, DrivesAndTheirTypes) {
  std::vector<CString> drives;
  SysUtil::GetLogicalDriveList(drives);
  // The list holds bare letters, without colon or backslash. GetDriveTypeOf accepts that form and
  // the two longer ones.
  EXPECT_NE(std::find(drives.begin(), drives.end(), u"C"), drives.end());
  EXPECT_NE(std::find(drives.begin(), drives.end(), u"Z"), drives.end());
  EXPECT_EQ(SysUtil::GetDriveTypeOf(u"C"), wfs::DRIVE_FIXED);
  EXPECT_EQ(SysUtil::GetDriveTypeOf(u"C:"), wfs::DRIVE_FIXED);
  EXPECT_EQ(SysUtil::GetDriveTypeOf(u"C:\\"), wfs::DRIVE_FIXED);
  EXPECT_EQ(SysUtil::GetDriveTypeOf(u"Q"), wfs::DRIVE_NO_ROOT_DIR);
}

TEST(SysUtilPathPartsTest, PlainStringHelpers) {
  struct Case {
    CString path, parent, last;
  };
  // A parent directly below the drive keeps its backslash, "C:\", because "C:" alone means
  // something else. A path ending in a backslash has an empty last part. The last row is 303
  // characters long, beyond the 260 of MAX_PATH, and gives two empty answers instead of a
  // shortened path.
  const Case cases[] = {
      {u"C:\\", u"", u""},
      {u"C:\\dir\\file.txt", u"C:\\dir", u"file.txt"},
      {u"C:\\file", u"C:\\", u"file"},
      {u"C:\\dir\\", u"C:\\dir", u""},
      {u"\\\\srv\\share\\f", u"\\\\srv\\share", u"f"},
      {u"file.txt", u"", u"file.txt"},
      {u"C:\\" + CString(300, u'a'), u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SysUtil::GetParentDir(c.path), c.parent) << text::ToUtf8(c.path);
    EXPECT_EQ(SysUtil::GetLastPathPart(c.path), c.last) << text::ToUtf8(c.path);
  }
  EXPECT_EQ(SysUtil::FindExtension(u"archive.tar.gz", false), u"gz");
  EXPECT_EQ(SysUtil::FindExtension(u"archive.tar.gz", true), u".gz");
  EXPECT_EQ(SysUtil::FindExtension(u"README", false), u"");
  // A dot in a folder name is not an extension, and neither is a tail with a space in it, as the
  // next check shows.
  EXPECT_EQ(SysUtil::FindExtension(u"C:\\a.dir\\file", true), u"");
  EXPECT_EQ(SysUtil::FindExtension(u"C:\\x.y z", true), u"");
  EXPECT_EQ(SysUtil::GetFileName(u"C:\\dir\\file.txt"), u"file.txt");
  EXPECT_EQ(SysUtil::GetFileExtension(u"C:\\dir\\archive.tar.gz", false), u"gz");
  EXPECT_EQ(SysUtil::GetFileExtension(u"C:\\dir\\archive.tar.gz", true), u".gz");
}

TEST_F(SysUtilFileTest, ResolveShortcutReadsTheTargetOrGivesNothing) {
  const auto link = testsupport::MakeShellLink("C:\\Program Files\\App\\app.exe", u"", u"/x");
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\app.lnk", link));
  EXPECT_EQ(SysUtil::ResolveShortcut(u"C:\\app.lnk"), u"C:\\Program Files\\App\\app.exe");
  // This link carries two targets, a plain path and one with a variable. The one with the variable
  // wins and is returned unexpanded.
  const auto env = testsupport::MakeShellLink("C:\\Windows\\notepad.exe", u"%windir%\\notepad.exe");
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\env.lnk", env));
  EXPECT_EQ(SysUtil::ResolveShortcut(u"C:\\env.lnk"), u"%windir%\\notepad.exe");  // raw form
  Touch("plain.lnk", "not a link at all");
  EXPECT_EQ(SysUtil::ResolveShortcut(u"C:\\plain.lnk"), u"");
  EXPECT_EQ(SysUtil::ResolveShortcut(u"C:\\missing.lnk"), u"");
  // Cut short anywhere: never a path, never a crash.
  for (size_t n = 0; n < link.size(); n += 7) {
    ASSERT_TRUE(wfs::WriteAtomic(u"C:\\cut.lnk", link.data(), n));
    const CString p = SysUtil::ResolveShortcut(u"C:\\cut.lnk");
    EXPECT_TRUE(p.empty() || p == u"C:\\Program Files\\App\\app.exe") << n;
  }
}

}  // namespace
