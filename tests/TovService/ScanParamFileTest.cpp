// The scan-parameter file: its byte layout, the loads that must fail, and that the
// file never outlives a load.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "HostFixture.h"
#include "ondemand/ScanParamFile.h"
#include "platform/fs/FileSystem.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// One target {isFile 1, recursive 0, "C:"}, mode 2, options 4.
const std::string kHead = std::string("\x01\x00\x00\x00\x01\x00\xff\xfe\xff\x02" "C\0:\0", 14);
const std::string kModeOptions = std::string("\x02\x00\x00\x00\x04\x00\x00\x00", 8);

TEST(ScanParamFileTest, ParseTable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"targets, mode and options, no folders", kHead + kModeOptions, true},
      {"zero targets, quick scan", std::string("\0\0\0\0\1\0\0\0\0\0\0\0", 12), true},
      {"ends inside the options", kHead + kModeOptions.substr(0, 6), false},
      {"ends inside a target", kHead.substr(0, 10), false},
      {"count far beyond the bytes", std::string("\xff\xff\xff\x7f", 4) + kModeOptions, false},
      {"negative count", std::string("\xff\xff\xff\xff", 4) + kModeOptions, false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanParamFile p;
    EXPECT_EQ(p.Parse(Bytes(c.bytes)), c.ok);
    if (!c.ok) {
      EXPECT_EQ(p.mode, 0);
      EXPECT_TRUE(p.targets.empty());
    }
  }
  ScanParamFile p;
  ASSERT_TRUE(p.Parse(Bytes(kHead + kModeOptions)));
  ASSERT_EQ(p.targets.size(), 1u);
  EXPECT_TRUE(p.targets[0].isFile);
  EXPECT_FALSE(p.targets[0].recursive);
  EXPECT_EQ(p.targets[0].path, u"C:");
  EXPECT_EQ(p.mode, 2);
  EXPECT_EQ(p.options, 4);
  EXPECT_TRUE(p.desktopDir.empty());
}

class ScanParamFileHost : public hosttest::HostFixture {};

TEST_F(ScanParamFileHost, SaveWritesTheServiceFoldersAndLoadDeletesTheFile) {
  ScanParamFile p;
  p.mode = 2;
  p.desktopDir = u"C:\\elsewhere";
  p.targets = {{true, false, u"C:\\Data"}};
  const CString path = ScanParamFile::DefaultPath();
  ASSERT_TRUE(p.Save(path));
  EXPECT_NE(p.desktopDir, u"C:\\elsewhere");
  ScanParamFile back;
  ScanStartRequest req;
  req.paramPath = path;
  req.serviceRun = true;
  ASSERT_TRUE(back.Load(req));
  EXPECT_FALSE(wfs::Exists(path));
  EXPECT_EQ(back.desktopDir, p.desktopDir);
  ASSERT_EQ(back.targets.size(), 1u);
  EXPECT_TRUE(back.targets[0].recursive);
  // A damaged file is deleted too.
  Put("Prog/ScanParam.dat", "\x05");
  EXPECT_FALSE(back.Load(req));
  EXPECT_FALSE(wfs::Exists(path));
}

// The one parameter file every account can ask for is taken only by the account that
// wrote it (the owner of the file opened), by the service's own run when the service
// wrote it, or by a requester that answers for the machine. A file another account
// may not take is neither read nor deleted: it stays for its writer's start.
TEST_F(ScanParamFileHost, LoadTakesOnlyTheWritersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  constexpr uint32_t kUser = 65534, kOther = 65533;
  auto peer = [](uint32_t uid) {
    npipe::PeerCred p;
    p.valid = true;
    p.pid = 1;
    p.uid = uid;
    return p;
  };
  struct Case {
    const char* name;
    uint32_t owner;
    bool serviceRun;
    npipe::PeerCred requester;
    bool answersForMachine;
    bool taken;
  } cases[] = {
      {"the requester's own file", kUser, false, peer(kUser), false, true},
      {"another account's file", kOther, false, peer(kUser), false, false},
      {"the service's file, for an account", 0, false, peer(kUser), false, false},
      {"the service's file, for its own run", 0, true, {}, false, true},
      {"an account's file, for the service's own run", kUser, true, {}, false, false},
      {"another account's file, for one that answers for the machine", kOther, false, peer(kUser), true, true},
      {"nobody named", kUser, false, {}, false, false},
  };
  const CString path = ScanParamFile::DefaultPath();
  const std::string host = HostC("Prog/ScanParam.dat");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanParamFile written;
    written.mode = 2;
    written.targets = {{true, false, u"C:\\Data"}};
    ASSERT_TRUE(written.Save(path));
    ASSERT_EQ(::chown(host.c_str(), c.owner, c.owner), 0);
    ScanStartRequest req;
    req.paramPath = path;
    req.serviceRun = c.serviceRun;
    req.requester = c.requester;
    req.answersForMachine = c.answersForMachine;
    ScanParamFile back;
    EXPECT_EQ(back.Load(req), c.taken);
    EXPECT_EQ(std::filesystem::exists(host), !c.taken);
    EXPECT_EQ(back.targets.size(), c.taken ? 1u : 0u);
    std::filesystem::remove(host);
  }
}

// What stands at the name but is no file the service may open there (a link another
// account made, a folder) is left alone; a file larger than any agent writes is not
// read, and goes as any file the start took.
TEST_F(ScanParamFileHost, LoadLeavesWhatItCannotOpenAndReadsNoOversizedFile) {
  ScanStartRequest req;
  req.paramPath = ScanParamFile::DefaultPath();
  req.serviceRun = true;
  const std::string host = HostC("Prog/ScanParam.dat");
  ScanParamFile back;
  if (::geteuid() == 0) {
    std::filesystem::create_directories(HostC("Data"));
    ScanParamFile elsewhere;
    elsewhere.mode = 2;
    ASSERT_TRUE(elsewhere.Save(u"C:\\Data\\elsewhere.dat"));
    std::filesystem::create_symlink(HostC("Data/elsewhere.dat"), host);
    ASSERT_EQ(::lchown(host.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(back.Load(req));
    EXPECT_TRUE(std::filesystem::is_symlink(host));
    EXPECT_TRUE(std::filesystem::exists(HostC("Data/elsewhere.dat")));
    std::filesystem::remove(host);
  }
  std::filesystem::create_directories(host);
  EXPECT_FALSE(back.Load(req));
  EXPECT_TRUE(std::filesystem::is_directory(host));
  std::filesystem::remove(host);
  Put("Prog/ScanParam.dat", std::string(ScanParamFile::kMaxFileBytes + 1, '\0'));
  EXPECT_FALSE(back.Load(req));
  EXPECT_FALSE(std::filesystem::exists(host));
}

TEST(ScanParamFileTest, OnlyTheProgramFolderFileIsAccepted) {
  const CString good = ScanParamFile::DefaultPath();
  EXPECT_TRUE(ScanParamFile::IsAcceptedPath(good));
  CString upper = good;
  for (auto& ch : upper) ch = text::Upper(CString(1, ch))[0];
  EXPECT_TRUE(ScanParamFile::IsAcceptedPath(upper));
  EXPECT_FALSE(ScanParamFile::IsAcceptedPath(good + u".x"));
  EXPECT_FALSE(ScanParamFile::IsAcceptedPath(u"C:\\Data\\ScanParam.dat"));
  EXPECT_FALSE(ScanParamFile::IsAcceptedPath(u"ScanParam.dat"));
}

}  // namespace
