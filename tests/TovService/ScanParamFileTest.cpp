// The scan-parameter file: its byte layout, the loads that must fail, and that the
// file never outlives a load.
#include <gtest/gtest.h>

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
