// Root's own files, folders and lock files at fixed names in folders other accounts
// may write to: what another account put there is never taken, followed or held.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "platform/fs/FileSystem.h"
#include "platform/fs/OwnerOnlyFiles.h"
#include "platform/fs/PinnedPath.h"
#include "support/MachineRoot.h"

namespace {

namespace fs = std::filesystem;
using testsupport::MachineRootTest;

constexpr uid_t kOther = 65534;

class OwnerOnlyFilesTest : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
    fs::create_directories(HostC("Open"));
    ASSERT_EQ(::chmod(HostC("Open").c_str(), 01777), 0);
  }
  void Put(const std::string& rel, const std::string& content, mode_t mode, uid_t owner = 0) {
    std::ofstream(HostC(rel), std::ios::binary) << content;
    ASSERT_EQ(::chmod(HostC(rel).c_str(), mode), 0);
    ASSERT_EQ(::lchown(HostC(rel).c_str(), owner, owner), 0);
  }
  std::string Get(const std::string& rel) {
    std::ifstream in(HostC(rel), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static struct stat Look(const std::string& host) {
    struct stat st {};
    ::lstat(host.c_str(), &st);
    return st;
  }
};

TEST_F(OwnerOnlyFilesTest, OnlyRootsOwnFileIsTaken) {
  Put("Open/mine", "root's", 0644);
  Put("Open/other", "planted", 0644, kOther);
  Put("Open/everyone", "open to all", 0666);
  Put("Open/group", "group may write", 0664);
  Put("Victim", "root's elsewhere", 0600);
  ASSERT_EQ(::symlink(HostC("Victim").c_str(), HostC("Open/link").c_str()), 0);
  fs::create_directories(HostC("Open/folder"));
  const struct {
    const char* name;
    bool taken;
    DWORD error;
    bool takenForOther;  // OpenFileOwnedBy(kOther)
  } cases[] = {
      {"mine", true, 0, false},
      {"other", false, win::ERROR_ACCESS_DENIED, true},
      {"everyone", false, win::ERROR_ACCESS_DENIED, false},
      {"group", false, win::ERROR_ACCESS_DENIED, false},
      {"link", false, win::ERROR_ACCESS_DENIED, false},
      {"folder", false, win::ERROR_ACCESS_DENIED, false},
      {"missing", false, win::ERROR_FILE_NOT_FOUND, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string path = u"C:\\Open\\" + text::FromUtf8(c.name);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(wfs::ReadOwnFile(path, bytes, 1 << 20), c.taken);
    if (c.taken) {
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "root's");
    } else {
      EXPECT_EQ(win::GetLastError(), c.error);
      EXPECT_TRUE(bytes.empty());
    }
    wfs::File f;
    EXPECT_EQ(wfs::OpenFileOwnedBy(path, kOther, f), c.takenForOther);
  }
}

// Whatever another account left at the lock's name, held or not, the lock is had at
// once, as a file of root's alone; nothing a planted link points to changes.
TEST_F(OwnerOnlyFilesTest, LockFileIsRootsAloneWhateverWasPlantedAtItsName) {
  Put("Victim", "keep", 0644);
  const struct {
    const char* name;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"nothing", [](const std::string&) {}},
      {"another account's file", [this](const std::string&) { Put("Open/x.lock", "", 0644, kOther); }},
      {"root's file others may open", [this](const std::string&) { Put("Open/x.lock", "", 0644); }},
      {"a link", [this](const std::string& h) { ASSERT_EQ(::symlink(HostC("Victim").c_str(), h.c_str()), 0); }},
      {"a FIFO", [](const std::string& h) { ASSERT_EQ(::mkfifo(h.c_str(), 0666), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = HostC("Open/x.lock");
    fs::remove(host);
    c.plant(host);
    // The planter holds what it planted, as an open file with an exclusive lock.
    const int planted = ::open(host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (planted >= 0) {
      ASSERT_EQ(::flock(planted, LOCK_EX | LOCK_NB), 0);
    }
    {
      wfs::OwnLockFile lock;
      ASSERT_TRUE(lock.Acquire(u"C:\\Open\\x.lock", 5000)) << win::GetLastError();
      const struct stat st = Look(host);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      // Another holder of the same lock waits for it.
      wfs::OwnLockFile second;
      EXPECT_FALSE(second.Acquire(u"C:\\Open\\x.lock", 10));
      EXPECT_EQ(win::GetLastError(), win::ERROR_SHARING_VIOLATION);
      lock.Release();
      EXPECT_TRUE(second.Acquire(u"C:\\Open\\x.lock", 5000));
    }
    if (planted >= 0) ::close(planted);
    EXPECT_EQ(Get("Victim"), "keep");
    EXPECT_EQ(Look(HostC("Victim")).st_mode & 07777, 0644u);
  }
}

TEST_F(OwnerOnlyFilesTest, FolderAnotherAccountMadeIsRefusedAndLeftAsItIs) {
  fs::create_directories(HostC("Open/Theirs"));
  ASSERT_EQ(::chown(HostC("Open/Theirs").c_str(), kOther, kOther), 0);
  fs::create_directories(HostC("Real"));
  ASSERT_EQ(::symlink(HostC("Real").c_str(), HostC("Open/Link").c_str()), 0);
  const struct {
    const char* name;
    bool ok;
  } cases[] = {{"Made", true}, {"Made", true}, {"Theirs", false}, {"Link", false}, {"New\\Deeper", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wfs::EnsureOwnFolder(u"C:\\Open\\" + text::FromUtf8(c.name)), c.ok);
    if (!c.ok) {
      EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
    }
  }
  EXPECT_TRUE(fs::is_directory(HostC("Open/New/Deeper")));
  EXPECT_EQ(Look(HostC("Open/Theirs")).st_uid, kOther);
  EXPECT_TRUE(fs::is_symlink(HostC("Open/Link")));
}

// Clearing the read-only flag changes the file at the name, never what a link there
// points to.
TEST_F(OwnerOnlyFilesTest, AttributesOfALinkNeverReachItsTarget) {
  Put("Victim", "keep", 0444);
  ASSERT_EQ(::symlink(HostC("Victim").c_str(), HostC("Open/f").c_str()), 0);
  EXPECT_TRUE(wfs::SetAttributes(u"C:\\Open\\f", win::FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(Look(HostC("Victim")).st_mode & 07777, 0444u);
  Put("Open/g", "mine", 0444);
  EXPECT_TRUE(wfs::SetAttributes(u"C:\\Open\\g", win::FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(Look(HostC("Open/g")).st_mode & 07777, 0644u);
  EXPECT_TRUE(wfs::SetAttributes(u"C:\\Open\\g", win::FILE_ATTRIBUTE_READONLY | win::FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(Look(HostC("Open/g")).st_mode & 07777, 0444u);
  EXPECT_TRUE(wfs::GetAttributes(u"C:\\Open\\g") & win::FILE_ATTRIBUTE_HIDDEN);
}

// A copy into a folder users may write: a sub-folder another account made there, a
// link at a file's or a folder's name, are replaced through the held folder; nothing
// outside it changes.
TEST_F(OwnerOnlyFilesTest, CopyIntoAFolderOpenToUsersReplacesWhatWasPlanted) {
  fs::create_directories(HostC("Src/sub"));
  Put("Src/a.log", "a", 0644);
  Put("Src/sub/b.log", "b", 0400);
  Put("Src/.~left", "x", 0644);
  Put("Victim", "keep", 0644);
  fs::create_directories(HostC("VictimDir"));
  fs::create_directories(HostC("Open/sub"));
  ASSERT_EQ(::chown(HostC("Open/sub").c_str(), kOther, kOther), 0);
  ASSERT_EQ(::symlink(HostC("Victim").c_str(), HostC("Open/sub/b.log").c_str()), 0);
  ASSERT_EQ(::symlink(HostC("Victim").c_str(), HostC("Open/a.log").c_str()), 0);
  wfs::PinnedPath from, to;
  ASSERT_TRUE(from.OpenFolder(u"C:\\Src", false));
  ASSERT_TRUE(to.OpenFolder(u"C:\\Open", false));
  EXPECT_TRUE(wfs::CopyFilesInto(from, to, true));
  EXPECT_EQ(Get("Open/a.log"), "a");
  EXPECT_EQ(Get("Open/sub/b.log"), "b");
  EXPECT_EQ(Look(HostC("Open/sub")).st_uid, 0u);
  EXPECT_EQ(Look(HostC("Open/sub/b.log")).st_mode & 07777, 0400u);
  EXPECT_FALSE(fs::exists(HostC("Open/.~left")));
  EXPECT_EQ(Get("Victim"), "keep");
  // A folder's name swapped for a link: the link goes, its target stays empty.
  fs::remove_all(HostC("Open/sub"));
  ASSERT_EQ(::symlink(HostC("VictimDir").c_str(), HostC("Open/sub").c_str()), 0);
  EXPECT_TRUE(wfs::CopyFilesInto(from, to, true));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(HostC("Open/sub"))));
  EXPECT_TRUE(fs::is_empty(HostC("VictimDir")));
}

}  // namespace
