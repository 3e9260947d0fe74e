#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/fs/PinnedPath.h"
#include "support/MachineRoot.h"

namespace {

namespace fs = std::filesystem;
using testsupport::MachineRootTest;

class PinnedPathTest : public MachineRootTest {
 protected:
  void Dir(const std::string& rel, mode_t mode) {
    fs::create_directories(HostC(rel));
    ASSERT_EQ(::chmod(HostC(rel).c_str(), mode), 0);
  }
  void Put(const std::string& rel, const std::string& content) { std::ofstream(HostC(rel)) << content; }
  std::string Get(const std::string& rel) {
    std::ifstream in(HostC(rel));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void Link(const std::string& rel, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), HostC(rel).c_str()), 0);
  }
  static ino_t Inode(const std::string& host) {
    struct stat st {};
    return ::lstat(host.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

// Which links are followed and when the path counts as changeable by others: own
// folders (0755), a folder everybody may write (0777) and a sticky one (1777).
TEST_F(PinnedPathTest, FollowsOnlyLinksNoOtherAccountCanChange) {
  Dir("Own/real", 0755);
  Dir("Open/d", 0777);
  ASSERT_EQ(::chmod(HostC("Open").c_str(), 0777), 0);
  Dir("Sticky", 01777);
  Put("Own/real/f", "own");
  Put("Open/d/f", "open");
  Put("Sticky/f", "sticky");
  Link("Own/lnk", HostC("Own/real"));
  Link("Own/up", "../Sticky");
  Link("Open/lnk", HostC("Own/real"));
  Link("Sticky/lnk", HostC("Own/real"));
  ASSERT_EQ(::mkfifo(HostC("Own/real/fifo").c_str(), 0644), 0);

  struct Case {
    const char16_t* path;
    bool opens;
    bool changeable;
    const char* content;
  } cases[] = {
      {u"C:\\Own\\real\\f", true, false, "own"},
      {u"C:\\own\\REAL\\F", true, false, "own"},        // case-insensitive as every lookup
      {u"C:\\Own\\lnk\\f", true, false, "own"},         // own link in an own folder
      {u"C:\\Own\\up\\f", true, true, "sticky"},        // "..": the folder above may have moved
      {u"C:\\Open\\d\\f", true, true, "open"},          // others may replace "d"
      {u"C:\\Open\\lnk\\f", false, false, nullptr},     // a link others could have planted
      {u"C:\\Sticky\\f", true, false, "sticky"},        // the sticky bit keeps an own entry
      {u"C:\\Sticky\\lnk\\f", true, false, "own"},
      {u"C:\\Own\\real\\fifo", false, false, nullptr},  // no regular file
      {u"C:\\Own\\real\\missing", false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.path));
    wfs::PinnedPath p;
    ASSERT_EQ(p.OpenFile(c.path), c.opens);
    if (!c.opens) continue;
    EXPECT_EQ(p.ChangeableByOthers(), c.changeable);
    char buf[16] = {};
    EXPECT_EQ(::pread(p.Fd(), buf, sizeof buf - 1, 0), static_cast<ssize_t>(std::strlen(c.content)));
    EXPECT_STREQ(buf, c.content);
  }
  wfs::PinnedPath refused;
  EXPECT_FALSE(refused.OpenFile(u"C:\\Open\\lnk\\f"));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
}

TEST_F(PinnedPathTest, LinkOwnedByAnotherAccountIsRefusedEvenInAnOwnFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another account";
  Dir("Own/real", 0755);
  Put("Own/real/f", "own");
  Link("Own/lnk", HostC("Own/real"));
  ASSERT_EQ(::lchown(HostC("Own/lnk").c_str(), 65534, 65534), 0);
  wfs::PinnedPath p;
  EXPECT_FALSE(p.OpenFile(u"C:\\Own\\lnk\\f"));
  // A folder another account owns lets it replace any entry.
  Dir("User/d", 0755);
  Put("User/d/f", "user");
  ASSERT_EQ(::chown(HostC("User").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(p.OpenFile(u"C:\\User\\d\\f"));
  EXPECT_TRUE(p.ChangeableByOthers());
  EXPECT_EQ(p.OwnerUid(), 0u);
}

// What is held stays held: a folder swapped for a link after the pin changes
// nothing the pinned path does.
TEST_F(PinnedPathTest, SwappedFolderDoesNotRedirectWhatWasPinned) {
  Dir("Open/d", 0755);
  ASSERT_EQ(::chmod(HostC("Open").c_str(), 0777), 0);
  Dir("Secret", 0700);
  Put("Open/d/f", "mine");
  Put("Secret/f", "secret");
  const ino_t secret = Inode(HostC("Secret/f"));

  wfs::PinnedPath file;
  ASSERT_TRUE(file.OpenFile(u"C:\\Open\\d\\f"));
  const wfs::FileId id = file.Id();
  fs::rename(HostC("Open/d"), HostC("Open/moved"));
  Link("Open/d", HostC("Secret"));

  wfs::PinnedPath again;
  EXPECT_FALSE(again.OpenFile(u"C:\\Open\\d\\f"));  // the planted link is not followed

  Dir("Stage", 0700);
  wfs::PinnedPath stage;
  ASSERT_TRUE(stage.OpenFolder(u"C:\\Stage", false));
  ASSERT_TRUE(wfs::LinkOrCopyInto(file, stage, "staged"));
  EXPECT_EQ(Get("Stage/staged"), "mine");
  EXPECT_EQ(Inode(HostC("Stage/staged")), Inode(HostC("Open/moved/f")));

  ASSERT_TRUE(file.RemoveNameIfSame());
  EXPECT_FALSE(fs::exists(HostC("Open/moved/f")));
  EXPECT_EQ(Inode(HostC("Secret/f")), secret);
  EXPECT_EQ(Get("Secret/f"), "secret");
  EXPECT_EQ(file.Id(), id);
}

TEST_F(PinnedPathTest, RemoveNameLeavesAReplacedFile) {
  Dir("D", 0755);
  Put("D/f", "first");
  wfs::PinnedPath file;
  ASSERT_TRUE(file.OpenFile(u"C:\\D\\f"));
  fs::remove(HostC("D/f"));
  Put("D/f", "second");
  EXPECT_TRUE(file.RemoveNameIfSame());
  EXPECT_EQ(Get("D/f"), "second");
}

// A new file at its place, never through what stands there, owned as asked.
TEST_F(PinnedPathTest, MoveIntoAsNewNeverWritesThroughWhatStandsThere) {
  Dir("Stage", 0700);
  Dir("Dest", 0755);
  Dir("Secret", 0700);
  Put("Stage/a", "restored");
  Put("Stage/b", "restored");
  Put("Secret/f", "secret");
  Link("Dest/planted", HostC("Secret/f"));
  wfs::PinnedPath stage, free, planted;
  ASSERT_TRUE(stage.OpenFolder(u"C:\\Stage", false));
  ASSERT_TRUE(free.OpenParent(u"C:\\Dest\\new\\deeper\\x.exe", true));
  ASSERT_TRUE(free.NameFree());
  ASSERT_TRUE(planted.OpenParent(u"C:\\Dest\\planted", false));
  EXPECT_FALSE(planted.NameFree());

  const uint32_t uid = ::geteuid() == 0 ? 65534 : ::geteuid();
  ASSERT_TRUE(wfs::MoveIntoAsNew(stage, "a", free, uid, ::getegid(), 0640));
  struct stat st {};
  ASSERT_EQ(::stat(HostC("Dest/new/deeper/x.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_FALSE(fs::exists(HostC("Stage/a")));

  EXPECT_FALSE(wfs::MoveIntoAsNew(stage, "b", planted, 0, 0, 0644));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_EXISTS);
  EXPECT_EQ(Get("Secret/f"), "secret");
  EXPECT_TRUE(fs::is_symlink(HostC("Dest/planted")));
}

}  // namespace
