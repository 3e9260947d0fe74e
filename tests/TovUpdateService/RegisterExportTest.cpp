/*
 * Pins the .reg text that CRegisterExport writes and what it accepts when reading such text back.
 * A fixture test fills the registry through Put or lays down file text through WriteFile, runs
 * ExportRegistry or Import, then checks the outcome with Get, ReadFile or the CRegistry readers.
 * The one file and the keys under HKEY_LOCAL_MACHINE are the state these steps share, so a key has
 * to be gone before an import if its values are to prove that they came from the file. The last
 * test hands single lines to the line parser and needs no fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "TovUpdateService/UpdateHostFixture.h"
#include "common/Registry.h"
#include "host/RegisterExport.h"

using namespace win;

namespace {

namespace fs = std::filesystem;

// Serves both as the key that is exported and as the bound Import passes along: sections for this
// key or its subkeys are taken, others are not.
const char16_t kKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{Prod}";
const char16_t kParent[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// WriteFile and ReadFile reach this same file through HostC("Prog/Temp/QuarUninstallReg.reg"), so
// the two spellings must change together.
const char16_t kFile[] = u"C:\\Prog\\Temp\\QuarUninstallReg.reg";

// Gives the bytes of a registry string: each UTF-16 unit low byte first, then two zero bytes as
// terminator. U+65E5 becomes E5 65. With zero set to false the terminator is left off, which is
// how the NoZero value gets its six bytes.
std::vector<BYTE> Units(std::u16string_view s, bool zero = true) {
  std::vector<BYTE> b;
  for (char16_t c : s) {
    b.push_back(BYTE(c));
    b.push_back(BYTE(c >> 8));
  }
  if (zero) b.insert(b.end(), {0, 0});
  return b;
}

struct Value {
  std::u16string name;
  DWORD type;
  std::vector<BYTE> data;
};

class RegisterExportTest : public updtest::UpdateHostFixture {
 protected:
  // A failed ASSERT leaves just this helper, not the test that called it, so a test goes on after
  // a failed Put and reports its later checks too.
  static void Put(WStr key, const Value& v) {
    ASSERT_TRUE(CRegistry::SetValue(HKEY_LOCAL_MACHINE, key, v.name, v.type, v.data.data(), DWORD(v.data.size())));
  }
  // Asks for the size first and then for the bytes, so data ends up exactly as long as the stored
  // value. When the key does not open, type and data keep what the caller had in them, so check
  // the result before looking at either.
  static bool Get(WStr key, WStr name, DWORD& type, std::vector<BYTE>& data) {
    HKEY k = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, CString(key).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    LONG rc = RegQueryValueEx(k, CString(name).c_str(), nullptr, &type, nullptr, &size);
    data.assign(size, 0);
    if (rc == ERROR_SUCCESS) rc = RegQueryValueEx(k, CString(name).c_str(), nullptr, &type, data.data(), &size);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS;
  }
  void WriteFile(const std::string& body) {
    // Binary mode keeps the line ends as given. The temporary stream closes at the end of this
    // statement, so the text is on disk before an import reads it, and a second call replaces the
    // first text.
    std::ofstream(HostC("Prog/Temp/QuarUninstallReg.reg"), std::ios::binary) << body;
  }
  std::string ReadFile() {
    std::ifstream in(HostC("Prog/Temp/QuarUninstallReg.reg"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool Import() { return CRegisterExport::ImportRegistry(kFile, HKEY_LOCAL_MACHINE, kKey); }
};

// Bytes 1, 8, 15 and so on, with neighbours always different, so a lost or swapped byte shows. The
// last of 30 is 29 * 7 + 1 = 204, or cc; longer runs wrap at 256, where index 37 gives 260 - 256 =
// 4.
std::vector<BYTE> Seq(size_t n) {
  std::vector<BYTE> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = BYTE(i * 7 + 1);
  return b;
}

// Every value comes back with its type and bytes exactly, in the key and a subkey.
TEST_F(RegisterExportTest, ExportThenImportRestoresEveryValueExactly) {
  // Each row is a form that text could spoil: backslashes at the start, the end and in runs,
  // quotes, line breaks inside a value, a string with no terminator, a REG_DWORD of two bytes.
  // Binary42 is twice the 21 bytes that the text test finds on a first line. Multi gives its
  // length, 16, because the literal would otherwise end at its first inner zero; Units then adds
  // the zero that closes the list.
  const std::vector<Value> values = {
      {u"", REG_SZ, Units(u"\\\\server\\share\\")},
      {u"Plain", REG_SZ, Units(u"C:\\Temp")},
      {u"Leading", REG_SZ, Units(u"\\\\?\\C:\\x")},
      {u"Trailing", REG_SZ, Units(u"C:\\Program Files\\Vantrel\\")},
      {u"Doubled", REG_SZ, Units(u"a\\\\b\\\\\\c")},
      {u"OnlyBackslash", REG_SZ, Units(u"\\")},
      {u"Quotes", REG_SZ, Units(u"\"C:\\Prog\\un.exe\" /x \"a\"")},
      {u"QuoteAtEnd", REG_SZ, Units(u"ends in \\\"")},
      {u"Empty", REG_SZ, Units(u"")},
      {u"Wide", REG_SZ, Units(u"\u00e9t\u00e9 \u65e5\u672c")},
      {u"Name \"with\" \\ and \"=", REG_SZ, Units(u"x\"=y")},
      {u"NoZero", REG_SZ, Units(u"abc", false)},
      {u"LineBreaks", REG_SZ, Units(u"one\r\ntwo\\\n")},
      {u"LoneSurrogate", REG_SZ, Units(std::u16string(1, char16_t(0xd800)))},
      {u"Dword", REG_DWORD, {0x10, 0, 0, 0}},
      {u"DwordMax", REG_DWORD, {0xff, 0xff, 0xff, 0xff}},
      {u"ShortDword", REG_DWORD, {1, 2}},
      {u"Binary30", REG_BINARY, Seq(30)},
      {u"Binary42", REG_BINARY, Seq(42)},
      {u"BinaryEmpty", REG_BINARY, {}},
      {u"Multi", REG_MULTI_SZ, Units(std::u16string(u"one\0C:\\two\\\0\"3\"\0", 16))},
      {u"Expand", REG_EXPAND_SZ, Units(u"%ProgramFiles%\\Vantrel")},
      {u"None", REG_NONE, {}},
      {u"NoneBytes", REG_NONE, {0, 1, 0xfe}},
      {u"BigEndian", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 5}},
      {u"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  const std::u16string sub = std::u16string(kKey) + u"\\Sub\\Deeper";
  for (const Value& v : values) Put(kKey, v);
  const Value doubled = {u"Doubled", REG_SZ, Units(u"a\\\\b\\\\\\c")};
  // Written two levels down before \Sub has a value of its own, so the export has to walk below
  // the first level of subkeys.
  Put(sub, doubled);
  Put(std::u16string(kKey) + u"\\Sub", {u"None", REG_NONE, {}});

  ASSERT_TRUE(CRegisterExport::ExportRegistry(u"HKEY_LOCAL_MACHINE", kKey, kFile));
  // With the tree gone, whatever is read back below can have come from the file alone.
  ASSERT_TRUE(CRegistry::DeleteKeyTree(HKEY_LOCAL_MACHINE, kKey, false));
  ASSERT_TRUE(Import());

  for (const Value& v : values) {
    SCOPED_TRACE(text::ToUtf8(v.name));
    // No row has type 0xffff, so the type check cannot pass on a value left over from before the
    // call.
    DWORD type = 0xffff;
    std::vector<BYTE> data;
    ASSERT_TRUE(Get(kKey, v.name, type, data));
    EXPECT_EQ(type, v.type);
    EXPECT_EQ(data, v.data);
  }
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_TRUE(Get(sub, u"Doubled", type, data));
  EXPECT_EQ(data, doubled.data);
  ASSERT_TRUE(Get(std::u16string(kKey) + u"\\Sub", u"None", type, data));
  EXPECT_EQ(type, REG_NONE);
}

// Checks the text itself, which a round trip cannot: an export and import that shared the same
// mistake would still agree with each other.
TEST_F(RegisterExportTest, FileTextEscapesAndWrapsAsTheEditorWrites) {
  Put(kKey, {u"Path", REG_SZ, Units(u"C:\\Temp")});
  Put(kKey, {u"Q", REG_SZ, Units(u"say \"hi\"")});
  // The bytes 10 00 00 00 are the number 0x10 with its low byte first, and the file has to show it
  // as eight hex digits, 00000010.
  Put(kKey, {u"Count", REG_DWORD, {0x10, 0, 0, 0}});
  Put(kKey, {u"Bin", REG_BINARY, Seq(30)});
  Put(kKey, {u"N", REG_NONE, {}});
  Put(kKey, {u"", REG_SZ, Units(u"d\\")});
  ASSERT_TRUE(CRegisterExport::ExportRegistry(u"HKEY_LOCAL_MACHINE", kKey, kFile));
  std::string body = ReadFile();
  // A search from the end limited to position 0 is a test for how the text starts, so the header,
  // the blank line and the section must come first and in this form.
  EXPECT_EQ(body.rfind("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows"
                       "\\CurrentVersion\\Uninstall\\{Prod}]\r\n",
                       0),
            0u);
  // The line end at both sides of the searched text makes it a whole line. Where the line stands
  // among the others is left open, so the order in which values are listed does not matter.
  EXPECT_NE(body.find("\r\n\"Path\"=\"C:\\\\Temp\"\r\n"), std::string::npos);
  EXPECT_NE(body.find("\r\n\"Q\"=\"say \\\"hi\\\"\"\r\n"), std::string::npos);
  EXPECT_NE(body.find("\r\n\"Count\"=dword:00000010\r\n"), std::string::npos);
  // REG_NONE has the type number 0, and an empty value still gets its line, with nothing after the
  // colon.
  EXPECT_NE(body.find("\r\n\"N\"=hex(0):\r\n"), std::string::npos);
  // The default value is written as @ without quotes, and its single closing backslash is doubled
  // so that it does not escape the final quote.
  EXPECT_NE(body.find("\r\n@=\"d\\\\\"\r\n"), std::string::npos);
  // 21 bytes, a continuation with no indentation, then the last 9.
  EXPECT_NE(body.find("\r\n\"Bin\"=hex:01,08,0f,16,1d,24,2b,32,39,40,47,4e,55,5c,63,6a,71,78,7f,86,8d,\\\r\n"
                      "94,9b,a2,a9,b0,b7,be,c5,cc\r\n"),
            std::string::npos);
}

TEST_F(RegisterExportTest, ExportFailuresAndAMissingKey) {
  // The root has to be given by its full name. The check for the file comes before the first
  // export that succeeds, since that one creates it.
  EXPECT_FALSE(CRegisterExport::ExportRegistry(u"HKLM", kKey, kFile));
  EXPECT_FALSE(fs::exists(HostC("Prog/Temp/QuarUninstallReg.reg")));
  EXPECT_FALSE(CRegisterExport::ExportRegistry(u"HKEY_LOCAL_MACHINE", kKey, u"C:\\NoSuchDir\\x.reg"));

  // Exporting a key that does not exist succeeds and leaves the header line alone, so a true
  // result does not tell a caller that the key was there.
  ASSERT_TRUE(CRegisterExport::ExportRegistry(u"HKEY_LOCAL_MACHINE", kKey, kFile));
  EXPECT_EQ(ReadFile(), "Windows Registry Editor Version 5.00\r\n");
  EXPECT_FALSE(Import());  // no section to write
}

TEST_F(RegisterExportTest, ImportNamingAnotherKeyIsRefusedWhole) {
  const std::string head = "Windows Registry Editor Version 5.00\r\n\r\n";
  // This section is valid and stands first in the file. An import that wrote while it read would
  // already have created the key when it met the foreign section, and the KeyExists check below
  // would fail.
  const std::string own = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{Prod}]\r\n"
                          "\"A\"=\"1\"\r\n";
  // Each section is outside the key in its own way. {Prod}X catches a comparison of bare prefixes
  // that does not ask for a backslash after {Prod}, and HKEY_USERS has the right path under the
  // wrong root.
  const struct {
    const char* what;
    std::string section;
  } cases[] = {
      {"another key", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\exefile\\shell\\open\\command]\r\n@=\"evil.exe\"\r\n"},
      {"a sibling sharing the prefix",
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{Prod}X]\r\n\"A\"=\"1\"\r\n"},
      {"the parent", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall]\r\n\"A\"=\"1\"\r\n"},
      {"another root",
       "[HKEY_USERS\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{Prod}]\r\n\"A\"=\"1\"\r\n"},
      {"the root alone", "[HKEY_LOCAL_MACHINE]\r\n\"A\"=\"1\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each row with a fresh registry, so a key written by one row cannot be blamed on the
    // next.
    reg::ResetForTests();
    WriteFile(head + own + "\r\n" + c.section);
    EXPECT_FALSE(Import());
    EXPECT_FALSE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, kKey));
    EXPECT_FALSE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\exefile"));
  }
  // A subkey of its own, in another letter case, is its own.
  WriteFile(head + own +
            "\r\n[HKEY_LOCAL_MACHINE\\software\\microsoft\\windows\\currentversion\\uninstall\\{PROD}\\Sub]\r\n"
            "\"B\"=dword:00000002\r\n");
  EXPECT_TRUE(Import());
  EXPECT_EQ(CRegistry::GetDwordValue(HKEY_LOCAL_MACHINE, std::u16string(kKey) + u"\\Sub", u"B", 0), 2u);
}

// Faulty lines are dropped one at a time while good ones around them are kept. An unknown root
// such as HKEY_NOWHERE loses its own section only, whereas a known root outside the key, as in the
// test above, refuses the whole file.
TEST_F(RegisterExportTest, ImportSkipsBadSectionsAndLines) {
  WriteFile(
      "Windows Registry Editor Version 5.00\r\n"
      "\"Stray\"=\"before any section\"\r\n"
      "\r\n[HKEY_NOWHERE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{Prod}]\r\n"
      "\"Lost\"=\"x\"\r\n"
      "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{Prod}]\r\n"
      "\"Good\"=\"C:\\\\Temp\"\r\n"
      "\"Bin\"=hex:01,02,\\\r\n"
      "\r\n"
      "  03\r\n"
      "\"TooBig\"=hex:100\r\n"
      "\"Open\"=\"no end\r\n"
      "NoQuotes=1\r\n"
      "\"Word\"=dword:123456789\r\n"
      "\"\"=\"empty name\"\r\n"
      "\"After\"=dword:0000000a\n");
  ASSERT_TRUE(Import());
  EXPECT_EQ(CRegistry::GetStringValue(HKEY_LOCAL_MACHINE, kKey, u"Good", u"?"), u"C:\\Temp");
  EXPECT_EQ(CRegistry::GetDwordValue(HKEY_LOCAL_MACHINE, kKey, u"After", 0), 10u);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_TRUE(Get(kKey, u"Bin", type, data));
  // The backslash after 02 continues the value past a blank line, and the indentation before 03 is
  // ignored, giving three bytes.
  EXPECT_EQ(data, (std::vector<BYTE>{1, 2, 3}));
  // TooBig has 100, which does not fit a byte, and Word has nine digits where a dword takes eight.
  // The empty name at the end asks for the default value, which a line must spell @ and not as a
  // pair of quotes.
  for (const char16_t* name : {u"Stray", u"Lost", u"TooBig", u"Open", u"NoQuotes", u"Word", u""})
    EXPECT_FALSE(Get(kKey, name, type, data)) << text::ToUtf8(name);
  EXPECT_NE(Log().find("Error!! : AnalysisEntryVal()"), std::string::npos);

  EXPECT_FALSE(CRegisterExport::ImportRegistry(u"C:\\Prog\\Temp\\none.reg", HKEY_LOCAL_MACHINE, kKey));
}

// A file as the older export wrote it: inner quotes bare.
TEST_F(RegisterExportTest, ImportReadsTheOlderFormWithBareInnerQuotes) {
  WriteFile(
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{Prod}]\r\n"
      "\"DisplayName\"=\"Vantrel\"\r\n"
      "\"UninstallString\"=\"\"C:\\\\Program Files\\\\X\\\\unins.exe\" /S\"\r\n"
      "@=\"say \"hi\" \\\\\"\r\n");
  ASSERT_TRUE(Import());
  // The value runs to the last quote on the line, so the quotes within it belong to the text,
  // while doubled backslashes still become single ones.
  EXPECT_EQ(CRegistry::GetStringValue(HKEY_LOCAL_MACHINE, kKey, u"UninstallString", u"?"),
            u"\"C:\\Program Files\\X\\unins.exe\" /S");
  EXPECT_EQ(CRegistry::GetStringValue(HKEY_LOCAL_MACHINE, kKey, u"", u"?"), u"say \"hi\" \\");
  EXPECT_EQ(CRegistry::GetStringValue(HKEY_LOCAL_MACHINE, kKey, u"DisplayName", u"?"), u"Vantrel");
}

// A write that fails takes the whole import back, so the key stays missing and the
// next attempt finds it so; a key that stood keeps its former values.
TEST_F(RegisterExportTest, AFailedWriteTakesTheImportBack) {
  // Good values in the key and in a subkey come before the part that fails, so there is something
  // to take back by then.
  const std::string head =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{Prod}]\r\n"
      "\"Keep\"=\"new\"\r\n\"Added\"=dword:00000001\r\n"
      "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{Prod}\\Sub]\r\n"
      "\"S\"=\"1\"\r\n";
  // The second tail has no section line of its own, so its overlong name falls into \Sub, the last
  // section of the head.
  const struct {
    const char* what;
    std::string tail;
  } cases[] = {
      // Key names are at most 255 characters, value names 16383.
      {"a key that cannot be made",
       "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{Prod}\\" +
           std::string(300, 'k') + "]\r\n\"A\"=\"1\"\r\n"},
      {"a value that cannot be written", "\"" + std::string(17000, 'v') + "\"=\"1\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CRegistry::DeleteKeyTree(HKEY_LOCAL_MACHINE, kKey, false);
    // Remembered and compared rather than assumed, because an earlier pass may have left the
    // parent in place. It may go only if the import itself made it.
    const bool parentStood = CRegistry::KeyExists(HKEY_LOCAL_MACHINE, kParent);
    WriteFile(head + c.tail);
    EXPECT_FALSE(Import());
    EXPECT_FALSE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, kKey));
    EXPECT_EQ(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, kParent), parentStood);  // made for it, gone again

    // Now the key stands beforehand. Keep would be overwritten with "new" and Added and \Sub
    // created before the failure, so the undo has to restore an old value as well as remove new
    // ones.
    Put(kKey, {u"Keep", REG_SZ, Units(u"old")});
    EXPECT_FALSE(Import());
    EXPECT_EQ(CRegistry::GetStringValue(HKEY_LOCAL_MACHINE, kKey, u"Keep", u"?"), u"old");
    DWORD type = 0;
    std::vector<BYTE> data;
    EXPECT_FALSE(Get(kKey, u"Added", type, data));
    EXPECT_FALSE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, std::u16string(kKey) + u"\\Sub"));
    EXPECT_NE(Log().find("ImportRegistry() could not write the registry"), std::string::npos);
  }
}

TEST_F(RegisterExportTest, AnEmptyKeyPathNamesTheRootAlone) {
  Put(u"SOFTWARE\\A", {u"V", REG_DWORD, {1, 0, 0, 0}});
  // With no path the export covers everything under the root, and the section must be the root
  // name without a trailing backslash.
  ASSERT_TRUE(CRegisterExport::ExportRegistry(u"HKEY_LOCAL_MACHINE", u"", kFile));
  const std::string body = ReadFile();
  EXPECT_EQ(body.rfind("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE]\r\n", 0), 0u) << body;
  EXPECT_NE(body.find("\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\r\n\"V\"=dword:00000001\r\n"), std::string::npos);
  EXPECT_EQ(body.find("[HKEY_LOCAL_MACHINE\\]"), std::string::npos);
}

// A quote may stand bare inside a text, so the last one on the line closes it: three quotes after
// the equals sign give a value of one quote, while a single one cannot both open and close and is
// refused. The type in hex(b) is itself hexadecimal, 11, which is REG_QWORD.
TEST(RegisterExportParse, ValueLines) {
  const struct {
    std::string line;
    bool ok;
    std::u16string name;
    DWORD type;
    std::u16string str;
  } cases[] = {
      {"@=\"C:\\\\dir\\\\\"", true, u"", REG_SZ, u"C:\\dir\\"},
      {"\"a\\\"b\"=\"\\\"q\\\"\"", true, u"a\"b", REG_SZ, u"\"q\""},
      {"\"k\"=\"\\\\\\\\x\"", true, u"k", REG_SZ, u"\\\\x"},
      {"\"k\"=\"unterminated", false, u"", 0, u""},
      // Inner quotes bare, backslashes doubled: the older form reads back too.
      {"\"k\"=\"a\"b\"", true, u"k", REG_SZ, u"a\"b"},
      {"\"UninstallString\"=\"\"C:\\\\Program Files\\\\X\\\\unins.exe\" /S\"", true, u"UninstallString", REG_SZ,
       u"\"C:\\Program Files\\X\\unins.exe\" /S"},
      {"\"k\"=\"x\\\\\"y\"", true, u"k", REG_SZ, u"x\\\"y"},    // x\"y in the older form
      {"\"k\"=\"x\\\\\\\"y\"", true, u"k", REG_SZ, u"x\\\"y"},  // x\\\"y in ours
      {"\"k\"=\"\"\"", true, u"k", REG_SZ, u"\""},
      {"\"na\"me\"=\"v\"", true, u"na\"me", REG_SZ, u"v"},
      {"\"k\"=\"", false, u"", 0, u""},
      {"\"k\"=", false, u"", 0, u""},
      {"\"k\"=hex(g):00", false, u"", 0, u""},
      {"\"k\"=hex():00", false, u"", 0, u""},
      {"\"k\"=hex:zz", false, u"", 0, u""},
      {"\"k\"=text", false, u"", 0, u""},
      {"\"k\"=hex(b):01,00,00,00,00,00,00,00", true, u"k", REG_QWORD, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RegEntry e;
    ASSERT_EQ(CRegisterExport::AnalysisEntryVal(c.line, e), c.ok);
    // For a refused line the entry is not looked at, so the name, type and text in those rows
    // carry no meaning.
    if (!c.ok) continue;
    EXPECT_EQ(e.strName, c.name);
    EXPECT_EQ(e.nType, c.type);
    // The text is expected to stay empty for a value that is not a string, as in the REG_QWORD
    // row.
    EXPECT_EQ(e.strValue, c.str);
  }
}

}  // namespace
