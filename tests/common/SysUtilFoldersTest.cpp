/*
 * Checks the folder and path helpers: the product's folders beside the program file, the two
 * signature slots, and the Windows, user and Program Files folders. The program's location is
 * faked with a module name override, the rest with machine settings, registry values and
 * environment variables. Most expectations are exact strings, because callers join these paths and
 * a missing or doubled backslash would matter. One test also creates files through the returned
 * paths and looks for them on the host.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/RegSettings.h"
#include "common/Registry.h"
#include "common/SysUtil.h"
#include "platform/machine/Machine.h"
#include "platform/fs/FileSystem.h"
#include "platform/module/Module.h"
#include "support/MachineRoot.h"

namespace {

class ProductPathsTest : public testsupport::MachineRootTest {
 protected:
  // The override is process-wide, and the paths of a later test would otherwise still start at
  // this program folder.
  void TearDown() override {
    mod::SetModuleFileNameOverride(u"");
    MachineRootTest::TearDown();
  }
};

// The getter is stored as a function and not as its result, so it runs when the test asks, after
// the module name has been set.
struct PathCase {
  const char* name;
  std::function<CString()> get;
  const char16_t* rel;  // below the program folder; "" is the folder itself
};

// Built once and shared by two tests that use different program folders. The suffix also records
// the backslash rule: "\BD\" for true, "\BD" for false.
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
  // Kept out of the table because it lies under the common application data folder and does not
  // move with the program.
  EXPECT_EQ(SysUtil::GetTovArcTmpDir(), u"C:\\ProgramData\\Tovin\\TovArcTmp");
}

TEST_F(ProductPathsTest, ProgramInADriveRootKeepsOneBackslash) {
  mod::SetModuleFileNameOverride(u"C:\\TovService.exe");
  EXPECT_EQ(SysUtil::GetModuleDir(true), u"C:\\");
  // A drive root keeps its backslash even when none is asked for. The helpers that append names
  // must allow for that, or the log folder would become "C:\\Log\".
  EXPECT_EQ(SysUtil::GetModuleDir(false), u"C:\\");
  EXPECT_EQ(SysUtil::GetLogDir(), u"C:\\Log\\");
  EXPECT_EQ(SysUtil::GetTovExcludePath(), u"C:\\Tov\\TovExclude.dat");
}

// The loader may report the program's folder in any letter case: every path still names
// the installed folders, and files made through them land in the one real folder.
TEST_F(ProductPathsTest, ProgramFolderInAnotherCaseNamesTheSameFolders) {
  std::filesystem::create_directories(HostC("Program Files/Tovin/Vantrel"));
  // The folder, the file name and the extension all differ in case from the folder created above.
  mod::SetModuleFileNameOverride(u"c:\\PROGRAM FILES\\tovin\\VANTREL\\tovservice.EXE");
  const CString realDir = u"C:\\Program Files\\Tovin\\Vantrel";
  for (const PathCase& c : Table()) {
    SCOPED_TRACE(c.name);
    const CString got = c.get();
    const CString want = realDir + c.rel;
    // The front part may keep the loader's spelling, so it is compared without case. The suffix
    // check after it is exact.
    EXPECT_TRUE(text::EqualsNoCase(got, want)) << text::ToUtf8(got);
    // The product's own names keep their spelling.
    EXPECT_TRUE(got.ends_with(c.rel));
    // The host path must begin with the folder as it was created. On a host that tells cases
    // apart, another spelling would be another folder.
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
  // Only "Program Files" may be found at the top of the drive. Had "PROGRAM FILES" been created
  // beside it, the count would be 2.
  for (const auto& e : std::filesystem::directory_iterator(HostC(""))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(ProductPathsTest, FolderLookupForTheServiceAccount) {
  EXPECT_EQ(SysUtil::GetFolderPath(SysUtil::CSIDL_COMMON_APPDATA, false), u"C:\\ProgramData");
  EXPECT_EQ(SysUtil::GetFolderPath(SysUtil::CSIDL_COMMON_APPDATA, true), u"C:\\ProgramData\\");
  // The service account's profile lies below the system folder, not under Users.
  EXPECT_EQ(SysUtil::GetFolderPath(SysUtil::CSIDL_APPDATA, false),
            u"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming");
  // An unknown folder number gives an empty string even when a backslash is asked for. A lone "\"
  // would look like a usable path.
  EXPECT_EQ(SysUtil::GetFolderPath(0x7f, true), u"");
}

TEST_F(ProductPathsTest, SignatureSlotsFollowBdDirNo) {
  mod::SetModuleFileNameOverride(u"C:\\Program Files\\X\\TovService.exe");
  struct Case {
    DWORD stored;
    const char16_t* active;
    const char16_t* inactive;
    DWORD storedAfter;
  };
  // The last row holds a number that is neither slot. It is read as slot 0, so Sig0 is active and
  // Sig1 inactive, and the stored 7 is replaced by 0.
  const Case cases[] = {
      {0, u"C:\\Program Files\\X\\BD\\Sig0", u"C:\\Program Files\\X\\BD\\Sig1", 0},
      {1, u"C:\\Program Files\\X\\BD\\Sig1", u"C:\\Program Files\\X\\BD\\Sig0", 1},
      {7, u"C:\\Program Files\\X\\BD\\Sig0", u"C:\\Program Files\\X\\BD\\Sig1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(CRegSettings::SetBdDirNo(c.stored));
    EXPECT_EQ(SysUtil::GetActiveSigDir(false), c.active);
    EXPECT_EQ(CRegSettings::GetBdDirNo(), c.storedAfter);
    // Stored again because the first lookup has already repaired the value. This way the inactive
    // lookup has to do its own repair.
    ASSERT_TRUE(CRegSettings::SetBdDirNo(c.stored));
    EXPECT_EQ(SysUtil::GetInactiveSigDir(true), CString(c.inactive) + u"\\");
    EXPECT_EQ(CRegSettings::GetBdDirNo(), c.storedAfter);
  }
}

TEST_F(ProductPathsTest, SwitchSigDirFlipsAndRepairs) {
  // A machine without the value reads slot 0.
  SysUtil::SwitchSigDir();
  EXPECT_EQ(CRegSettings::GetBdDirNo(), 1u);
  SysUtil::SwitchSigDir();
  EXPECT_EQ(CRegSettings::GetBdDirNo(), 0u);
  ASSERT_TRUE(CRegSettings::SetBdDirNo(7));
  SysUtil::SwitchSigDir();
  // From 7 the switch ends at 0. Repairing to 0 first and then flipping would have given 1.
  EXPECT_EQ(CRegSettings::GetBdDirNo(), 0u);
}

class WindowsFoldersTest : public testsupport::MachineRootTest {
 protected:
  void TearDown() override {
    // Environment variables belong to the whole process and would change the Program Files answers
    // in later tests.
    for (const char* v : {"ProgramW6432", "ProgramFiles"}) ::unsetenv(v);
    MachineRootTest::TearDown();
  }
};

TEST_F(WindowsFoldersTest, FixedFolders) {
  ASSERT_TRUE(machine::SetSetting("os.arch", "9"));
  EXPECT_EQ(SysUtil::GetSystemDrive(), u"C");
  EXPECT_EQ(SysUtil::GetWindowsDir(false), u"C:\\Windows");
  EXPECT_EQ(SysUtil::GetSystem32Dir(true), u"C:\\Windows\\system32\\");
  EXPECT_EQ(SysUtil::GetSystemFolderPath(false), u"C:\\Windows\\system32");
  EXPECT_EQ(SysUtil::GetDriversDir(true), u"C:\\Windows\\system32\\drivers\\");
  EXPECT_EQ(SysUtil::GetHostsFilePath(), u"C:\\Windows\\system32\\drivers\\etc\\hosts");
  // The driver install folder depends on the architecture setting: 9 leads to SysWOW64, and 0, set
  // next, to system32.
  EXPECT_EQ(SysUtil::GetDriverInstallDir(), u"C:\\Windows\\SysWOW64\\drivers\\");
  ASSERT_TRUE(machine::SetSetting("os.arch", "0"));
  EXPECT_EQ(SysUtil::GetDriverInstallDir(), u"C:\\Windows\\system32\\drivers\\");
  // Only the closing backslash is checked, not where the folder lies.
  EXPECT_EQ(SysUtil::GetTempDir().back(), u'\\');
}

// Nobody at the console, or no token for the console user: the answer is "no folder",
// never the service account's own profile.
TEST_F(WindowsFoldersTest, ConsoleUserFolderNeedsAConsoleUser) {
  ASSERT_TRUE(machine::SetSetting("console.user", ""));
  EXPECT_EQ(SysUtil::GetConsoleUserFolderPath(SysUtil::CSIDL_APPDATA, true), u"");
  // The same folder number does resolve for the service account. The empty answer above therefore
  // comes from the missing user, not from a failed lookup.
  EXPECT_NE(SysUtil::GetFolderPath(SysUtil::CSIDL_APPDATA, true), u"");
  ASSERT_TRUE(machine::SetSetting("console.user", "alice"));
  EXPECT_EQ(SysUtil::GetConsoleUserFolderPath(SysUtil::CSIDL_APPDATA, true), u"C:\\Users\\alice\\AppData\\Roaming\\");
  EXPECT_EQ(SysUtil::GetConsoleUserFolderPath(SysUtil::CSIDL_PROFILE, false), u"C:\\Users\\alice");
  EXPECT_EQ(SysUtil::GetConsoleUserFolderPath(0x7f, false), u"");
  // This is 0xFFFFFFFF, the number Windows gives when no session is attached to the console. The
  // user name is still set, so the session alone must be enough to refuse.
  ASSERT_TRUE(machine::SetSetting("console.session", "4294967295"));
  EXPECT_EQ(SysUtil::GetConsoleUserFolderPath(SysUtil::CSIDL_PROFILE, false), u"");
}

// The first argument asks for a closing backslash, the second for the 64-bit folder. Sources are
// added from the weakest to the strongest, and each new one must win: the shell's folder,
// ProgramFiles, ProgramW6432, then the registry.
TEST_F(WindowsFoldersTest, ProgramFilesSources) {
  ASSERT_TRUE(machine::SetSetting("os.arch", "9"));
  ASSERT_TRUE(machine::SetSetting("os.wow64", "1"));
  ::unsetenv("ProgramW6432");
  ::unsetenv("ProgramFiles");
  // Nothing in the registry or the environment: the shell's folder for this program.
  EXPECT_EQ(SysUtil::GetProgramFilesDir(false, true), u"C:\\Program Files (x86)");
  EXPECT_EQ(SysUtil::GetProgramFilesDir(true, false), u"C:\\Program Files (x86)\\");
  ::setenv("ProgramFiles", "D:\\PF", 1);
  EXPECT_EQ(SysUtil::GetProgramFilesDir(false, true), u"D:\\PF");
  ::setenv("ProgramW6432", "E:\\PF64", 1);
  EXPECT_EQ(SysUtil::GetProgramFilesDir(false, true), u"E:\\PF64");
  // The 64-bit registry view wins, and is not read for the 32-bit folder. (Written
  // from a 64-bit program's own view.)
  ASSERT_TRUE(machine::SetSetting("os.wow64", "0"));
  ASSERT_TRUE(CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                                        u"ProgramFilesDir", u"C:\\Program Files"));
  // Back to a 32-bit program on 64-bit Windows, where a plain read would be redirected to the
  // 32-bit view and miss the value just written.
  ASSERT_TRUE(machine::SetSetting("os.wow64", "1"));
  EXPECT_EQ(SysUtil::GetProgramFilesDir(true, true), u"C:\\Program Files\\");
  // D:\PF is still in the environment at this point, so the 32-bit folder ignores ProgramFiles as
  // well as the registry value.
  EXPECT_EQ(SysUtil::GetProgramFilesDir(false, false), u"C:\\Program Files (x86)");
}

TEST_F(WindowsFoldersTest, EdgeDirsNeedTheNameAndTheProgramFile) {
  const std::string apps = HostC("Windows/SystemApps/");
  // Each folder but the first fails in one way. EdgeDevtools has no program file, Other.App has
  // the file but not the name, MicrosoftEdgeDir gets a folder called MicrosoftEdge.exe, and .edge
  // has the file but starts with a dot.
  for (const char* d : {"Microsoft.MicrosoftEdge_8wekyb3d8bbwe", "Microsoft.EdgeDevtools", "Other.App",
                        "Microsoft.MicrosoftEdgeDir", ".edge"})
    std::filesystem::create_directories(apps + d);
  std::ofstream(apps + "Microsoft.MicrosoftEdge_8wekyb3d8bbwe/MicrosoftEdge.exe") << "x";
  std::ofstream(apps + "Other.App/MicrosoftEdge.exe") << "x";
  std::ofstream(apps + ".edge/MicrosoftEdge.exe") << "x";
  std::filesystem::create_directories(apps + "Microsoft.MicrosoftEdgeDir/MicrosoftEdge.exe");
  std::vector<CString> dirs;
  SysUtil::GetEdgeDirs(dirs);
  ASSERT_EQ(dirs.size(), 1u);
  // Compared without case, because the spelling of the Windows folder is not what is tested. The
  // closing backslash is part of the result.
  EXPECT_TRUE(text::EqualsNoCase(dirs[0], u"C:\\Windows\\SystemApps\\Microsoft.MicrosoftEdge_8wekyb3d8bbwe\\"));
}

}  // namespace
