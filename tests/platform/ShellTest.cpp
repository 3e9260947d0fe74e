/*
 * Checks the Windows view that the shell layer gives of the machine: known folders, the temp path,
 * short and long file names, and the starting of programs. The tests on files build a layout on
 * the host through HostC and then ask about it with Windows paths. Machine settings and
 * environment variables steer the other answers. The environment belongs to the whole process, so
 * the fixture removes the variables that could leak into a later test.
 */
#include "platform/shell/Shell.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/machine/Machine.h"
#include "support/MachineRoot.h"
#include "support/Wait.h"

namespace {

using namespace shell::csidl;

class ShellTest : public testsupport::MachineRootTest {
 protected:
  void TearDown() override {
    for (const char* v : {"TMP", "TEMP", "USERPROFILE"}) ::unsetenv(v);
    MachineRootTest::TearDown();
  }
};

TEST_F(ShellTest, FolderTableForServiceAccountAndUser) {
  struct Case {
    int csidl;
    const char16_t* user;
    const char16_t* want;
  };
  const Case cases[] = {
      {CSIDL_APPDATA, u"", u"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming"},
      {CSIDL_APPDATA, u"alice", u"C:\\Users\\alice\\AppData\\Roaming"},
      {CSIDL_LOCAL_APPDATA, u"alice", u"C:\\Users\\alice\\AppData\\Local"},
      {CSIDL_PROFILE, u"alice", u"C:\\Users\\alice"},
      {CSIDL_DESKTOP, u"alice", u"C:\\Users\\alice\\Desktop"},
      {CSIDL_STARTUP, u"alice", u"C:\\Users\\alice\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
      {CSIDL_COMMON_STARTUP, u"alice", u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp"},
      {CSIDL_COMMON_DESKTOPDIRECTORY, u"", u"C:\\Users\\Public\\Desktop"},
      {CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, u"", u"C:\\ProgramData"},
      {CSIDL_WINDOWS, u"", u"C:\\Windows"},
      {CSIDL_SYSTEM, u"", u"C:\\Windows\\system32"},
      {CSIDL_PROGRAM_FILES, u"", u"C:\\Program Files"},
      {CSIDL_PROGRAM_FILESX86, u"", u"C:\\Program Files (x86)"},
      {CSIDL_PROGRAM_FILES_COMMON, u"", u"C:\\Program Files\\Common Files"},
  };
  // Paths are compared exactly, so spelling counts: the user's folder ends in Startup, the common
  // one in StartUp. One csidl carries CSIDL_FLAG_CREATE, which must not disturb the lookup of the
  // folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csidl);
    CString out;
    EXPECT_EQ(shell::GetFolderPath(c.csidl, c.user, out), win::S_OK);
    EXPECT_EQ(out, c.want);
  }
  // The old content makes sure that a failed lookup clears the output instead of leaving it alone.
  CString out = u"stale";
  EXPECT_EQ(shell::GetFolderPath(0x7e, u"", out), win::E_INVALIDARG);
  EXPECT_EQ(out, u"");
}

TEST_F(ShellTest, ThirtyTwoBitProgramOnSixtyFourBitWindows) {
  ASSERT_TRUE(machine::SetSetting("os.wow64", "1"));
  CString out;
  // A 32-bit program on 64-bit Windows is redirected: the plain Program Files and system ids lead
  // to the x86 and SysWOW64 folders.
  shell::GetFolderPath(CSIDL_PROGRAM_FILES, u"", out);
  EXPECT_EQ(out, u"C:\\Program Files (x86)");
  shell::GetFolderPath(CSIDL_SYSTEM, u"", out);
  EXPECT_EQ(out, u"C:\\Windows\\SysWOW64");
  ASSERT_TRUE(machine::SetSetting("os.wow64", "0"));
  ASSERT_TRUE(machine::SetSetting("os.64bit", "0"));
  // 32-bit Windows has a single program folder, so the x86 id falls back to it.
  shell::GetFolderPath(CSIDL_PROGRAM_FILESX86, u"", out);
  EXPECT_EQ(out, u"C:\\Program Files");
}

TEST_F(ShellTest, TempPathTakesOnlyWindowsFolders) {
  ::setenv("TMP", "/tmp", 1);  // the host's own, not a Windows folder
  ::unsetenv("TEMP");
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(shell::GetTempPath(), u"C:\\Windows\\");
  ::setenv("TEMP", "C:\\Users\\alice\\AppData\\Local\\Temp", 1);
  // TMP still holds /tmp and is passed over, so TEMP is used, with a closing backslash added.
  EXPECT_EQ(shell::GetTempPath(), u"C:\\Users\\alice\\AppData\\Local\\Temp\\");
  ::setenv("TMP", "D:\\tmp\\", 1);
  // A usable TMP wins over TEMP, and its own closing backslash is not doubled.
  EXPECT_EQ(shell::GetTempPath(), u"D:\\tmp\\");
}

TEST_F(ShellTest, EnvironmentNamesIgnoreCase) {
  ::setenv("TEMP", "C:\\T", 1);
  CString v;
  EXPECT_TRUE(shell::GetEnvironmentVariable(u"temp", v));
  EXPECT_EQ(v, u"C:\\T");
  EXPECT_FALSE(shell::GetEnvironmentVariable(u"TOV_SURELY_UNSET_VARIABLE", v));
  // v held C:\T from the lookup before, so the failed one must have cleared it.
  EXPECT_EQ(v, u"");
}

TEST_F(ShellTest, ShortNames) {
  // Blanks are dropped, the first six characters are put in upper case, and a tilde with the
  // number follows.
  EXPECT_EQ(shell::ShortNameOf(u"Program Files", 1), u"PROGRA~1");
  EXPECT_EQ(shell::ShortNameOf(u"Program Files (x86)", 2), u"PROGRA~2");
  // A name that already fits eight plus three characters gets no number.
  EXPECT_EQ(shell::ShortNameOf(u"EXCEL.EXE", 1), u"EXCEL.EXE");
  EXPECT_EQ(shell::ShortNameOf(u"excel.exe", 1), u"EXCEL.EXE");
  EXPECT_EQ(shell::ShortNameOf(u"My Document.html", 1), u"MYDOCU~1.HTM");
  // The base may not exceed eight characters, so a longer number takes room from the name: AVERY
  // and ~12 make 5 + 3 = 8.
  EXPECT_EQ(shell::ShortNameOf(u"averylongname.txt", 12), u"AVERY~12.TXT");
}

TEST_F(ShellTest, LongPathNameExpandsAliasesAndRestoresCase) {
  std::filesystem::create_directories(HostC("Program Files/Microsoft Office/root/Office16"));
  std::filesystem::create_directories(HostC("Program Files (x86)"));
  std::ofstream(HostC("Program Files/Microsoft Office/root/Office16/EXCEL.EXE")) << "x";
  EXPECT_EQ(shell::GetLongPathName(u"C:\\PROGRA~1\\MICROS~1\\root\\OFFICE16\\excel.exe"),
            u"C:\\Program Files\\Microsoft Office\\root\\Office16\\EXCEL.EXE");
  // Both program folders shorten to PROGRA, so the number selects one: ~1 is Program Files, ~2 the
  // x86 folder, and ~3 matches nothing. A closing backslash is kept.
  EXPECT_EQ(shell::GetLongPathName(u"C:\\PROGRA~2\\"), u"C:\\Program Files (x86)\\");
  EXPECT_EQ(shell::GetLongPathName(u"C:\\PROGRA~3"), u"");
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(shell::GetLongPathName(u"relative\\name"), u"");
}

}  // namespace

namespace {

// Polls (bounded) for a file the started program writes.
bool WaitForFile(const std::string& host) {
  // The file can exist before its content is written, hence the size check. On an error file_size
  // returns the largest value, which would pass as greater than 0, so ec is tested last.
  return testsupport::WaitUntil([&] {
    std::error_code ec;
    return std::filesystem::exists(host, ec) && std::filesystem::file_size(host, ec) > 0 && !ec;
  });
}

TEST_F(ShellTest, ShellExecuteStartsProgramsForOpenAndRunas) {
  std::filesystem::create_directories(HostC("Prog"));
  std::filesystem::copy_file(TOV_BINARY_DIR "/tests/helpers/proc_helper/proc_helper", HostC("Prog/helper.exe"));
  const std::string out = HostC("Prog/out.txt");
  for (const char16_t* verb : {u"runas", u"open"}) {
    SCOPED_TRACE(text::ToUtf8(verb));
    // Without this, the second verb could pass on the file left by the first.
    std::filesystem::remove(out);
    const CString params = u"args " + text::FromUtf8(out) + u" /svc_start";
    // ShellExecute signals success by any value above 32; smaller ones are error codes.
    EXPECT_GT(shell::ShellExecute(verb, u"C:\\Prog\\helper.exe", params, u"", shell::SW_HIDE), 32);
    ASSERT_TRUE(WaitForFile(out));
    std::ifstream in(out, std::ios::binary);
    const std::string got{std::istreambuf_iterator<char>(in), {}};
    // The helper ends the argument with a NUL, which is appended as a character because a plain
    // literal would be cut off there.
    EXPECT_EQ(got, std::string("/svc_start") + '\0');
  }
  // The program exists, so it is the verb that is refused here.
  EXPECT_EQ(shell::ShellExecute(u"print", u"C:\\Prog\\helper.exe", u"", u"", shell::SW_HIDE), shell::SE_ERR_NOASSOC);
  EXPECT_EQ(shell::ShellExecute(u"open", u"C:\\Prog\\missing.exe", u"", u"", shell::SW_HIDE), shell::SE_ERR_FNF);
}

TEST_F(ShellTest, LongPathNameOfNamesThatExistAsSpelled) {
  std::filesystem::create_directories(HostC("Data/Sub Dir"));
  std::ofstream(HostC("Data/Sub Dir/Report.TXT")) << "x";
  ASSERT_EQ(::mkfifo(HostC("Data/pipe").c_str(), 0600), 0);
  std::filesystem::create_directory_symlink(HostC("Data/Sub Dir"), HostC("Data/link"));
  const struct {
    const char16_t* in;
    const char16_t* want;
  } cases[] = {
      {u"C:\\Data\\Sub Dir\\Report.TXT", u"C:\\Data\\Sub Dir\\Report.TXT"},
      {u"C:\\DATA\\sub dir\\report.txt", u"C:\\Data\\Sub Dir\\Report.TXT"},
      {u"c:\\data\\SUB DIR\\", u"c:\\Data\\Sub Dir\\"},
      {u"C:\\Data\\.\\Sub Dir\\..\\Sub Dir\\Report.TXT", u"C:\\Data\\Sub Dir\\Report.TXT"},
      {u"C:\\Data\\link", u"C:\\Data\\link"},
      {u"C:\\Data\\pipe", u""},  // listings hold files and folders only
      {u"C:\\Data\\Sub Dir\\missing.txt", u""},
  };
  // Names take the case stored on disk, but the drive letter stays as typed, so c: remains c:. Dot
  // and dot-dot parts are folded away, and a link keeps its own name instead of its target's.
  for (const auto& c : cases) EXPECT_EQ(shell::GetLongPathName(c.in), c.want) << text::ToUtf8(c.in);
}

}  // namespace
