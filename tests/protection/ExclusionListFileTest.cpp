/*
 * Pins down the byte format of the exclusion list and what happens to its entries between Read and
 * Write. Read replaces the entries in memory and adds expanded copies of folder entries that start
 * with a variable such as <profile>. Write goes through a temporary file named with a trailing
 * underscore, leaves the expanded copies out and empties the list once it has succeeded. Expansion
 * depends on the OS version and console user held in the machine settings, so tests set those
 * before calling Read.
 */
#include <gtest/gtest.h>

#include "Bytes.h"
#include "ProtectionTest.h"
#include "platform/machine/Machine.h"
#include "protection/ExclusionListFile.h"

namespace {

using namespace testsupport;

class ExclusionListFileTest : public ProtectionTest {
 protected:
  // console.user is reset for each test; one that needs a name at the console sets it before Read.
  void SetUp() override {
    ProtectionTest::SetUp();
    ASSERT_TRUE(wfs::CreateDirectoryTree(u"C:\\Windows"));
    machine::SetSetting("console.user", "");
  }
  // Without a kernel argument os.kernel is left as it was. A case placed after the Windows 10 one
  // would still see 10.0.19045 unless it passes its own.
  static void SetOs(const char* major, const char* minor, const char* kernel = nullptr) {
    machine::SetSetting("os.platform", "nt");
    machine::SetSetting("os.major", major);
    machine::SetSetting("os.minor", minor);
    machine::SetSetting("os.producttype", "1");
    if (kernel) machine::SetSetting("os.kernel", kernel);
  }
  static ExclusionEntry Entry(int type, const CString& text) {
    ExclusionEntry e;
    e.type = type;
    e.SetValue(text);
    return e;
  }
  // Keeps the list's order, so comparisons check the position and type of an entry as well as its
  // text.
  static std::vector<std::pair<int, CString>> Values(const ExclusionListFile& l) {
    std::vector<std::pair<int, CString>> v;
    for (const ExclusionEntry& e : l.Entries()) v.emplace_back(e.type, e.value);
    return v;
  }
  CString ListPath() const { return ProgramPath(u"TovUExclude.dat"); }
  // Builds the expected file independently of the class: version text, 32-bit record count, then a
  // 32-bit type and the complemented text per record. The count always matches the records, so
  // lists with a false count are put together by hand in the damage test.
  static std::vector<uint8_t> Golden(const std::u16string& version, const std::vector<std::pair<int, CString>>& recs) {
    Bytes b;
    b.WideString(version).U32(static_cast<uint32_t>(recs.size()));
    for (const auto& [t, s] : recs) b.U32(t).Complemented(s);
    return b.b;
  }
};

TEST_F(ExclusionListFileTest, GoldenBytesAndRoundTrip) {
  ExclusionListFile list;
  list.AddEntry(Entry(EXCLUDE_FILE, u"Setup.exe"));
  list.AddEntry(Entry(EXCLUDE_FOLDER, u"D:\\Daten\\J\u00F6rg"));
  list.AddEntry(Entry(EXCLUDE_EXTENSION, u"tmp"));
  list.AddEntry(Entry(EXCLUDE_MALWARE, u"Trojan.\u30C6\u30B9\u30C8"));
  // Type 5 has no named constant in this test, yet it must survive the round trip unchanged.
  list.AddEntry(Entry(5, u"reserved"));
  ASSERT_TRUE(list.Write(ListPath()));
  // A successful Write hands the entries over to the file and leaves the list empty, so a caller
  // that still needs them has to read the file again.
  EXPECT_TRUE(list.Entries().empty());
  EXPECT_FALSE(wfs::Exists(ListPath() + u"_"));
  const std::vector<uint8_t> bytes = ReadBytes(ListPath());
  // FF FE FF marks a wide string, and 05 is the length of "6.000" in characters.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{0xFF, 0xFE, 0xFF, 0x05}));
  EXPECT_EQ(bytes, Golden(u"6.000", {{0, u"Setup.exe"},
                                     {1, u"D:\\Daten\\J\u00F6rg"},
                                     {2, u"tmp"},
                                     {3, u"Trojan.\u30C6\u30B9\u30C8"},
                                     {5, u"reserved"}}));

  ExclusionListFile back;
  ASSERT_TRUE(back.Read(ListPath()));
  // A folder entry comes back lower-cased.
  EXPECT_EQ(Values(back), (std::vector<std::pair<int, CString>>{{0, u"Setup.exe"},
                                                                {1, u"d:\\daten\\j\u00F6rg"},
                                                                {2, u"tmp"},
                                                                {3, u"Trojan.\u30C6\u30B9\u30C8"},
                                                                {5, u"reserved"}}));
}

TEST_F(ExclusionListFileTest, AnyVersionLoadsAndAddEntryIsCaseSensitive) {
  ASSERT_TRUE(WriteBytes(ListPath(), Golden(u"9.9", {{3, u"Worm.A"}})));
  ExclusionListFile list;
  ASSERT_TRUE(list.Read(ListPath()));
  EXPECT_EQ(list.GetVersion(), u"9.9");
  list.AddEntry(Entry(EXCLUDE_MALWARE, u"Worm.A"));
  list.AddEntry(Entry(EXCLUDE_MALWARE, u"worm.a"));
  list.AddEntry(Entry(EXCLUDE_FILE, u"Worm.A"));
  // Only a match of both type and exact text is a duplicate. The list held one entry, the first
  // addition repeats it, and the other two differ in case or in type: 1 + 0 + 1 + 1 = 3.
  EXPECT_EQ(list.Entries().size(), 3u);
  // The result is 2 although the list grows only from 3 to 4, because Worm.A was already there.
  // Don't use it as the number of entries added.
  EXPECT_EQ(list.MergeEntries({Entry(EXCLUDE_MALWARE, u"Worm.A"), Entry(EXCLUDE_MALWARE, u"Worm.B")}), 2);
  EXPECT_EQ(list.Entries().size(), 4u);
}

TEST_F(ExclusionListFileTest, ConsoleUserFoldersExpandOnce) {
  SetOs("6", "1");
  machine::SetSetting("console.user", "Ann");
  ASSERT_TRUE(WriteBytes(ListPath(), Golden(u"6.000", {{1, u"<profile>\\Desktop"},
                                                        {1, u"<APPDATA>\\Tool"},
                                                        {1, u"<local_appdata>"},
                                                        {1, u"<os_drive>\\temp"},
                                                        {1, u"d:\\<profile>"}})));
  ExclusionListFile list;
  ASSERT_TRUE(list.Read(ListPath()));
  // Each expanded path is placed directly before the entry it came from, which stays in the list.
  // Keys match regardless of case, and the text after a key is lower-cased while the folder put in
  // its place keeps its own case. Four expandable entries give eight, and the last stays single,
  // making nine.
  EXPECT_EQ(Values(list), (std::vector<std::pair<int, CString>>{
                              {1, u"C:\\Users\\Ann\\desktop"},
                              {1, u"<profile>\\desktop"},
                              {1, u"C:\\Users\\Ann\\AppData\\Roaming\\tool"},
                              {1, u"<appdata>\\tool"},
                              {1, u"C:\\Users\\Ann\\AppData\\Local"},
                              {1, u"<local_appdata>"},
                              {1, u"C:\\temp"},
                              {1, u"<os_drive>\\temp"},
                              {1, u"d:\\<profile>"},  // the key must stand at the start
                          }));
  EXPECT_NE(LogText().find("Exclude Variable Path : (key=<profile>) C:\\Users\\Ann\\desktop \r\n"), std::string::npos);
}

TEST_F(ExclusionListFileTest, WithoutAConsoleUserEveryProfileFolderCounts) {
  for (const char* name : {"Ann", "Bob", ".hidden"})
    ASSERT_TRUE(wfs::CreateDirectoryTree(u"C:\\Users\\" + text::FromUtf8(name)));
  // The folders of both Windows generations exist in every case, so a result that mixed Users with
  // Documents and Settings would show up.
  ASSERT_TRUE(wfs::CreateDirectoryTree(u"C:\\Documents and Settings\\Old"));
  ASSERT_TRUE(WriteBytes(ListPath(), Golden(u"6.000", {{1, u"<profile>\\Desktop"}, {1, u"<appdata>"}})));
  struct Case {
    const char* what;
    const char* major;
    const char* minor;
    const char* kernel;
    std::vector<std::pair<int, CString>> expected;
  } cases[] = {
      {"Windows 7", "6", "1", nullptr,
       {{1, u"C:\\Users\\Ann\\desktop"},
        {1, u"C:\\Users\\Bob\\desktop"},
        {1, u"<profile>\\desktop"},
        {1, u"C:\\Users\\Ann\\AppData\\Roaming"},
        {1, u"C:\\Users\\Bob\\AppData\\Roaming"},
        {1, u"<appdata>"}}},
      {"Windows XP", "5", "1", nullptr,
       {{1, u"C:\\Documents and Settings\\Old\\desktop"},
        {1, u"<profile>\\desktop"},
        {1, u"C:\\Documents and Settings\\Old\\Application Data"},
        {1, u"<appdata>"}}},
      {"Windows 10", "6", "2", "10.0.19045", {{1, u"<profile>\\desktop"}, {1, u"<appdata>"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetOs(c.major, c.minor, c.kernel);
    ExclusionListFile list;
    ASSERT_TRUE(list.Read(ListPath()));
    // On Windows 7 each of the two entries yields Ann, Bob and itself, six in all; .hidden is
    // passed over. With kernel 10.0.19045 neither entry is expanded and only the originals remain.
    EXPECT_EQ(Values(list), c.expected);
  }
}

TEST_F(ExclusionListFileTest, ExpandedEntriesAreStoredOnce) {
  SetOs("6", "1");
  for (const char* name : {"Ann", "Bob"}) ASSERT_TRUE(wfs::CreateDirectoryTree(u"C:\\Users\\" + text::FromUtf8(name)));
  ASSERT_TRUE(WriteBytes(ListPath(), Golden(u"6.000", {{1, u"<profile>\\Desktop"}})));
  ExclusionListFile list;
  ASSERT_TRUE(list.Read(ListPath()));
  // Ann's folder, Bob's folder and the original entry.
  ASSERT_EQ(list.Entries().size(), 3u);
  list.AddEntry(Entry(EXCLUDE_MALWARE, u"Adware.X"));
  ASSERT_TRUE(list.Write(ListPath()));
  // Four entries were in memory but two records are written. If the expanded ones were stored too,
  // they would come back as ordinary entries and outlive the profiles they were made from.
  EXPECT_EQ(ReadBytes(ListPath()), Golden(u"6.000", {{1, u"<profile>\\desktop"}, {3, u"Adware.X"}}));
}

TEST_F(ExclusionListFileTest, FailedWriteKeepsEntriesAndOldFile) {
  struct Case {
    const char* what;
    CString busy;  // the file held by another process
  } cases[] = {
      {"temporary file cannot be created", ListPath() + u"_"},
      {"list cannot be replaced", ListPath()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores the old list on each pass, because the last write of the previous pass has replaced
    // it with new.exe.
    ASSERT_TRUE(WriteBytes(ListPath(), Golden(u"6.000", {{0, u"old.exe"}})));
    ExclusionListFile list;
    list.AddEntry(Entry(EXCLUDE_FILE, u"new.exe"));
    wfs::InjectInUse(c.busy, true);
    EXPECT_FALSE(list.Write(ListPath()));
    // Released before the checks, which have to read the list file themselves.
    wfs::InjectInUse(c.busy, false);
    // Only a successful Write empties the list, so the caller can simply try again.
    EXPECT_EQ(list.Entries().size(), 1u);
    EXPECT_EQ(ReadBytes(ListPath()), Golden(u"6.000", {{0, u"old.exe"}}));
    // The temporary file must be gone even when it was written in full and only the replacement
    // failed.
    EXPECT_FALSE(wfs::Exists(ListPath() + u"_"));
    // Once the file is free, the kept list is written.
    ASSERT_TRUE(list.Write(ListPath()));
    EXPECT_EQ(ReadBytes(ListPath()), Golden(u"6.000", {{0, u"new.exe"}}));
  }
}

TEST_F(ExclusionListFileTest, DamagedListsKeepWhatWasRead) {
  const std::vector<uint8_t> good = Golden(u"6.000", {{0, u"a.exe"}, {3, u"Worm"}});
  // The same object is read into again and again, so the expected counts also show that Read drops
  // earlier entries: the first case leaves one, the second must end with none.
  ExclusionListFile list;
  EXPECT_FALSE(list.Read(ProgramPath(u"missing.dat")));
  EXPECT_TRUE(list.Entries().empty());

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t entries;
  } cases[] = {
      {"cut in the second record", std::vector<uint8_t>(good.begin(), good.end() - 3), 1},
      {"cut in the version", std::vector<uint8_t>(good.begin(), good.begin() + 5), 0},
      {"absurd count", Bytes().WideString(u"6.000").U32(0x7FFFFFFF).U32(0).Complemented(u"x.exe").b, 1},
      {"negative count", Bytes().WideString(u"6.000").U32(0xFFFFFFFF).U32(0).Complemented(u"x.exe").b, 0},
      {"huge text length", Bytes().WideString(u"6.000").U32(1).U32(0).U16(0xFFFF).U32(0x7FFFFFFF).b, 0},
      {"empty file", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteBytes(ListPath(), c.bytes));
    // True says only that the file could be opened, not that the list was complete. With a count
    // of 0x7FFFFFFF reading stops at the end of the data, after one record; 0xFFFFFFFF is negative
    // as a signed number, so not even the record that follows is read.
    EXPECT_TRUE(list.Read(ListPath()));  // the file opened
    EXPECT_EQ(list.Entries().size(), c.entries);
  }
}

}  // namespace
