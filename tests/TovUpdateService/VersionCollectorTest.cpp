/*
 * Checks how the version record of an installation is gathered from text files, a SQLite database
 * and the version resources of program files. Each test builds a small program folder below a test
 * root, points the module path at it, and then asks for the versions through the same calls the
 * service uses. Files and the active slot number are state shared by the cases of a test, so the
 * loops remove or overwrite what the case before left. Sources that are missing or unreadable give
 * empty texts and not a failure of the whole record.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "common/RegSettings.h"
#include "fileset/VersionCollector.h"
#include "platform/fs/FileSystem.h"
#include "platform/module/Module.h"
#include "support/MachineRoot.h"
#include "support/VersionResourceBuilder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::VersionResourceBuilder;

// The program folder is C:\Prog for each test, because the module path is overridden to a file in
// it; the helpers write to the same folder through its host path.
class VersionCollectorTest : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    mod::SetModuleFileNameOverride(u"C:\\Prog\\TovUpdateService.exe");
    fs::create_directories(HostC("Prog/Tov"));
    CRegSettings::CreateInstance();
    // Slot 0 is the active one unless a test chooses otherwise.
    CRegSettings::SetBdDirNo(0);
  }
  void TearDown() override {
    // Clears the override, which is set through a free function and would otherwise outlast this
    // fixture.
    mod::SetModuleFileNameOverride(u"");
    MachineRootTest::TearDown();
  }
  // Binary mode keeps the line ends exactly as the case gives them. The stream is a temporary, so
  // the file is closed and complete when the statement ends.
  void Write(const std::string& rel, const std::string& body) {
    fs::create_directories(fs::path(HostC(rel)).parent_path());
    std::ofstream(HostC(rel), std::ios::binary) << body;
  }
  // sqlite3_open creates the file if it is not there. Statements that create a table need a fresh
  // file, so callers remove the old one first.
  void Sql(const std::string& statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(HostC("Prog/Tov/TovSigList.dat").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // The first line stands for content that is not looked at; the three values follow, each after
  // its prefix.
  static std::string UpdateTxt(const std::string& number, const std::string& seconds, const std::string& version) {
    return "Engine\r\nSignature number: " + number + "\r\nUpdate time GMT: " + seconds + "\r\nVersion: " + version + "\r\n";
  }
};

TEST_F(VersionCollectorTest, UpdateTxtLines) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    const char16_t* number;
    const char16_t* date;
    const char16_t* data;
    const char16_t* engine;
  };
  const Case cases[] = {
      {"example", UpdateTxt("123", "86400", "7.5"), true, u"123", u"19710102", u"123.19710102", u"7.5.0.0"},
      {"zero seconds is the unset date", UpdateTxt("9", "0", "1"), true, u"9", u"19710101", u"9.19710101", u"1.0.0"},
      {"no number", UpdateTxt("1", "soon", "2"), true, u"1", u"19710101", u"1.19710101", u"2.0.0"},
      {"later", UpdateTxt("77", "1600000000", "8.1"), true, u"77", u"20210913", u"77.20210913", u"8.1.0.0"},
      {"prefix not at the start", "x\n Signature number: 5\nUpdate time GMT: 0\nVersion: 3\n", true, u"", u"19710101",
       u".19710101", u"3.0.0"},
      {"plain line ends", "x\nSignature number: 5\nUpdate time GMT: 86400\nVersion: 3\nmore\n", true, u"5", u"19710102",
       u"5.19710102", u"3.0.0"},
      {"three lines", "x\nSignature number: 5\nUpdate time GMT: 0\n", false, u"", u"", u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("Prog/u.txt", c.body);
    EngineUpdateInfo info;
    ASSERT_EQ(TovUtil::ReadEngineUpdateInfo(u"C:\\Prog\\u.txt", info), c.ok);
    // After a failed read the fields are not compared, so the empty texts in that row of the table
    // say nothing about them.
    if (!c.ok) continue;
    EXPECT_EQ(info.signatureNumber, c.number);
    EXPECT_EQ(info.date, c.date);
    EXPECT_EQ(info.dataVersion, c.data);
    EXPECT_EQ(info.engineVersion, c.engine);
  }
  EngineUpdateInfo info;
  EXPECT_FALSE(TovUtil::ReadEngineUpdateInfo(u"C:\\Prog\\missing.txt", info));
}

// Two slots, Sig0 and Sig1, may each hold an update.txt, and bdDirNo names the active one. The
// later date wins, then the greater signature number, and a full tie goes to the inactive slot. In
// the first case slot 0 is active with number 5, but slot 1 has number 4 and a later day, so 4 is
// chosen.
TEST_F(VersionCollectorTest, SlotChoice) {
  struct Slot {
    const char* number;
    const char* seconds;
    const char* version;
  };
  struct Case {
    const char* name;
    int bdDirNo;
    const Slot* sig0;  // null: no file
    const Slot* sig1;
    const char16_t* data;  // chosen, "" for none
    const char16_t* engine;
  };
  // Each slot has its own letter as version, so a tie shows which slot was taken even though both
  // data versions are equal. Seconds 0 and 100 fall on the same day, which proves that days are
  // compared and not seconds.
  const Slot s5at0{"5", "0", "a"}, s5at100{"5", "100", "b"}, s5day2{"5", "86400", "c"}, s4day2{"4", "86400", "d"},
      s6at0{"6", "0", "e"}, s9at0{"9", "0", "f"};
  const Case cases[] = {
      {"inactive later", 0, &s5at0, &s4day2, u"4.19710102", u"d.0.0"},
      {"active later", 0, &s5day2, &s9at0, u"5.19710102", u"c.0.0"},
      {"same day, active greater number", 0, &s6at0, &s5at0, u"6.19710101", u"e.0.0"},
      {"same day, inactive greater number", 1, &s9at0, &s6at0, u"9.19710101", u"f.0.0"},
      {"tie takes inactive", 0, &s5at0, &s5at100, u"5.19710101", u"b.0.0"},
      {"tie takes inactive, other slot live", 1, &s5at0, &s5at100, u"5.19710101", u"a.0.0"},
      {"only active", 1, nullptr, &s6at0, u"6.19710101", u"e.0.0"},
      {"only inactive", 1, &s9at0, nullptr, u"9.19710101", u"f.0.0"},
      {"none", 0, nullptr, nullptr, u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a case with a null slot would still find the file of an earlier case.
    fs::remove_all(HostC("Prog/BD"));
    CRegSettings::SetBdDirNo(c.bdDirNo);
    int slot = 0;
    for (const Slot* s : {c.sig0, c.sig1}) {
      if (s) Write("Prog/BD/Sig" + std::to_string(slot) + "/Plugins/update.txt", UpdateTxt(s->number, s->seconds, s->version));
      ++slot;
    }
    VersionInfo v;
    // The call succeeds even when neither slot has a file; only the texts are empty then.
    EXPECT_TRUE(TovUtil::GetVersionInfo(v));
    EXPECT_EQ(v.bdDataVersion, c.data);
    EXPECT_EQ(v.bdEngineVersion, c.engine);
  }
}

// The version is the value of the 'DB_VER' key, matched with its case. Commas become dots and
// empty parts are dropped, so '6,0,,3' reads as 6.0.3. A NULL key, a NULL value or a missing table
// leaves the version empty.
TEST_F(VersionCollectorTest, SignatureListDatabase) {
  struct Case {
    const char* name;
    std::string sql;
    const char16_t* want;
  };
  const Case cases[] = {
      {"later row wins, other case ignored",
       "CREATE TABLE SigInfo(k TEXT, v TEXT);"
       "INSERT INTO SigInfo VALUES('DB_VER','1,2');INSERT INTO SigInfo VALUES('DB_VER','6,0,,3');"
       "INSERT INTO SigInfo VALUES('db_ver','9');",
       u"6.0.3"},
      {"value without a comma", "CREATE TABLE SigInfo(k TEXT, v TEXT);INSERT INTO SigInfo VALUES('DB_VER','6.0.1.5');",
       u"6.0.1.5"},
      {"NULL value reads empty", "CREATE TABLE SigInfo(k TEXT, v TEXT);INSERT INTO SigInfo VALUES('DB_VER',NULL);", u""},
      {"NULL key is no key", "CREATE TABLE SigInfo(k TEXT, v TEXT);INSERT INTO SigInfo VALUES(NULL,'5');", u""},
      {"no such table", "CREATE TABLE Other(k TEXT);", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that does not exist is no error, so the first case may pass through here
    // too.
    fs::remove(HostC("Prog/Tov/TovSigList.dat"));
    Sql(c.sql);
    VersionInfo v;
    TovUtil::GetVersionInfo(v);
    EXPECT_EQ(v.dataVersion, c.want);
  }
  fs::remove(HostC("Prog/Tov/TovSigList.dat"));
  VersionInfo v;
  TovUtil::GetVersionInfo(v);
  EXPECT_EQ(v.dataVersion, u"");
  // A missing database is left behind, empty.
  ASSERT_TRUE(fs::exists(HostC("Prog/Tov/TovSigList.dat")));
  // SQLite writes no content when it merely opens a new database, hence the size of 0. The file
  // was removed above, so its presence comes from the call.
  EXPECT_EQ(fs::file_size(HostC("Prog/Tov/TovSigList.dat")), 0u);
}

// Program and engine versions follow the comma rule of the database value: "6,,0" gives "6.0", and
// dots already there are kept.
TEST_F(VersionCollectorTest, ProductVersionsAndProgramTime) {
  struct Case {
    const char16_t* product;
    const char16_t* want;
  };
  const Case cases[] = {{u"6,0,1,5", u"6.0.1.5"}, {u"6.0.1.5", u"6.0.1.5"}, {u"6,,0", u"6.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.product));
    const auto image = VersionResourceBuilder::Image(
        VersionResourceBuilder::Block({{0x0409, 0x04B0, {{u"ProductVersion", c.product}}}}, {{0x0409, 0x04B0}}));
    ASSERT_TRUE(wfs::WriteAtomic(u"C:\\Prog\\Vantrel.exe", image));
    ASSERT_TRUE(wfs::WriteAtomic(u"C:\\Prog\\Tov\\TovEngine.dll", image));
    // Set after the write, because writing the file gives it a new time of its own. The value is
    // 12:00:00 on 1 March 2024 in UTC.
    ASSERT_TRUE(wfs::SetFileTimes(u"C:\\Prog\\Vantrel.exe", wfs::FileTimeFromUnix(1709294400)));
    VersionInfo v;
    TovUtil::GetVersionInfo(v);
    EXPECT_EQ(v.programVersion, c.want);
    EXPECT_EQ(v.engineVersion, c.want);
    EXPECT_EQ(v.programFileTime, u"20240301120000");  // tests run in UTC
  }
  // With the program file gone, both its version and its time must come back empty.
  fs::remove(HostC("Prog/Vantrel.exe"));
  VersionInfo v;
  TovUtil::GetVersionInfo(v);
  EXPECT_EQ(v.programVersion, u"");
  EXPECT_EQ(v.programFileTime, u"");
}

}  // namespace
