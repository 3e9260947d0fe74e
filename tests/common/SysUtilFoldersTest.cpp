#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/SysUtil.h"
#include "platform/fs/FileSystem.h"
#include "platform/module/Module.h"
#include "support/MachineRoot.h"

namespace {

class ProductPathsTest : public testsupport::MachineRootTest {
 protected:
  void TearDown() override {
    mod::SetModuleFileNameOverride(u"");
    MachineRootTest::TearDown();
  }
};

struct PathCase {
  const char* name;
  std::function<CString()> get;
  const char16_t* rel;  // below the program folder; "" is the folder itself
};

const std::vector<PathCase>& Table() {
  static const std::vector<PathCase> cases = {
      {"GetModuleDir(true)", [] { return SysUtil::GetModuleDir(true); }, u"\\"},
      {"GetModuleDir(false)", [] { return SysUtil::GetModuleDir(false); }, u""},
      {"GetLogDir", [] { return SysUtil::GetLogDir(); }, u"\\Log\\"},
      {"GetQuarantineDir(true)", [] { return SysUtil::GetQuarantineDir(true); }, u"\\Quarantine\\"},
      {"GetQuarantineDir(false)", [] { return SysUtil::GetQuarantineDir(false); }, u"\\Quarantine"},
      {"GetBdDir(true)", [] { return SysUtil::GetBdDir(true); }, u"\\BD\\"},
      {"GetBdDir(false)", [] { return SysUtil::GetBdDir(false); }, u"\\BD"},
      {"GetApLogDir(true)", [] { return SysUtil::GetApLogDir(true); }, u"\\ApLog\\"},
      {"GetApLogDir(false)", [] { return SysUtil::GetApLogDir(false); }, u"\\ApLog"},
      {"GetTovDir(true)", [] { return SysUtil::GetTovDir(true); }, u"\\Tov\\"},
      {"GetTovDir(false)", [] { return SysUtil::GetTovDir(false); }, u"\\Tov"},
      {"GetTovTmpDir", [] { return SysUtil::GetTovTmpDir(); }, u"\\TovTmp"},
      {"GetModuleTempDir(true)", [] { return SysUtil::GetModuleTempDir(true); }, u"\\Temp\\"},
      {"GetModuleTempDir(false)", [] { return SysUtil::GetModuleTempDir(false); }, u"\\Temp"},
      {"GetTovUExcludePath", [] { return SysUtil::GetTovUExcludePath(); }, u"\\TovUExclude.dat"},
      {"GetTovSExcludePath", [] { return SysUtil::GetTovSExcludePath(); }, u"\\TovSExclude.dat"},
      {"GetTovRtExcludePath", [] { return SysUtil::GetTovRtExcludePath(); }, u"\\TovRtExclude.dat"},
      {"GetTovExcludePath", [] { return SysUtil::GetTovExcludePath(); }, u"\\Tov\\TovExclude.dat"},
      {"GetTovDigiSignExcludePath", [] { return SysUtil::GetTovDigiSignExcludePath(); }, u"\\TovDigiSignExclude.dat"},
      {"GetTovConfigPath", [] { return SysUtil::GetTovConfigPath(); }, u"\\TovConfig.dat"},
  };
  return cases;
}

TEST_F(ProductPathsTest, EveryPathFollowsTheTable) {
  mod::SetModuleFileNameOverride(u"C:\\Program Files\\X\\TovService.exe");
  for (const PathCase& c : Table()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.get(), CString(u"C:\\Program Files\\X") + c.rel);
  }
  EXPECT_EQ(SysUtil::GetTovArcTmpDir(), u"C:\\ProgramData\\Tovin\\TovArcTmp");
}

TEST_F(ProductPathsTest, ProgramInADriveRootKeepsOneBackslash) {
  mod::SetModuleFileNameOverride(u"C:\\TovService.exe");
  EXPECT_EQ(SysUtil::GetModuleDir(true), u"C:\\");
  EXPECT_EQ(SysUtil::GetModuleDir(false), u"C:\\");
  EXPECT_EQ(SysUtil::GetLogDir(), u"C:\\Log\\");
  EXPECT_EQ(SysUtil::GetTovExcludePath(), u"C:\\Tov\\TovExclude.dat");
}

// The loader may report the program's folder in any letter case: every path still names
// the installed folders, and files made through them land in the one real folder.
TEST_F(ProductPathsTest, ProgramFolderInAnotherCaseNamesTheSameFolders) {
  std::filesystem::create_directories(HostC("Program Files/Tovin/Vantrel"));
  mod::SetModuleFileNameOverride(u"c:\\PROGRAM FILES\\tovin\\VANTREL\\tovservice.EXE");
  const CString realDir = u"C:\\Program Files\\Tovin\\Vantrel";
  for (const PathCase& c : Table()) {
    SCOPED_TRACE(c.name);
    const CString got = c.get();
    const CString want = realDir + c.rel;
    EXPECT_TRUE(text::EqualsNoCase(got, want)) << text::ToUtf8(got);
    // The product's own names keep their spelling.
    EXPECT_TRUE(got.ends_with(c.rel));
    EXPECT_EQ(wfs::ToHost(got).substr(0, HostC("Program Files/Tovin/Vantrel").size()),
              HostC("Program Files/Tovin/Vantrel"));
  }
  ASSERT_TRUE(wfs::CreateDirectoryTree(SysUtil::GetTovDir(false)));
  ASSERT_TRUE(wfs::WriteAtomic(SysUtil::GetTovExcludePath(), "x", 1));
  ASSERT_TRUE(wfs::CreateDirectoryTree(SysUtil::GetLogDir()));
  EXPECT_TRUE(std::filesystem::is_regular_file(HostC("Program Files/Tovin/Vantrel/Tov/TovExclude.dat")));
  EXPECT_TRUE(std::filesystem::is_directory(HostC("Program Files/Tovin/Vantrel/Log")));
  // No second tree was made in the other spelling.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(HostC(""))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(ProductPathsTest, FolderLookupForTheServiceAccount) {
  EXPECT_EQ(SysUtil::GetFolderPath(SysUtil::CSIDL_COMMON_APPDATA, false), u"C:\\ProgramData");
  EXPECT_EQ(SysUtil::GetFolderPath(SysUtil::CSIDL_COMMON_APPDATA, true), u"C:\\ProgramData\\");
  EXPECT_EQ(SysUtil::GetFolderPath(SysUtil::CSIDL_APPDATA, false),
            u"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming");
  EXPECT_EQ(SysUtil::GetFolderPath(0x7f, true), u"");
}

}  // namespace
