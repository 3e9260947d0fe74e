/*
 * Checks how a command line is split into the program it starts and the arguments it passes on,
 * against a small machine tree built for each test. The fixture first lays down program files, a
 * search path, registry folders and a current directory, because the expected results depend on
 * which files exist. Tables of cases then go through the 32-bit, the 64-bit and the Runopt parser,
 * with Check comparing path and arguments for the first two. The last test calls the path helpers
 * directly and needs no machine tree.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/Registry.h"
#include "ondemand/CmdLineParser.h"
#include "platform/fs/FileSystem.h"
#include "platform/registry/Registry.h"
#include "support/MachineRoot.h"

namespace {

class CmdLineParserTest : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // Each expected path depends on one of these files existing. "app.exe" and "app helper.exe"
    // share the prefix "app", which makes the unquoted cases ambiguous, and only.exe lies in
    // Windows but not in system32, which shows the order of the search.
    for (const char* f : {"Windows/system32/notepad.exe", "Windows/system32/rundll32.exe",
                          "Program Files/My App/app.exe", "Program Files/My App/app helper.exe",
                          "Tools/run.bat", "Tools/sub/tool.exe", "Win64/x64.exe", "Windows/only.exe"})
      Touch(f);
    std::filesystem::create_directories(HostC("Tools/other"));
    // A folder with a program's name: a bare existence test would accept it, so the "a folder is
    // no program" case depends on it.
    std::filesystem::create_directories(HostC("Tools/dir.exe"));
    // The search path holds a blank entry, empty entries, an entry ending in a backslash and a
    // folder that does not exist. "tool /q" must still be found as C:\Tools\sub\tool.exe, with no
    // doubled separator.
    std::ofstream(root_ + "/platform.conf") << "os.path= ;C:\\Tools\\sub\\;;C:\\Nowhere\n";
    // The registry names C:\Win64 while the process's own Windows folder is C:\Windows, so a
    // result shows which of the two sources a parser asked.
    CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                              u"SystemRoot", u"C:\\Win64");
    CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                              u"ProgramFilesDir", u"C:\\Program Files");
    // Relative cases start here: "..\sub\tool.exe" climbs from C:\Tools\other to C:\Tools and ends
    // at C:\Tools\sub\tool.exe.
    wfs::SetCurrentDirectory(u"C:\\Tools\\other");
  }
  void TearDown() override {
    // The current directory and the registry are state shared by the whole process, so both are
    // put back before the base class takes the machine tree down.
    wfs::SetCurrentDirectory(u"C:\\");
    reg::ResetForTests();
    MachineRootTest::TearDown();
  }
  void Touch(const std::string& rel) {
    std::filesystem::create_directories(std::filesystem::path(HostC(rel)).parent_path());
    std::ofstream(HostC(rel)) << "x";
  }
};

struct Case {
  const char* what;
  const char16_t* line;
  int flags;
  const char16_t* path;  // "" when the parse fails
  const char16_t* args;  // nullptr when none are kept
};

void Check(CCmdLineParser& p, const Case& c) {
  EXPECT_EQ(p.Path(), CString(c.path)) << c.what;
  if (c.args)
    EXPECT_EQ(p.Args().value_or(u"<none>"), CString(c.args)) << c.what;
  else
    EXPECT_FALSE(p.Args().has_value()) << c.what;
}

TEST_F(CmdLineParserTest, CommandLinesGiveTheProgramAndItsArguments) {
  // The flags are bits: 15 sets bits 0 to 3. 13 (1101) drops bit 1 and with it the PATH search, 11
  // (1011) drops bit 2 and the default extension, 7 (0111) drops bit 3 and the arguments.
  const Case cases[] = {
      {"quoted with blanks", u"\"C:\\Program Files\\My App\\app.exe\" /s", 15,
       u"C:\\Program Files\\My App\\app.exe", u"/s"},
      {"leading blanks and doubled quotes", u" \t\"\"C:\\Program Files\\My App\\app.exe\"\"  -x", 15,
       u"C:\\Program Files\\My App\\app.exe", u"-x"},
      {"unquoted with blanks", u"C:\\Program Files\\My App\\app.exe /uninstall now", 15,
       u"C:\\Program Files\\My App\\app.exe", u"/uninstall now"},
      {"longest existing prefix wins", u"C:\\Program Files\\My App\\app helper.exe --q", 15,
       u"C:\\Program Files\\My App\\app helper.exe", u"--q"},
      {"tab separates", u"C:\\Tools\\run.bat\t-x", 15, u"C:\\Tools\\run.bat", u"-x"},
      {"forward slashes and doubled separators", u"C:/Tools//sub/tool.exe", 15, u"C:\\Tools\\sub\\tool.exe",
       nullptr},
      {"rundll32 by name", u"rundll32.exe C:\\x.dll,Entry 1", 15, u"C:\\Windows\\system32\\rundll32.exe",
       u"C:\\x.dll,Entry 1"},
      {"rundll32 without extension", u"rundll32 shell32.dll,Control_RunDLL", 15,
       u"C:\\Windows\\system32\\rundll32.exe", u"shell32.dll,Control_RunDLL"},
      {"quoted bare name", u"\"notepad\" a.txt", 15, u"C:\\Windows\\system32\\notepad.exe", u"a.txt"},
      {"Windows folder after system", u"only.exe", 15, u"C:\\Windows\\only.exe", nullptr},
      {"native prefix", u"\\??\\C:\\Tools\\run.bat x", 15, u"C:\\Tools\\run.bat", u"x"},
      {"file URL with drive", u"file://C:/Tools/run.bat", 15, u"C:\\Tools\\run.bat", nullptr},
      {"file URL of a host that does not exist", u"file://server/share/x.exe", 15, u"", nullptr},
      {"variable", u"%windir%\\only.exe -a", 15, u"C:\\Windows\\only.exe", u"-a"},
      {"temp variable of a missing file", u"%Temp%\\gone.exe", 15, u"", nullptr},
      {"unknown variable", u"%Unknown%\\x.exe", 15, u"", nullptr},
      {"SystemRoot prefix", u"SystemRoot\\system32\\notepad.exe", 15, u"C:\\Windows\\system32\\notepad.exe",
       nullptr},
      {"system32 prefix", u"SYSTEM32\\rundll32.exe x", 15, u"C:\\Windows\\system32\\rundll32.exe", u"x"},
      {"relative with ..", u"..\\sub\\tool.exe -v", 15, u"C:\\Tools\\sub\\tool.exe", u"-v"},
      {"relative with .", u".\\..\\run.bat", 15, u"C:\\Tools\\run.bat", nullptr},
      {"relative past the drive root", u"..\\..\\..\\..\\x.exe", 15, u"", nullptr},
      {"dots-only component not searched", u"..\\notepad.exe", 2, u"", nullptr},
      {"through PATH", u"tool /q", 15, u"C:\\Tools\\sub\\tool.exe", u"/q"},
      {"PATH needs bit 1", u"tool", 13, u"", nullptr},
      {"extension needs bit 2", u"C:\\Tools\\run", 11, u"", nullptr},
      {"default extension", u"C:\\Tools\\run x", 15, u"C:\\Tools\\run.bat", u"x"},
      {"arguments need bit 3", u"C:\\Tools\\run.bat x", 7, u"C:\\Tools\\run.bat", nullptr},
      {"trailing blanks are no arguments", u"C:\\Tools\\run.bat   ", 15, u"C:\\Tools\\run.bat", nullptr},
      {"missing file", u"C:\\Tools\\missing.exe /x", 15, u"", nullptr},
      {"a folder is no program", u"C:\\Tools\\dir.exe", 15, u"", nullptr},
      {"quoted without closing quote", u"\"notepad.exe", 15, u"", nullptr},
      {"empty", u"", 15, u"", nullptr},
      {"blanks only", u"   ", 15, u"", nullptr},
  };
  for (const auto& c : cases) {
    CCmdLineParser p(c.line, c.flags);
    Check(p, c);
  }
}

TEST_F(CmdLineParserTest, SixtyFourBitParserTakesFoldersFromTheRegistry) {
  const Case cases[] = {
      {"SystemRoot from the 64-bit view", u"%SystemRoot%\\x64.exe /q", 15, u"C:\\Win64\\x64.exe", u"/q"},
      {"ProgramFiles from the registry", u"\"%ProgramFiles%\\My App\\app.exe\" -u", 15,
       u"C:\\Program Files\\My App\\app.exe", u"-u"},
      {"CommonFilesDir missing", u"%CommonProgramFiles%\\x.exe", 15, u"", nullptr},
  };
  for (const auto& c : cases) {
    CCmdLineParser64 p(c.line, c.flags);
    Check(p, c);
  }
  // The 32-bit parser asks the process's own folders instead.
  CCmdLineParser p32(u"%SystemRoot%\\x64.exe");
  // x64.exe exists in C:\Win64 alone. Here %SystemRoot% becomes C:\Windows, no such file is found
  // there, and the path stays empty.
  EXPECT_EQ(p32.Path(), u"");
}

TEST_F(CmdLineParserTest, RunoptParserFallsBackToTheSystemSplitter) {
  struct RunCase {
    const char* what;
    const char16_t* line;
    const char16_t* path;  // nullptr: no path at all
  };
  // The two missing programs show the fallback: their files do not exist, yet a path comes back,
  // cut before "/q". Only the empty line gives a null pointer.
  const RunCase cases[] = {
      {"found", u"rundll32 a.dll,E", u"C:\\Windows\\system32\\rundll32.exe"},
      {"missing quoted program", u"\"C:\\Gone Dir\\x.exe\" /q", u"C:\\Gone Dir\\x.exe"},
      {"missing unquoted program", u"C:\\Gone\\x.exe /q", u"C:\\Gone\\x.exe"},
      {"empty", u"", nullptr},
  };
  for (const auto& c : cases) {
    const CString line(c.line);
    CRunoptCmdLineParser p(line);
    const char16_t* got = p.GetPath();
    if (!c.path) {
      EXPECT_EQ(got, nullptr) << c.what;
    } else {
      // The assertion has to stop the test here, since the next line builds a string from the
      // pointer.
      ASSERT_NE(got, nullptr) << c.what;
      EXPECT_EQ(CString(got), CString(c.path)) << c.what;
    }
  }
}

TEST(CmdLinePathHelpers, NormaliseAndDotComponents) {
  struct NCase {
    const char16_t* in;
    bool ok;
    const char16_t* out;
  };
  const NCase ncases[] = {
      {u"C:/a//b\\\\c", true, u"C:\\a\\b\\c"},
      {u"\\\\server\\\\share/x", true, u"\\\\server\\share\\x"},
      {u"FILE://server/share", true, u"\\\\server\\share"},
      {u"file://C:/x", true, u"C:\\x"},
  };
  for (const auto& c : ncases) {
    CString out;
    EXPECT_EQ(NormalisePath(c.in, out), c.ok) << text::ToUtf8(c.in);
    EXPECT_EQ(out, CString(c.out)) << text::ToUtf8(c.in);
  }
  CString out;
  // A name of 300 characters is refused instead of being cut.
  EXPECT_FALSE(NormalisePath(CString(300, u'a'), out));
  EXPECT_TRUE(HasDotOnlyComponent(u"a\\..\\b"));
  // An empty component counts like one made of dots: "\a" has one before its separator and "a\"
  // has one after it. In "a.b\.c" both components hold other characters too, so neither counts.
  EXPECT_TRUE(HasDotOnlyComponent(u"\\a"));
  EXPECT_TRUE(HasDotOnlyComponent(u"a\\"));
  EXPECT_FALSE(HasDotOnlyComponent(u"a.b\\.c"));
}

}  // namespace
