// Root's lists, their temporaries and lock files at fixed names in a program folder
// that other accounts may write to: what another account put there is never taken
// for a list, written through or left able to hold the services back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "ProtectionTest.h"
#include "protection/ExclusionListFile.h"
#include "protection/IODigitalSignatureExclude.h"
#include "protection/IORansomExclude.h"
#include "protection/LogUpdateRequest.h"
#include "protection/UserExcludeFile.h"

namespace {

namespace fs = std::filesystem;
using testsupport::kProgramDir;
using testsupport::ProtectionTest;

constexpr uid_t kOther = 65534;

class PlantedNamesTest : public ProtectionTest {
 protected:
  void SetUp() override {
    ProtectionTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
    ASSERT_EQ(::chmod(Host(kProgramDir).c_str(), 01777), 0);
    std::ofstream(HostC("Victim"), std::ios::binary) << "keep";
  }
  static std::string Host(WStr path) { return wfs::ToHost(path); }
  static struct stat Look(const std::string& host) {
    struct stat st {};
    ::lstat(host.c_str(), &st);
    return st;
  }
  std::string VictimText() {
    std::ifstream in(HostC("Victim"), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void GiveToOther(WStr path) { ASSERT_EQ(::lchown(Host(path).c_str(), kOther, kOther), 0); }
  static ExclusionListFile ListOf(std::initializer_list<const char16_t*> names) {
    ExclusionListFile list;
    for (const char16_t* n : names) {
      ExclusionEntry e;
      e.type = EXCLUDE_MALWARE;
      e.SetValue(n);
      list.AddEntry(e);
    }
    return list;
  }
  // The planter keeps the lock file it made open, with an exclusive lock on it.
  static int PlantHeldLock(WStr lockPath) {
    const std::string host = Host(lockPath);
    const int fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::fchown(fd, kOther, kOther), 0);
    EXPECT_EQ(::fchmod(fd, 0644), 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }
};

// A list another account owns, or may write, is no list of root's; root's own is read.
TEST_F(PlantedNamesTest, ListsNotRootsAloneAreNotRead) {
  const CString excl = ProgramPath(u"TovSExclude.dat"), signers = ProgramPath(u"TovDigiSignExclude.dat");
  const struct {
    const char* name;
    std::function<void()> change;
    bool read;
  } cases[] = {
      {"root's", [] {}, true},
      {"another account's", [&] { GiveToOther(excl); GiveToOther(signers); }, false},
      {"writable by everyone",
       [&] {
         ::chmod(Host(excl).c_str(), 0666);
         ::chmod(Host(signers).c_str(), 0666);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExclusionListFile written = ListOf({u"Planted.Name"});
    ASSERT_TRUE(written.Write(excl));
    CIODigitalSignatureExclude s;
    s.SetText(u"Planted Signer\n");
    ASSERT_TRUE(s.Write(signers));
    c.change();
    ExclusionListFile list;
    EXPECT_EQ(list.Read(excl), c.read);
    EXPECT_EQ(list.Entries().size(), c.read ? 1u : 0u);
    CIODigitalSignatureExclude read;
    EXPECT_EQ(read.Read(signers), c.read);
    if (!c.read) {
      EXPECT_NE(LogText().find("Error!! : Not the service's own file, refused ("), std::string::npos);
    }
  }
}

// "<list>_" planted as a link or as another account's file: the list written is a new
// file of root's, and nothing the planter made or points to changes.
TEST_F(PlantedNamesTest, ListWritesNeverReuseAPlantedTemporary) {
  const struct {
    const char* name;
    bool link;
  } cases[] = {{"a link", true}, {"another account's file", false}};
  const std::function<bool(const CString&)> writers[] = {
      [](const CString& p) { return ListOf({u"Mal.A"}).Write(p); },
      [](const CString& p) {
        CIORansomExclude r;
        r.SetText(u"a.exe;");
        return r.Write(p);
      },
  };
  const CString paths[] = {ProgramPath(u"TovSExclude.dat"), ProgramPath(u"extpro_local.dat")};
  for (int w = 0; w < 2; ++w) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + text::ToUtf8(paths[w]));
      const std::string tmp = Host(paths[w]) + "_";
      fs::remove(tmp);
      int planted = -1;
      if (c.link) {
        ASSERT_EQ(::symlink(HostC("Victim").c_str(), tmp.c_str()), 0);
      } else {
        planted = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        ASSERT_GE(planted, 0);
        ASSERT_EQ(::fchown(planted, kOther, kOther), 0);
      }
      const ino_t plantedIno = Look(tmp).st_ino;
      ASSERT_TRUE(writers[w](paths[w]));
      const struct stat list = Look(Host(paths[w]));
      EXPECT_TRUE(S_ISREG(list.st_mode));
      EXPECT_EQ(list.st_uid, 0u);
      EXPECT_EQ(list.st_mode & 022, 0u);
      // (The planter's file is held open, so its inode cannot be another's yet.)
      if (!c.link) {
        EXPECT_NE(list.st_ino, plantedIno);
      }
      EXPECT_EQ(VictimText(), "keep");
      if (planted >= 0) {
        struct stat held {};
        ASSERT_EQ(::fstat(planted, &held), 0);
        EXPECT_EQ(held.st_size, 0) << "written through the planter's file";
        ::close(planted);
      }
    }
  }
}

// The user list planted by another account (with its lock file, held): the treatment
// adds its name to a list of root's that holds nothing of the planter's, at once.
TEST_F(PlantedNamesTest, UserListAndItsLockPlantedByAnotherAccountChangeNothing) {
  const CString path = UserExclude::DefaultPath();
  ASSERT_TRUE(ListOf({u"Planted.Name"}).Write(path));
  GiveToOther(path);
  const int held = PlantHeldLock(path + u".lock");
  ASSERT_TRUE(UserExclude::AddMalwareNames(path, {u"Mal.B"}));
  const struct stat st = Look(Host(path));
  EXPECT_EQ(st.st_uid, 0u);
  ExclusionListFile list;
  ASSERT_TRUE(list.Read(path));
  ASSERT_EQ(list.Entries().size(), 1u);
  EXPECT_EQ(list.Entries()[0].value, u"Mal.B");
  const struct stat lock = Look(Host(path + u".lock"));
  EXPECT_EQ(lock.st_uid, 0u);
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
  EXPECT_TRUE(UserExclude::Remove(path));
  EXPECT_FALSE(fs::exists(Host(path)));
  ::close(held);
}

// The unsent-log cache's lock held by another account: a failed hand-over is still
// listed, and the cache still read.
TEST_F(PlantedNamesTest, UnsentLogCacheLockHeldByAnotherAccountDelaysNothing) {
  const CString cache = LogDir() + kLogBufName;
  const CString log = LogDir() + u"2026-12-18_101010_x.log";
  ASSERT_TRUE(WriteBytes(log, {1, 2}));
  const int held = PlantHeldLock(cache + u".lock");
  ASSERT_TRUE(AddToLogBuf(cache, log));
  std::vector<CString> listed;
  ASSERT_TRUE(ReadLogBuf(cache, listed));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(text::EqualsNoCase(listed[0], log));
  ::close(held);
}

}  // namespace
