#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
  std::vector<std::string> Names(const std::string& rel) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(HostC(rel))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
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
  ASSERT_TRUE(wfs::LinkOrCopyInto(file, stage, "staged", 4));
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
TEST_F(PinnedPathTest, PlaceIntoAsNewNeverWritesThroughWhatStandsThere) {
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
  bool sourceLeft = true;
  ASSERT_TRUE(wfs::PlaceIntoAsNew(stage, "a", free, uid, ::getegid(), 0640, sourceLeft));
  EXPECT_FALSE(sourceLeft);  // one volume: renamed, nothing left to remove
  struct stat st {};
  ASSERT_EQ(::stat(HostC("Dest/new/deeper/x.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_FALSE(fs::exists(HostC("Stage/a")));

  EXPECT_FALSE(wfs::PlaceIntoAsNew(stage, "b", planted, 0, 0, 0644, sourceLeft));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_EXISTS);
  EXPECT_EQ(Get("Secret/f"), "secret");
  EXPECT_TRUE(fs::is_symlink(HostC("Dest/planted")));
}

// The staging copy takes the file the scan saw and nothing more: a root file nobody
// else may write is linked; a file another account may write is copied, exactly the
// scanned size; a file whose size changed since the scan is refused and nothing is
// staged, however large it claims to be.
TEST_F(PinnedPathTest, StagingTakesExactlyTheScannedSizeOrNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  const std::string content = "scanned content of 34 bytes, ok!!\n";
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    int64_t resizeTo;  // -1: left as scanned
    bool staged;
    bool linked;
  } cases[] = {
      {"root's own file", 0, 0644, -1, true, true},
      {"another account's file", 65534, 0644, -1, true, false},
      {"root's file a group may write", 0, 0664, -1, true, false},
      {"root's file grown", 0, 0644, 40, false, false},
      {"another account's file grown to 2 GiB", 65534, 0644, int64_t(2) << 30, false, false},
      {"another account's file cut short", 65534, 0644, 3, false, false},
  };
  Dir("Stage", 0700);
  Dir("Open", 0777);
  wfs::PinnedPath stage;
  ASSERT_TRUE(stage.OpenFolder(u"C:\\Stage", false));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put("Open/f", content);
    ASSERT_EQ(::chown(HostC("Open/f").c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(HostC("Open/f").c_str(), c.mode), 0);
    wfs::PinnedPath file;
    ASSERT_TRUE(file.OpenFile(u"C:\\Open\\f"));
    const uint64_t scanned = static_cast<uint64_t>(file.Size());
    ASSERT_EQ(scanned, content.size());
    if (c.resizeTo >= 0) {
      ASSERT_EQ(::truncate(HostC("Open/f").c_str(), c.resizeTo), 0);
    }

    EXPECT_EQ(wfs::LinkOrCopyInto(file, stage, "staged", scanned), c.staged);
    if (!c.staged) {
      EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_INVALID);
      EXPECT_FALSE(fs::exists(HostC("Stage/staged")));
    } else {
      EXPECT_EQ(Get("Stage/staged"), content);
      EXPECT_EQ(Inode(HostC("Stage/staged")) == Inode(HostC("Open/f")), c.linked);
      struct stat st {};
      ASSERT_EQ(::stat(HostC("Stage/staged").c_str(), &st), 0);
      if (!c.linked) {
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
      }
    }
    fs::remove(HostC("Stage/staged"));
    fs::remove(HostC("Open/f"));
  }
}

// Another account's sparse file is staged by copy with its holes: the staged copy
// takes no more room than the file itself, whatever length it claims.
TEST_F(PinnedPathTest, StagingCopyKeepsHoles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  constexpr uint64_t kLength = uint64_t(2) << 30;
  Dir("Stage", 0700);
  Dir("Open", 0777);
  Put("Open/f", "scanned bytes");
  ASSERT_EQ(::truncate(HostC("Open/f").c_str(), static_cast<off_t>(kLength)), 0);
  ASSERT_EQ(::chown(HostC("Open/f").c_str(), 65534, 65534), 0);
  struct stat src {};
  ASSERT_EQ(::stat(HostC("Open/f").c_str(), &src), 0);
  if (src.st_blocks * 512 > (1 << 20)) GTEST_SKIP() << "this file system fills holes";
  wfs::PinnedPath stage, file;
  ASSERT_TRUE(stage.OpenFolder(u"C:\\Stage", false));
  ASSERT_TRUE(file.OpenFile(u"C:\\Open\\f"));
  ASSERT_TRUE(wfs::LinkOrCopyInto(file, stage, "staged", kLength));
  struct stat st {};
  ASSERT_EQ(::stat(HostC("Stage/staged").c_str(), &st), 0);
  EXPECT_NE(st.st_ino, src.st_ino);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kLength);
  EXPECT_LE(st.st_blocks * 512, 1 << 20);
  std::ifstream in(HostC("Stage/staged"), std::ios::binary);
  std::string head(13, '\0');
  in.read(head.data(), 13);
  EXPECT_EQ(head, "scanned bytes");
}

// A held file is read and copied only up to the bound, counted while reading; the copy
// is new, root's alone, and never made through a link at its name.
TEST_F(PinnedPathTest, HeldReadsAndCopiesAreBounded) {
  Dir("D", 0755);
  Dir("Into", 0700);
  Dir("Secret", 0700);
  Put("D/f", std::string(100, 'x'));
  Put("Secret/s", "secret");
  ASSERT_EQ(::chmod(HostC("D/f").c_str(), 0644), 0);
  wfs::PinnedPath file;
  ASSERT_TRUE(file.OpenFile(u"C:\\D\\f"));
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(wfs::ReadHeld(file, 100, bytes));
  EXPECT_EQ(bytes.size(), 100u);
  EXPECT_FALSE(wfs::ReadHeld(file, 99, bytes));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_TOO_LARGE);
  EXPECT_TRUE(bytes.empty());

  const struct {
    const char* name;
    const char16_t* to;
    uint64_t max;
    bool copied;
    DWORD error;
  } cases[] = {
      {"within the bound", u"C:\\Into\\copy", 100, true, 0},
      {"over the bound", u"C:\\Into\\over", 99, false, win::ERROR_FILE_TOO_LARGE},
      {"a link at the name", u"C:\\Into\\planted", 100, false, win::ERROR_FILE_EXISTS},
  };
  Link("Into/planted", HostC("Secret/s"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wfs::PinnedPath to;
    ASSERT_TRUE(to.OpenParent(c.to, false));
    EXPECT_EQ(wfs::CopyHeldInto(file, to, c.max), c.copied);
    if (!c.copied) {
      EXPECT_EQ(win::GetLastError(), c.error);
    }
  }
  EXPECT_EQ(Get("Into/copy"), std::string(100, 'x'));
  struct stat st {};
  ASSERT_EQ(::stat(HostC("Into/copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(HostC("Into/over")));
  EXPECT_EQ(Get("Secret/s"), "secret");
}

// A folder open to others is read and cleaned through descriptors: links, to files or
// folders, are never followed; files over the bound are listed, not read; the total
// has a bound; a new file replaces what stands at its name without writing through it.
TEST_F(PinnedPathTest, HeldFolderWalksNeverLeaveTheFolder) {
  Dir("Open/sub/deeper", 0777);
  ASSERT_EQ(::chmod(HostC("Open").c_str(), 01777), 0);
  Dir("Secret/inner", 0700);
  Put("Secret/s", "secret");
  Put("Secret/inner/t", "secret too");
  Put("Open/top.txt", "top");
  Put("Open/sub/a.log", "a");
  Put("Open/sub/deeper/big.bin", std::string(50, 'b'));
  Put("Open/keep.cab", "kept");
  Link("Open/file-link", HostC("Secret/s"));
  Link("Open/sub/dir-link", HostC("Secret"));

  wfs::PinnedPath open;
  ASSERT_TRUE(open.OpenFolder(u"C:\\Open", false));
  std::vector<wfs::HeldFileData> files, tooLarge;
  ASSERT_TRUE(wfs::ReadFilesBelow(open, 10, 1000, files, &tooLarge));
  std::vector<std::string> read;
  for (const auto& f : files) read.push_back(f.relative + "=" + std::string(f.bytes.begin(), f.bytes.end()));
  EXPECT_EQ(read, (std::vector<std::string>{"keep.cab=kept", "sub/a.log=a", "top.txt=top"}));
  ASSERT_EQ(tooLarge.size(), 1u);
  EXPECT_EQ(tooLarge[0].relative, "sub/deeper/big.bin");
  EXPECT_TRUE(tooLarge[0].bytes.empty());
  EXPECT_FALSE(wfs::ReadFilesBelow(open, 100, 40, files, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_TOO_LARGE);

  Link("Open/new.cab", HostC("Secret/s"));
  wfs::PinnedPath at;
  ASSERT_TRUE(at.OpenParent(u"C:\\Open\\new.cab", false));
  ASSERT_TRUE(wfs::WriteNewInto(at, "cab", 3, 0644));
  EXPECT_FALSE(fs::is_symlink(HostC("Open/new.cab")));
  EXPECT_EQ(Get("Open/new.cab"), "cab");

  EXPECT_TRUE(wfs::RemoveBelow(open, "keep.cab"));
  EXPECT_EQ(Names("Open"), std::vector<std::string>{"keep.cab"});
  EXPECT_EQ(Get("Secret/s"), "secret");
  EXPECT_EQ(Get("Secret/inner/t"), "secret too");
}

// Below a held folder no link is followed at any step, not even one this account
// made; folders are made on the way when asked, and a named tree is removed without
// leaving the folder.
TEST_F(PinnedPathTest, OpeningBelowAHeldFolderNeverFollowsALink) {
  Dir("Open/real/deep", 0777);
  Dir("Secret/inner", 0700);
  Put("Secret/s", "secret");
  Put("Secret/inner/t", "secret too");
  Put("Open/real/deep/f", "held");
  Link("Open/dir-link", HostC("Secret"));
  Link("Open/real/file-link", HostC("Secret/s"));
  wfs::PinnedPath open;
  ASSERT_TRUE(open.OpenFolder(u"C:\Open", false));

  struct Case {
    const char* relative;
    char want;  // p: parent, f: file, d: folder (made when missing)
    bool opens;
  };
  const Case cases[] = {
      {"real/deep/f", 'f', true},          {"real/file-link", 'f', false},  {"dir-link/s", 'f', false},
      {"dir-link/s", 'p', false},          {"dir-link", 'd', false},        {"dir-link/inner", 'd', false},
      {"real/../dir-link/s", 'f', false},  {"real/deep", 'f', false},       {"real/deep/f", 'd', false},
      {"real/new/newer", 'd', true},       {"made/on/the/way/x", 'p', true}, {"", 'p', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.relative) + " " + c.want);
    wfs::PinnedPath p;
    const bool ok = c.want == 'f'   ? p.OpenFileBelow(open, c.relative)
                    : c.want == 'd' ? p.OpenFolderBelow(open, c.relative, true)
                                    : p.OpenParentBelow(open, c.relative, true);
    EXPECT_EQ(ok, c.opens);
  }
  EXPECT_TRUE(fs::is_directory(HostC("Open/real/new/newer")));
  EXPECT_TRUE(fs::is_directory(HostC("Open/made/on/the/way")));
  EXPECT_FALSE(fs::exists(HostC("Secret/inner/new")));

  wfs::PinnedPath f;
  ASSERT_TRUE(f.OpenFileBelow(open, "real/deep/f"));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(wfs::ReadHeld(f, 100, bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "held");

  // What stands at the name goes, never what a link there leads to.
  for (const char* name : {"dir-link", "real/file-link", "real", "missing"}) {
    SCOPED_TRACE(name);
    wfs::PinnedPath at;
    ASSERT_TRUE(at.OpenParentBelow(open, name, false));
    EXPECT_TRUE(wfs::RemoveTreeAt(at));
    EXPECT_TRUE(at.NameFree());
  }
  EXPECT_EQ(Names("Open"), std::vector<std::string>{"made"});
  EXPECT_EQ(Get("Secret/s"), "secret");
  EXPECT_EQ(Get("Secret/inner/t"), "secret too");
}

// A folder others may fill: a walk looks at a bounded number of entries in all,
// across its sub-folders, and counts what it leaves out; a clean-up empties a folder
// of more names than it holds at once.
TEST_F(PinnedPathTest, AWalkLooksAtABoundedNumberOfEntriesAndACleanUpEmptiesAFullFolder) {
  Dir("Open/a", 0777);
  for (const char* f : {"a/1", "a/2", "a/3", "b", "c"}) Put(std::string("Open/") + f, f);
  wfs::PinnedPath open;
  ASSERT_TRUE(open.OpenFolder(u"C:\\Open", false));
  // Which names a full listing keeps is the file system's order: counts only.
  struct Case {
    size_t maxEntries;
    size_t read;
    uint64_t leftOut;  // entries of the folders listed that were not looked at
  } cases[] = {
      {SIZE_MAX, 5, 0}, {6, 5, 0}, {5, 4, 1}, {4, 3, 2}, {3, 2, 3}, {0, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxEntries);
    std::vector<wfs::HeldFileData> files;
    uint64_t leftOut = 99;
    ASSERT_TRUE(wfs::ReadFilesBelow(open, 100, 1000, files, nullptr, c.maxEntries, &leftOut));
    EXPECT_EQ(files.size(), c.read);
    EXPECT_EQ(leftOut, c.leftOut);
  }

  // Two batches and more of names, one kept.
  for (int i = 0; i < 9000; ++i) {
    const int fd = ::open(HostC("Open/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_TRUE(wfs::RemoveBelow(open, "f4500"));
  EXPECT_EQ(Names("Open"), std::vector<std::string>{"f4500"});
}

// A small ext2 volume mounted by loop at a folder of the machine root, for what
// the root's own file system cannot show (a link limit). Unmounted when it ends.
class LoopVolume {
 public:
  LoopVolume(const std::string& image, const std::string& at) : m_image(image), m_at(at) {
    fs::create_directories(at);
    const std::string path = "PATH=\"$PATH:/usr/sbin:/sbin\" ";
    if (std::system(("truncate -s 64M '" + image + "' && " + path + "mkfs.ext2 -q -F '" + image + "' >/dev/null 2>&1")
                        .c_str()) != 0) {
      m_why = "mkfs.ext2 is missing or failed";
      return;
    }
    if (std::system((path + "mount -o loop '" + image + "' '" + at + "' >/dev/null 2>&1").c_str()) != 0) {
      m_why = "this machine does not let root mount a loop device";
      return;
    }
    m_mounted = true;
  }
  ~LoopVolume() {
    if (m_mounted) ::umount2(m_at.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove(m_image, ec);
  }
  bool Mounted() const { return m_mounted; }
  const std::string& Why() const { return m_why; }

 private:
  std::string m_image, m_at, m_why;
  bool m_mounted = false;
};

// A file at its volume's link limit gets no second name: the staging copy is taken
// through the descriptor instead (root's 0600, exactly what was scanned), where one
// link fewer lets it be linked.
TEST_F(PinnedPathTest, AFileAtTheLinkLimitIsStagedByCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a volume";
  LoopVolume volume(root_ + "/vol.img", HostC("Vol"));
  if (!volume.Mounted()) GTEST_SKIP() << volume.Why();
  const std::string content = "scanned at the link limit\n";
  Dir("Vol/Stage", 0700);
  Dir("Vol/d", 0755);
  Put("Vol/d/f", content);
  // Links spread over folders (a long folder is slow to add to) until the volume refuses one.
  std::string last;
  for (int n = 0; n < 70000; ++n) {
    const std::string folder = HostC("Vol/links/" + std::to_string(n / 500));
    if (n % 500 == 0) fs::create_directories(folder);
    const std::string name = folder + "/" + std::to_string(n);
    if (::link(HostC("Vol/d/f").c_str(), name.c_str()) != 0) {
      ASSERT_EQ(errno, EMLINK) << std::strerror(errno);
      break;
    }
    last = name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(HostC("Vol/d/f").c_str(), &st), 0);
  ASSERT_LT(st.st_nlink, 70001u) << "the volume has no link limit";
  const nlink_t limit = st.st_nlink;

  wfs::PinnedPath stage;
  ASSERT_TRUE(stage.OpenFolder(u"C:\\Vol\\Stage", false));
  wfs::PinnedPath file;
  ASSERT_TRUE(file.OpenFile(u"C:\\Vol\\d\\f"));
  ASSERT_TRUE(wfs::LinkOrCopyInto(file, stage, "staged", content.size()));
  EXPECT_EQ(Get("Vol/Stage/staged"), content);
  EXPECT_NE(Inode(HostC("Vol/Stage/staged")), Inode(HostC("Vol/d/f")));
  ASSERT_EQ(::stat(HostC("Vol/Stage/staged").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat(HostC("Vol/d/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, limit);

  // One link fewer: the same file is linked, so the copy above came from the limit.
  fs::remove(HostC("Vol/Stage/staged"));
  ASSERT_EQ(::unlink(last.c_str()), 0);
  ASSERT_TRUE(wfs::LinkOrCopyInto(file, stage, "staged", content.size()));
  EXPECT_EQ(Inode(HostC("Vol/Stage/staged")), Inode(HostC("Vol/d/f")));
}

}  // namespace
