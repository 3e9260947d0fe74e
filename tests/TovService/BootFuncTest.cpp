/*
 * Checks what the service does at start, on a machine whose registry and folders each test
 * prepares. BootFunc() repairs start entries, schedule dates, scan status and working folders, and
 * is run twice to show that settled values are left alone. BootQuarantine() is tested by itself
 * with a list of files awaiting a move at restart. Results are read back from the registry, the
 * host folders and the log, whose expected lines include their trailing blanks.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "HostFixture.h"
#include "common/RegSettings.h"
#include "common/Registry.h"
#include "common/SysUtil.h"
#include "host/BootFunc.h"
#include "platform/archive/Archive.h"

namespace {

namespace fs = std::filesystem;

class BootFuncTest : public hosttest::HostFixture {};

constexpr const char16_t* kMinimal = u"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Minimal\\TovService";
constexpr const char16_t* kNetwork = u"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\TovService";
constexpr const char16_t* kRun = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

TEST_F(BootFuncTest, RepairsStartEntriesFoldersAndScanState) {
  ASSERT_TRUE(CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, kMinimal, u"", u"SERVICE"));
  // Only the detail date is set. The normal one stays empty, so that BootFunc() has to fill it
  // with 14 digits in the same form as this value.
  ASSERT_TRUE(CRegSettings::SetLastScheduleDate_Detail(u"20200101000000"));
  ASSERT_TRUE(CRegSettings::SetLastScanStatus(20));
  const std::string arcTmp = text::ToUtf8(SysUtil::GetTovArcTmpDir());
  Put("Prog/TovTmp/keep.txt", "x");

  BootFunc();

  // A safe-mode key that says "SERVICE" stays as it is; a missing one is made.
  EXPECT_EQ(CRegistry::GetStringValue(win::HKEY_LOCAL_MACHINE, kMinimal, u"", u""), u"SERVICE");
  // The key made by the repair reads "Service", while the existing "SERVICE" kept its capitals. An
  // entry is thus not rewritten for a difference in case.
  EXPECT_EQ(CRegistry::GetStringValue(win::HKEY_LOCAL_MACHINE, kNetwork, u"", u""), u"Service");
  EXPECT_FALSE(Logged("Not Exist : HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Minimal - TovService "));
  EXPECT_TRUE(Logged("Not Exist : HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network - TovService "));
  EXPECT_EQ(CRegistry::GetStringValue(win::HKEY_LOCAL_MACHINE, kRun, u"Vantrel", u""),
            u"\"C:\\Prog\\TovAgent.exe\" /boot_run");
  // Schedule dates: only an empty one is set.
  EXPECT_EQ(CRegSettings::GetLastScheduleDate_Detail(), u"20200101000000");
  EXPECT_EQ(CRegSettings::GetLastScheduleDate_Normal().size(), 14u);
  // The status 20 left by an earlier run is turned into 9. The second start below finds 5 and
  // keeps it, so not every status is reset.
  EXPECT_EQ(CRegSettings::GetLastScanStatus(), 9u);
  for (const char* d : {"Prog/Tov", "Prog/Temp", "Prog/TovTmp", "Prog/BD"}) EXPECT_TRUE(fs::is_directory(HostC(d))) << d;
  EXPECT_TRUE(SysUtil::DirectoryExists(SysUtil::GetTovArcTmpDir()));
  EXPECT_TRUE(fs::exists(HostC("Prog/TovTmp/keep.txt")));

  // A second start finds everything in place and logs no repair.
  CRegSettings::SetLastScanStatus(5);
  ASSERT_TRUE(CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, kRun, u"Vantrel", u"custom"));
  BootFunc();
  EXPECT_EQ(CRegSettings::GetLastScanStatus(), 5u);
  // A Run value that exists is kept even when its command differs; only a missing one is written.
  EXPECT_EQ(CRegistry::GetStringValue(win::HKEY_LOCAL_MACHINE, kRun, u"Vantrel", u""), u"custom");
}

// The program folder may be open to users: a folder one of them made there first, or
// a link, is refused with a log line, never taken for the service's own.
TEST_F(BootFuncTest, FoldersAnotherAccountMadeAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder as another account";
  fs::create_directories(HostC("Prog/TovTmp"));
  // The folder now belongs to another account than the one running the test, which is what makes
  // BootFunc() refuse it.
  ASSERT_EQ(::chown(HostC("Prog/TovTmp").c_str(), 65534, 65534), 0);
  fs::create_directories(HostC("Elsewhere"));
  // The link cannot be created while something stands at its path, so any folder there is removed
  // first.
  fs::remove_all(HostC("Prog/Temp"));
  fs::create_directory_symlink(HostC("Elsewhere"), HostC("Prog/Temp"));
  BootFunc();
  EXPECT_TRUE(Logged("Error!! : Folder made by another account, refused (C:\\Prog\\TovTmp) "));
  EXPECT_TRUE(Logged("Error!! : Folder made by another account, refused (C:\\Prog\\Temp) "));
  EXPECT_FALSE(Logged("Error!! : Folder made by another account, refused (C:\\Prog\\Tov) "));
  EXPECT_TRUE(fs::is_directory(HostC("Prog/Tov")));
}

TEST_F(BootFuncTest, ArchiveTemporaryFolderIsEmptiedButKept) {
  const CString arc = SysUtil::GetTovArcTmpDir();
  // One file lies in a subfolder and one directly in the folder, so emptying it has to deal with a
  // folder that is not empty itself.
  ASSERT_TRUE(wfs::CreateDirectoryTree(arc + u"\\sub"));
  ASSERT_TRUE(wfs::WriteAtomic(arc + u"\\sub\\a.bin", "x", 1));
  ASSERT_TRUE(wfs::WriteAtomic(arc + u"\\b.bin", "x", 1));
  BootFunc();
  EXPECT_TRUE(SysUtil::DirectoryExists(arc));
  std::vector<CString> files, dirs;
  SysUtil::ListFilesAndDirs(arc, files, dirs, true);
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(dirs.empty());
}

TEST_F(BootFuncTest, ListedFileThatIsGoneKeepsItsPendingRecordUntilTheCheck) {
  // The staged file vanished: its pending record becomes final, then goes as it has no content.
  CArchive ar;
  // The fields are read back in the order they are written here, so the order must match what
  // BootQuarantine() expects. The path named last is deliberately not created on disk.
  ar.WriteString(u"6.000");
  ar.WriteLong(1);
  ar.WriteString(u"C:\\Data\\2024-01-01_000000_0001.aqz");
  ASSERT_TRUE(ar.StoreToFile(u"C:\\Prog\\Quarantine\\RebootMoveFile.dat"));
  // The record shares its base name with the listed .aqz file, and the trailing "~" marks it as
  // pending.
  Put("Prog/Quarantine/2024-01-01_000000_0001.aqi~", "pending");
  BootQuarantine();
  EXPECT_TRUE(Logged("  Error!! : not exist file C:\\Data\\2024-01-01_000000_0001.aqz "));
  EXPECT_TRUE(fs::exists(HostC("Prog/Quarantine/2024-01-01_000000_0001.aqi")));
  // The list is deleted even though its file was not found, so the next start does not work
  // through the same entry again.
  EXPECT_FALSE(fs::exists(HostC("Prog/Quarantine/RebootMoveFile.dat")));
}

}  // namespace
