/*
 * Exercises the fileset update from its single steps up to whole passes. Some tests call
 * CompareHashList, RedirectBdItems, Init, CheckHash or InstallFile directly; the others publish a
 * tree, run Update and then look at the installed files, the temp folder, the request log and the
 * error pair. FilesetPassTest runs its tests twice, through the download seam and over HTTP, while
 * FilesetUpdateTest uses the seam unless a test calls UseFixture. Many tests run a second pass, or
 * several cases, on the same folder, so what one leaves in TovTmp or the slots matters to the next
 * unless it is removed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "FilesetRig.h"
#include "SigFile.h"
#include "common/SigDirLock.h"
#include "platform/machine/Machine.h"
#include "platform/process/Process.h"
#include "support/VersionResourceBuilder.h"

namespace filesettest {
namespace {

using filesetbuilder::File;
using filesetbuilder::Md5Of;

CString Md5Text(const std::string& s) { return Md5Of(Bytes(s)); }

// Bytes of a program image whose version resource carries the given ProductVersion under one
// language and code page, which the translation list names too.
std::vector<uint8_t> ProgramImage(const char16_t* version) {
  using testsupport::VersionResourceBuilder;
  return VersionResourceBuilder::Image(
      VersionResourceBuilder::Block({{0x0409, 0x04B0, {{u"ProductVersion", version}}}}, {{0x0409, 0x04B0}}));
}

int Count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<int>(std::count(v.begin(), v.end(), s));
}

class FilesetUpdateTest : public FilesetRig {};

// Whole passes, through the download seam and over HTTP to the fileset server stand-in.
class FilesetPassTest : public FilesetRig, public ::testing::WithParamInterface<bool> {
 protected:
  // The base must run first: UseFixture replaces the hook and the endpoint that it sets.
  void SetUp() override {
    FilesetRig::SetUp();
    if (GetParam()) UseFixture();
  }
};

// ---------------------------------------------------------------------------
// Comparison

TEST_F(FilesetUpdateTest, ComparisonTable) {
  // Feeds CompareHashList one list row and a set of local digests, with no download involved, and
  // checks the item that comes out. The listed digest is that of "new" in each case, so a local
  // digest of "old" means the file is out of date.
  const CString fresh = Md5Text("new");
  const CString old = Md5Text("old");
  struct Case {
    const char* name;
    const char16_t* folder;
    const char16_t* column2;
    int bdDirNo;
    std::vector<LocalHashEntry> local;
    std::vector<std::pair<std::string, std::string>> temps;  // below Prog/TovTmp
    // From here on the fields are expected results. Here 0 means the row needs no update; verified
    // means the listed content already lies in the temp folder and need not be fetched.
    int items;
    bool verified;
    const char16_t* tempPath;
    CString localMd5;
  };
  // The ~ file counts only when an installed copy is listed: with a local digest of "old", a.dat~
  // holding "new" is taken as verified and becomes the temp path, while the same leftover without
  // a local entry is ignored and a.dat is to be fetched. For BD rows the Sig piece stands for the
  // live slot, so with slot 1 live a match in Sig0 does not help. Paths and digests are compared
  // without regard to case.
  const Case cases[] = {
      {"current, digest in other case", u"TOV", u"Tov\\a.dat", 0, {{u"C:\\Prog\\Tov\\a.dat", text::Upper(fresh)}}, {}, 0,
       false, u"", u""},
      {"changed", u"TOV", u"Tov\\a.dat", 0, {{u"c:\\prog\\TOV\\A.DAT", old}}, {}, 1, false,
       u"C:\\Prog\\TovTmp\\TOV\\a.dat", old},
      {"changed, resumed", u"TOV", u"Tov\\a.dat", 0, {{u"C:\\Prog\\Tov\\a.dat", old}}, {{"TOV/a.dat", "new"}}, 1, true,
       u"C:\\Prog\\TovTmp\\TOV\\a.dat", old},
      {"changed, wrong leftover", u"TOV", u"Tov\\a.dat", 0, {{u"C:\\Prog\\Tov\\a.dat", old}}, {{"TOV/a.dat", "bad"}}, 1,
       false, u"C:\\Prog\\TovTmp\\TOV\\a.dat", old},
      {"changed, ~ with listed content", u"TOV", u"Tov\\a.dat", 0, {{u"C:\\Prog\\Tov\\a.dat", old}},
       {{"TOV/a.dat~", "new"}}, 1, true, u"C:\\Prog\\TovTmp\\TOV\\a.dat~", old},
      {"changed, ~ with other content", u"TOV", u"Tov\\a.dat", 0, {{u"C:\\Prog\\Tov\\a.dat", old}},
       {{"TOV/a.dat~", "bad"}}, 1, false, u"C:\\Prog\\TovTmp\\TOV\\a.dat", old},
      {"unreadable installed file", u"TOV", u"Tov\\a.dat", 0, {{u"C:\\Prog\\Tov\\a.dat", u""}}, {}, 1, false,
       u"C:\\Prog\\TovTmp\\TOV\\a.dat", u""},
      {"new", u"TOV", u"Tov\\a.dat", 0, {}, {}, 1, false, u"C:\\Prog\\TovTmp\\TOV\\a.dat", u""},
      {"new, resumed", u"TOV", u"Tov\\a.dat", 0, {}, {{"TOV/a.dat", "new"}}, 1, true, u"C:\\Prog\\TovTmp\\TOV\\a.dat",
       u""},
      {"new, ~ is no resume", u"TOV", u"Tov\\a.dat", 0, {}, {{"TOV/a.dat~", "new"}}, 1, false,
       u"C:\\Prog\\TovTmp\\TOV\\a.dat", u""},
      {"BD row, live slot 0", u"BD", u"BD\\Sig\\x.dat", 0, {{u"C:\\Prog\\BD\\Sig0\\x.dat", fresh}}, {}, 0, false, u"",
       u""},
      {"BD row, live slot 1", u"BD", u"BD\\Sig\\x.dat", 1, {{u"C:\\Prog\\BD\\Sig1\\x.dat", fresh}}, {}, 0, false, u"",
       u""},
      {"BD row, other slot does not count", u"BD", u"BD\\Sig\\x.dat", 1, {{u"C:\\Prog\\BD\\Sig0\\x.dat", fresh}}, {}, 1,
       false, u"C:\\Prog\\TovTmp\\BD\\x.dat", u""},
      {"BD row, one piece", u"BD", u"x.dat", 0, {}, {}, 0, false, u"", u""},
      {"bd under flag 0 is no slot row", u"bd", u"BD\\Sig\\x.dat", 0, {{u"C:\\Prog\\BD\\Sig0\\x.dat", fresh}}, {}, 1,
       false, u"C:\\Prog\\TovTmp\\bd\\x.dat", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers decide whether an item is verified, so those of the previous case must go.
    fs::remove_all(HostC("Prog/TovTmp"));
    for (const auto& [rel, body] : c.temps) Put("Prog/TovTmp/" + rel, body);
    CRegSettings::SetBdDirNo(c.bdDirNo);
    // A row holds the cabinet name on the server, the destination below the program folder, a
    // third column and the MD5 of the content.
    ServerFolderList list{c.folder, CString(u"C:\\Prog\\TovTmp\\") + c.folder + u"\\TovPatch.dat",
                          {{u"x.cab", c.column2, u"1", fresh}}};
    CFilesetUpdate f;
    f.CompareHashList({list}, c.local);
    // The folder gets its entry even when no row in it needs an update.
    ASSERT_EQ(f.GetFolderEntries().size(), 1u);
    const FolderEntry& e = f.GetFolderEntries()[0];
    EXPECT_EQ(e.folder, c.folder);
    ASSERT_EQ(static_cast<int>(e.items.size()), c.items);
    if (!c.items) continue;
    const FileItem& i = e.items[0];
    EXPECT_EQ(i.verified != 0, c.verified);
    EXPECT_EQ(i.tempPath, c.tempPath);
    EXPECT_EQ(i.localMd5, c.localMd5);
    // The destination is the unmapped column 2 below the program folder.
    EXPECT_EQ(i.destination, CString(u"C:\\Prog\\") + c.column2);
    EXPECT_EQ(i.fileName, CString(c.column2).substr(CString(c.column2).find_last_of(u'\\') + 1));
    EXPECT_EQ(i.listMd5, fresh);
    // A verified item has neither a server name nor a download path, and so it is left out of the
    // download count.
    EXPECT_EQ(i.serverFileName, c.verified ? u"" : u"x.cab");
    EXPECT_EQ(i.downloadPath, c.verified ? CString() : CString(u"C:\\Prog\\TovTmp\\") + c.folder + u"\\x.cab");
    EXPECT_EQ(f.GetDownloadFileCount(), c.verified ? 0 : 1);
  }
}

// Temp files sit flat in the folder's temp directory, so two destinations ending in x.dat would
// collide there. The first row keeps the plain name and later ones get another.
TEST_F(FilesetUpdateTest, RowsSharingAFileNameGetTheirOwnStableTempFiles) {
  const ServerFolderList list{u"TOV", u"C:\\Prog\\TovTmp\\TOV\\TovPatch.dat",
                              {{u"a.cab", u"Tov\\one\\x.dat", u"1", Md5Text("1")},
                               {u"b.cab", u"Tov\\two\\x.dat", u"1", Md5Text("2")},
                               {u"c.cab", u"Tov\\TovPatch.dat", u"1", Md5Text("3")}}};
  // Two separate objects compare the same list. Equal temp paths from both mean a later pass can
  // find what an earlier one left.
  CFilesetUpdate first, second;
  first.CompareHashList({list}, {});
  second.CompareHashList({list}, {});
  const auto& a = first.GetFolderEntries()[0].items;
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].tempPath, u"C:\\Prog\\TovTmp\\TOV\\x.dat");
  // Compared in upper case because names that differ only in case are one file on Windows.
  EXPECT_NE(text::Upper(a[1].tempPath), text::Upper(a[0].tempPath));
  // A file named like the list file does not share it either.
  EXPECT_NE(text::Upper(a[2].tempPath), u"C:\\PROG\\TOVTMP\\TOV\\TOVPATCH.DAT");
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(a[k].tempPath, second.GetFolderEntries()[0].items[k].tempPath);
}

// Comparison leaves the destination as listed; RedirectBdItems then moves it to the slot that is
// not live. With slot 0 live, BD\Sig\a\b.dat becomes BD\Sig1\a\b.dat, and with slot 1 live it
// becomes BD\Sig0\a\b.dat. The Scan.DLL row below Plugins keeps its listed path.
TEST_F(FilesetUpdateTest, BdItemsPointIntoTheOtherSlot) {
  struct Case {
    int bdDirNo;
    const char16_t* column2;
    const char16_t* destination;
  };
  const Case cases[] = {
      {0, u"BD\\Sig\\a\\b.dat", u"C:\\Prog\\BD\\Sig1\\a\\b.dat"},
      {1, u"BD\\Sig\\a\\b.dat", u"C:\\Prog\\BD\\Sig0\\a\\b.dat"},
      {0, u"BD\\Sig1\\c.dat", u"C:\\Prog\\BD\\Sig1\\c.dat"},
      {1, u"BD\\Other\\c.dat", u"C:\\Prog\\BD\\Sig0\\c.dat"},  // the second piece goes whatever it reads
      {0, u"BD\\Sig\\Plugins\\Scan.DLL", u"C:\\Prog\\BD\\Sig\\Plugins\\Scan.DLL"},
      {0, u"BD\\x.dat", u"C:\\Prog\\BD\\x.dat"},  // names no slot: stays outside them
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.column2));
    CRegSettings::SetBdDirNo(c.bdDirNo);
    CFilesetUpdate f;
    // The same destination is listed under BD and under TOV, so a difference between the two
    // results can come only from the folder name.
    f.CompareHashList({{u"BD", u"C:\\Prog\\TovTmp\\BD\\TovPatch.dat", {{u"x.cab", c.column2, u"1", Md5Text("x")}}},
                       {u"TOV", u"C:\\Prog\\TovTmp\\TOV\\TovPatch.dat", {{u"t.cab", c.column2, u"1", Md5Text("x")}}}},
                      {});
    f.RedirectBdItems();
    ASSERT_EQ(f.GetFolderEntries()[0].items.size(), 1u);
    EXPECT_EQ(f.GetFolderEntries()[0].items[0].destination, c.destination);
    // Only the folder named exactly "BD" is redirected.
    EXPECT_EQ(f.GetFolderEntries()[1].items[0].destination, CString(u"C:\\Prog\\") + c.column2);
  }
}

TEST_F(FilesetUpdateTest, RowsSharingAFileNameEachInstallTheirOwnContent) {
  // Installation makes no folders of its own, so without these two both files would stay pending.
  fs::create_directories(HostC("Prog/Tov/one"));
  fs::create_directories(HostC("Prog/Tov/two"));
  // The cabinets get names of their own, since both files have the same base name and lie in the
  // same server folder.
  Publish({{u"TOV", u"Tov\\one\\x.dat", Bytes("first"), u"x1.cab"},
           {u"TOV", u"Tov\\two\\x.dat", Bytes("second"), u"x2.cab"}});
  CFilesetUpdate f;
  ASSERT_TRUE(f.Update(endpoint_));
  EXPECT_EQ(Get("Prog/Tov/one/x.dat"), "first");
  EXPECT_EQ(Get("Prog/Tov/two/x.dat"), "second");
  EXPECT_FALSE(f.HasPendingFiles());
}

// A list with no rows is valid input and gives an entry without items, not an error.
TEST_F(FilesetUpdateTest, EmptyFolderListGivesAnEmptyEntry) {
  CFilesetUpdate f;
  f.CompareHashList({{u"SKIN", u"C:\\Prog\\TovTmp\\SKIN\\TovPatch.dat", {}}}, {});
  ASSERT_EQ(f.GetFolderEntries().size(), 1u);
  EXPECT_TRUE(f.GetFolderEntries()[0].items.empty());
  EXPECT_EQ(f.GetUpdateFileCount(), 0);
}

// ---------------------------------------------------------------------------
// Lists from the server

TEST_P(FilesetPassTest, FolderSelectionByUpdateExcludeFlag) {
  // The names are published in mixed case on purpose, to show when the listed spelling is kept and
  // when the upper-case one takes over.
  Publish({{u"Tov", u"Tov\\t.dat", Bytes("t")}, {u"bd", u"BD\\b.dat", Bytes("b")}, {u"Skin", u"Skin\\s.dat", Bytes("s")}});
  // The fileset server answers names without regard to case, as a Windows server
  // does; the stand-in serves a host folder, so it gets the upper-case names too.
  for (const char* f : {"Tov", "bd", "Skin"}) {
    std::string upper(f);
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    fs::copy(HostC(std::string("Server/") + f), HostC("Server/" + upper), fs::copy_options::recursive);
  }
  struct Case {
    DWORD flag;
    std::vector<std::string> lists;
  };
  // Flags 0 and 7 take each folder under its listed spelling. Flag 1 leaves only SKIN, and flag 2
  // leaves TOV and BD; both ask for the names in upper case.
  const Case cases[] = {
      {0, {"Tov/TovPatch.dat", "bd/TovPatch.dat", "Skin/TovPatch.dat"}},
      {1, {"SKIN/TovPatch.dat"}},
      {2, {"TOV/TovPatch.dat", "BD/TovPatch.dat"}},
      {7, {"Tov/TovPatch.dat", "bd/TovPatch.dat", "Skin/TovPatch.dat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    CRegSettings::SetDword(u"UpdateExcludeFlag", c.flag);
    // The log grows across passes, so it is emptied to show the requests of this case alone.
    ClearRequests();
    CFilesetUpdate f;
    ASSERT_TRUE(f.Update(endpoint_));
    std::vector<std::string> lists;
    for (const std::string& r : Requests()) {
      if (r.find("TovPatch.dat") != std::string::npos && r != "TovPatchList.dat") lists.push_back(r);
    }
    // The order counts too: folder lists are fetched in the order in which the patch list names
    // them.
    EXPECT_EQ(lists, c.lists);
    std::vector<CString> folders;
    for (const FolderEntry& e : f.GetFolderEntries()) folders.push_back(e.folder);
    if (c.flag == 1) {
      // The upper-cased name is the one used from then on, temp folder included.
      EXPECT_EQ(folders, std::vector<CString>{u"SKIN"});
      EXPECT_EQ(Get("Prog/Skin/s.dat"), "s");
    }
  }
}

// One bad row must reject the whole list. The first three cases put a good row ahead of the bad
// one, so a parser that kept what it had read so far would install t.dat and be caught. The last
// three pair a bad patch list with a good folder list, so the fault can lie only in the patch
// list.
TEST_F(FilesetUpdateTest, MalformedListsFailTheUpdate) {
  const std::string good = "t.cab,Tov\\t.dat,1," + text::ToUtf8(Md5Text("t")) + "\r\n";
  struct Case {
    const char* name;
    std::string patchList;
    std::string folderList;
  };
  const Case cases[] = {
      {"three columns", "TOV,TovPatch.dat\r\n", good + "t.cab,Tov\\t.dat,1\r\n"},
      {"five columns", "TOV,TovPatch.dat\r\n", good + "t.cab,Tov\\t.dat,1,abc,x\r\n"},
      {"blank line", "TOV,TovPatch.dat\r\n", good + "\r\n" + good},
      {"server name with a folder", "TOV,TovPatch.dat\r\n", "..\\t.cab,Tov\\t.dat,1,abc\r\n"},
      {"destination above the program", "TOV,TovPatch.dat\r\n", "t.cab,..\\..\\evil.dat,1,abc\r\n"},
      {"destination on a drive", "TOV,TovPatch.dat\r\n", "t.cab,C:\\evil.dat,1,abc\r\n"},
      {"absolute destination", "TOV,TovPatch.dat\r\n", "t.cab,\\evil.dat,1,abc\r\n"},
      {"folder name with a path", "..\\TOV,TovPatch.dat\r\n", good},
      {"list name with a path", "TOV,..\\TovPatch.dat\r\n", good},
      {"no list name", "TOV\r\n", good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Publish rebuilds the server tree, so the hand-written lists have to replace its own
    // afterwards.
    Publish({{u"TOV", u"Tov\\t.dat", Bytes("t")}});
    Put("Server/TovPatchList.dat", c.patchList);
    Put("Server/TOV/TovPatch.dat", c.folderList);
    CFilesetUpdate f;
    EXPECT_FALSE(f.Update(endpoint_));
    EXPECT_FALSE(Exists("Prog/Tov/t.dat"));
    // From C:\Prog, ..\..\evil.dat, C:\evil.dat and \evil.dat would each end up in the root of the
    // drive, which is where this looks.
    EXPECT_FALSE(Exists("evil.dat"));
    // A rejected list must not stay in the temp folder either.
    EXPECT_FALSE(Exists("Prog/TovTmp/TovPatchList.dat"));
    EXPECT_FALSE(Exists("Prog/TovTmp/TOV/TovPatch.dat"));
  }
}

TEST_F(FilesetUpdateTest, FolderListIsReadUnderTheNameItWasFetchedAs) {
  Publish({{u"TOV", u"Tov\\t.dat", Bytes("t")}});
  // The list is served under another name while a stale file with the usual name waits in the temp
  // folder. That file has five columns, which would fail the update if it were read.
  fs::rename(HostC("Server/TOV/TovPatch.dat"), HostC("Server/TOV/List2.dat"));
  Put("Server/TovPatchList.dat", "TOV,List2.dat\r\n");
  Put("Prog/TovTmp/TOV/TovPatch.dat", "stale,list,with,junk,columns\r\n");
  CFilesetUpdate f;
  ASSERT_TRUE(f.Update(endpoint_));
  EXPECT_EQ(Get("Prog/Tov/t.dat"), "t");
}

// ---------------------------------------------------------------------------
// Whole passes

TEST_P(FilesetPassTest, FirstPassFillsTheInactiveSlotAndInstallsTheRest) {
  // Installed: the live slot, one current file, one old program.
  Put("Prog/BD/Sig0/main.sig", "old sig");
  // keep.dat is in no published list, so it can reach the new slot only by being copied from the
  // live one.
  Put("Prog/BD/Sig0/keep.dat", "kept");
  Put("Prog/BD/Sig0/Plugins/p1.dat", "old p1");
  Put("Prog/Tov/same.dat", "same");
  Put("Prog/TovAgent.exe", "old agent");
  const auto image = ProgramImage(u"6,0,2,0");
  const std::string sig = tovscan::FormatSigFile(tovscan::StandardSignatures());
  // The rows of PROG and BD are interleaved here; the progress check further down expects them
  // grouped by folder.
  Publish({
      {u"BD", u"BD\\Sig\\TovScan.sig", Bytes(sig)},
      {u"PROG", u"TovAgent.exe", image},
      {u"PROG", u"Tov\\rules.dat", Bytes("rules v2")},
      {u"PROG", u"Tov\\same.dat", Bytes("same")},
      {u"BD", u"BD\\Sig\\main.sig", Bytes("new sig")},
      {u"BD", u"BD\\Sig\\Plugins\\p1.dat", Bytes("new p1")},
      {u"BD", u"BD\\Sig\\Plugins\\p2.dat", Bytes("new p2"), u"", u"", /*brokenCabinet=*/true},
      {u"BD", u"BD\\scan.dll", Bytes("engine")},
  });
  // Makes the agent count as in use, so its installation fails and the pass has to leave it
  // pending.
  wfs::InjectInUse(u"C:\\Prog\\TovAgent.exe", true);

  struct Call {
    int code, value;
    CString text;
  };
  std::vector<Call> calls;
  CFilesetUpdate f;
  f.SetProgressCallback(
      [](int32_t code, int32_t value, const CString* t, void* user) {
        // The text is copied into the record, and a null text becomes an empty string.
        static_cast<std::vector<Call>*>(user)->push_back({code, value, t ? *t : CString()});
      },
      &calls);
  ASSERT_TRUE(f.Update(endpoint_));
  wfs::InjectInUse(u"C:\\Prog\\TovAgent.exe", false);

  // The live slot is as it was; the new one is a copy with the new files.
  EXPECT_EQ(Get("Prog/BD/Sig0/main.sig"), "old sig");
  EXPECT_EQ(Get("Prog/BD/Sig0/Plugins/p1.dat"), "old p1");
  // Sig1 begins as a copy of Sig0 and the downloads then go over it, so keep.dat survives while
  // main.sig and p1.dat are replaced.
  EXPECT_EQ(Get("Prog/BD/Sig1/main.sig"), "new sig");
  EXPECT_EQ(Get("Prog/BD/Sig1/keep.dat"), "kept");
  EXPECT_EQ(Get("Prog/BD/Sig1/Plugins/p1.dat"), "new p1");
  EXPECT_FALSE(Exists("Prog/BD/Sig1/Plugins/p2.dat"));  // the corrupt plug-in is tolerated
  EXPECT_EQ(Get("Prog/BD/scan.dll"), "engine");
  std::vector<tovscan::Signature> sigs;
  // Parsing the installed file shows that its signature content came through the cabinet intact.
  EXPECT_TRUE(tovscan::ParseSigFile(Get("Prog/BD/Sig1/TovScan.sig"), sigs));
  EXPECT_FALSE(Exists("Prog/BD/Sig0/TovScan.sig"));
  EXPECT_EQ(Get("Prog/Tov/rules.dat"), "rules v2");
  // The program in use is left for the patcher, ready beside.
  EXPECT_EQ(Get("Prog/TovAgent.exe"), "old agent");
  EXPECT_EQ(Get("Prog/TovTmp/PROG/TovAgent.exe"), std::string(image.begin(), image.end()));
  EXPECT_TRUE(f.HasPendingFiles());
  EXPECT_TRUE(f.HasBdItems());
  EXPECT_TRUE(f.IsSignatureUpdated());
  // Update fills the other slot but does not switch to it: the live number is still 0 and
  // IsSignatureUpdated only reports that new signatures are there.
  EXPECT_EQ(CRegSettings::GetBdDirNo(), 0u);

  // One request per list and per needed file.
  const auto req = Requests();
  for (const char* r : {"TovPatchList.dat", "PROG/TovPatch.dat", "BD/TovPatch.dat", "BD/TovScan.cab", "PROG/TovAgent.cab",
                        "PROG/rules.cab", "BD/main.cab", "BD/p1.cab", "BD/p2.cab", "BD/scan.cab"}) {
    EXPECT_EQ(Count(req, r), 1) << r;
  }
  EXPECT_EQ(Count(req, "PROG/same.cab"), 0);
  // Ten requests are the patch list, two folder lists and seven cabinets. The broken p2.cab is
  // among them once, so a cabinet that arrives but cannot be unpacked is not fetched again.
  EXPECT_EQ(req.size(), 10u);

  // Progress: 33, 34 per file from 0, 35, then 36 counting from 1 with the file names.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].code, 33);
  // The first call carries the number of files to hash, and this fixes where the later calls lie.
  // With 5 files, index 0 is code 33, 1 to 5 are code 34, 6 is code 35, and code 36 starts at
  // index 7 with value 7 - 1 - 5 = 1.
  const int hashed = calls[0].value;
  // Stops the test here if calls are missing, because the checks below index up to 1 + hashed.
  ASSERT_GE(static_cast<int>(calls.size()), hashed + 2);
  for (int k = 0; k < hashed; ++k) {
    EXPECT_EQ(calls[1 + k].code, 34);
    EXPECT_EQ(calls[1 + k].value, k);
  }
  EXPECT_EQ(calls[1 + hashed].code, 35);
  // Seven files are to be updated: the eight published ones without same.dat, which is already
  // current.
  EXPECT_EQ(calls[1 + hashed].value, 7);
  std::vector<CString> done;
  for (size_t k = 2 + hashed; k < calls.size(); ++k) {
    EXPECT_EQ(calls[k].code, 36);
    EXPECT_EQ(calls[k].value, static_cast<int>(k - 1 - hashed));
    done.push_back(calls[k].text);
  }
  // p2.dat is reported as well, although its cabinet could not be used, so the count still reaches
  // the total announced with code 35.
  EXPECT_EQ(done, (std::vector<CString>{u"TovScan.sig", u"main.sig", u"p1.dat", u"p2.dat", u"scan.dll", u"TovAgent.exe",
                                        u"rules.dat"}));
  // Nothing but the pending file is left in the temp folder.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(HostC("Prog/TovTmp"))) {
    // Only regular files are collected, so empty folders may remain.
    if (e.is_regular_file()) left.push_back(fs::relative(e.path(), HostC("Prog/TovTmp")).string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"PROG/TovAgent.exe"});
}

// The pass fetches in list order and gives up at b. By then a is checked and waiting in the temp
// folder and c has not been asked for, which is why the second pass requests b and c but not a.
TEST_P(FilesetPassTest, AfterAFailureOnlyWhatIsMissingIsFetchedAgain) {
  Publish({{u"TOV", u"Tov\\a.dat", Bytes("a")}, {u"TOV", u"Tov\\b.dat", Bytes("b")}, {u"TOV", u"Tov\\c.dat", Bytes("c")}});
  // Over HTTP only the status of a plan is used. It is 0 here, so the server answers 500 and the
  // error code stays 0.
  Plan("TOV/b.cab", {-1, 12015, 0});
  CFilesetUpdate f;
  EXPECT_FALSE(f.Update(endpoint_));
  if (UsingFixture()) {
    EXPECT_EQ(f.GetErrorCode(), 0);
    EXPECT_EQ(f.GetHttpStatus(), 500);
    EXPECT_EQ(Count(Requests(), "TOV/b.cab"), 6);  // three attempts, each over both transports
  } else {
    EXPECT_EQ(f.GetErrorCode(), 12015);
    EXPECT_EQ(f.GetHttpStatus(), 0);
    EXPECT_EQ(Count(Requests(), "TOV/b.cab"), 3);  // three attempts
  }
  // Nothing is installed until the downloads are done, so the failure at b keeps even the finished
  // a out of the program folder.
  EXPECT_FALSE(Exists("Prog/Tov/a.dat"));
  EXPECT_EQ(Get("Prog/TovTmp/TOV/a.dat"), "a");  // checked and kept for the next pass

  // A count of 0 replaces the standing failure, and the cleared log then shows the second pass
  // alone.
  Plan("TOV/b.cab", {0});
  ClearRequests();
  CFilesetUpdate again;
  ASSERT_TRUE(again.Update(endpoint_));
  const auto req = Requests();
  EXPECT_EQ(Count(req, "TOV/a.cab"), 0);
  EXPECT_EQ(Count(req, "TOV/b.cab"), 1);
  EXPECT_EQ(Count(req, "TOV/c.cab"), 1);
  EXPECT_EQ(Get("Prog/Tov/a.dat"), "a");
  EXPECT_EQ(Get("Prog/Tov/b.dat"), "b");
  EXPECT_EQ(Get("Prog/Tov/c.dat"), "c");
}

// A failure is reported as a pair, an error code and an HTTP status. Here only the status is set,
// and it has to come through unchanged with the error code still 0.
TEST_F(FilesetUpdateTest, ProxyRefusalKeepsItsErrorPair) {
  Publish({{u"TOV", u"Tov\\a.dat", Bytes("a")}});
  Plan("TovPatchList.dat", {-1, 0, 407});
  CFilesetUpdate f;
  EXPECT_FALSE(f.Update(endpoint_));
  EXPECT_EQ(f.GetErrorCode(), 0);
  EXPECT_EQ(f.GetHttpStatus(), 407);
  EXPECT_EQ(Count(Requests(), "TovPatchList.dat"), 1);  // one attempt for the patch list
}

TEST_F(FilesetUpdateTest, ADownloadThatFailsOnceIsRetried) {
  Publish({{u"TOV", u"Tov\\a.dat", Bytes("a")}});
  // One planned failure means two requests in all, the failed one and the one that succeeds.
  Plan("TOV/a.cab", {1, 12029, 0});
  const uint64_t before = clk::TickMs();
  CFilesetUpdate f;
  ASSERT_TRUE(f.Update(endpoint_));
  EXPECT_EQ(Get("Prog/Tov/a.dat"), "a");
  EXPECT_EQ(Count(Requests(), "TOV/a.cab"), 2);
  // The elapsed time is read from the fake clock, so it is exactly the pause and does not depend
  // on how fast the test runs.
  EXPECT_EQ(clk::TickMs() - before, 100u);  // one pause between the attempts
}

TEST_F(FilesetUpdateTest, WinInetOnlyTriesOneTransportPerAttempt) {
  // This has to come before Plan, which would otherwise store its failure for the seam and not on
  // the HTTP server.
  UseFixture();
  Publish({{u"TOV", u"Tov\\a.dat", Bytes("a")}});
  Plan("TOV/a.cab", {-1, 0, 503});
  endpoint_.bWinInetOnly = 1;
  const uint64_t before = clk::TickMs();
  CFilesetUpdate f;
  EXPECT_FALSE(f.Update(endpoint_));
  // Three attempts over one transport make 3 requests; with both transports in use the same
  // failure makes 6.
  EXPECT_EQ(Count(Requests(), "TOV/a.cab"), 3);
  EXPECT_EQ(f.GetErrorCode(), 0);
  EXPECT_EQ(f.GetHttpStatus(), 503);
  EXPECT_EQ(clk::TickMs() - before, 200u);  // 100 ms between attempts, none after the last

  Plan("TOV/a.cab", {0});
  CFilesetUpdate again;
  ASSERT_TRUE(again.Update(endpoint_));
  EXPECT_EQ(Get("Prog/Tov/a.dat"), "a");
}

TEST_P(FilesetPassTest, NothingToDoRemovesTheInactiveSlot) {
  // The installed file equals the published one, so no item results. With no BD item the old Sig1
  // has no use and is removed together with its leftover.
  Put("Prog/Tov/a.dat", "a");
  Put("Prog/BD/Sig1/leftover.dat", "x");
  Publish({{u"TOV", u"Tov\\a.dat", Bytes("a")}});
  CFilesetUpdate f;
  ASSERT_TRUE(f.Update(endpoint_));
  EXPECT_EQ(f.GetUpdateFileCount(), 0);
  EXPECT_FALSE(Exists("Prog/BD/Sig1"));
  EXPECT_FALSE(f.HasBdItems());
  EXPECT_FALSE(f.HasPendingFiles());
  EXPECT_FALSE(Exists("Prog/TovTmp/TOV"));
}

// BD plug-ins may fail without failing the update, up to a limit. Nine failures followed by
// another file are accepted, and so are ten when the tenth ends the list. Ten with another file
// after them fail the pass, so the limit takes effect only when there is more to do.
TEST_F(FilesetUpdateTest, PluginFailureTolerance) {
  struct Case {
    const char* name;
    int failing;      // plug-ins that cannot be fetched, listed first
    bool trailing;    // one more good item after them
    bool ok;
  };
  const Case cases[] = {
      {"nine, then more", 9, true, true},
      {"ten, the tenth last", 10, false, true},
      {"ten, then more", 10, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Slot, temp folder and Skin are removed so that nothing from the case before can satisfy the
    // checks of this one.
    fs::remove_all(HostC("Prog/BD/Sig1"));
    fs::remove_all(HostC("Prog/TovTmp"));
    fs::remove_all(HostC("Prog/Skin"));
    std::vector<File> files;
    for (int k = 0; k < c.failing; ++k) {
      const std::string n = "p" + std::to_string(k);
      files.push_back({u"BD", u"BD\\Sig\\Plugins\\" + text::FromUtf8(n) + u".dat", Bytes(n)});
      // The plan belongs to the name and is not touched by Publish, so it may be made before the
      // file is published.
      Plan("BD/" + n + ".cab", {-1, 12002, 0});
    }
    if (c.trailing) files.push_back({u"SKIN", u"Skin\\last.dat", Bytes("last")});
    Publish(files);
    CFilesetUpdate f;
    EXPECT_EQ(f.Update(endpoint_), c.ok);
    // last.dat comes after the failing plug-ins, so its installation shows that the pass went on
    // past them.
    EXPECT_EQ(Exists("Prog/Skin/last.dat"), c.ok && c.trailing);
    // No plug-in arrived, so no signature update: the copied slot went again, and
    // there is nothing to switch to.
    EXPECT_FALSE(Exists("Prog/BD/Sig1"));
    EXPECT_FALSE(f.HasBdItems());
    if (c.ok) {
      EXPECT_FALSE(f.HasPendingFiles());
    }
  }
}

// Downloads wait in TovTmp between their check and their install: one another
// account made ends the pass before anything is fetched into it.
TEST_F(FilesetUpdateTest, InitRefusesADownloadFolderAnotherAccountMade) {
  // Changing a file's owner takes root, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder as another account";
  fs::create_directories(HostC("Prog/TovTmp"));
  ASSERT_EQ(::chown(HostC("Prog/TovTmp").c_str(), 65534, 65534), 0);
  CFilesetUpdate f;
  EXPECT_FALSE(f.Init());
  // Giving the same folder back to root makes Init succeed, so the owner alone caused the refusal.
  ASSERT_EQ(::chown(HostC("Prog/TovTmp").c_str(), 0, 0), 0);
  EXPECT_TRUE(f.Init());
}

TEST_F(FilesetUpdateTest, InitMakesTheFoldersAndDropsLeftoverCabinets) {
  fs::remove_all(HostC("Prog/BD"));
  Put("Prog/TovTmp/TOV/x.cab", "c");
  Put("Prog/TovTmp/BD/deep/Y.CAB", "c");
  Put("Prog/TovTmp/TOV/keep.dat", "k");
  // Slot 1 is made live, so Init has to make Sig1 with its Plugins folder and must not make Sig0.
  CRegSettings::SetBdDirNo(1);
  CFilesetUpdate f;
  f.Init();
  for (const char* dir : {"Prog/TovTmp", "Prog/Tov", "Prog/Log", "Prog/Quarantine", "Prog/ApLog", "Prog/Skin",
                          "Prog/BD/Sig1/Plugins"}) {
    EXPECT_TRUE(fs::is_directory(HostC(dir))) << dir;
  }
  EXPECT_FALSE(Exists("Prog/BD/Sig0"));
  // Cabinets are dropped at any depth and whatever the case of their extension. Other files, such
  // as keep.dat, stay, because a later pass may be able to resume from them.
  EXPECT_FALSE(Exists("Prog/TovTmp/TOV/x.cab"));
  EXPECT_FALSE(Exists("Prog/TovTmp/BD/deep/Y.CAB"));
  EXPECT_EQ(Get("Prog/TovTmp/TOV/keep.dat"), "k");
}

TEST_F(FilesetUpdateTest, CheckHashTable) {
  Put("Prog/t.txt", "plain text");
  Put("Prog/mz.bin", "MZ\x90\x00 program");
  // The literal is split because E is a hex digit and would be read as part of the \x7f escape.
  // The length 12 is that one byte plus the 11 characters after it.
  Put("Prog/elf.bin", std::string("\x7f" "ELF program", 12));
  const CString zeros = u"00000000000000000000000000000000";
  struct Case {
    const char* file;
    CString md5;
    bool ok;
  };
  // The same digest is tried on a text file, on two files that begin like programs and on a
  // missing one, so the differing results come from the files themselves. The first row also shows
  // that an upper-case digest matches.
  const Case cases[] = {
      {"t.txt", text::Upper(Md5Text("plain text")), true},
      {"t.txt", Md5Text("other"), false},
      {"t.txt", zeros, true},
      {"mz.bin", zeros, false},
      {"elf.bin", zeros, false},
      {"missing.txt", zeros, false},
  };
  CFilesetUpdate f;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + text::ToUtf8(c.md5));
    EXPECT_EQ(f.CheckHash(u"C:\\Prog\\" + text::FromUtf8(c.file), c.md5), c.ok);
  }
}

TEST_F(FilesetUpdateTest, FilesThatCannotBeInstalledStayPending) {
  Put("Prog/Tov/old.dat", "old");
  // Two of the three files cannot be installed: the driver, though its folder exists, and x.dat,
  // whose folder does not. Update still succeeds, installs the third and leaves these two with
  // moved unset.
  Publish({{u"PROG", u"TovVTFlt.sys", Bytes("driver")},
           {u"PROG", u"NewDir\\x.dat", Bytes("x")},
           {u"TOV", u"Tov\\old.dat", Bytes("new")}});
  CFilesetUpdate f;
  ASSERT_TRUE(f.Update(endpoint_));
  EXPECT_FALSE(Exists("Prog/TovVTFlt.sys"));
  EXPECT_FALSE(Exists("Prog/NewDir"));  // no folder is made at installation
  EXPECT_EQ(Get("Prog/Tov/old.dat"), "new");
  EXPECT_TRUE(f.HasPendingFiles());
  std::vector<CString> pending;
  for (const FolderEntry& e : f.GetFolderEntries()) {
    for (const FileItem& i : e.items) {
      if (!i.moved) pending.push_back(i.fileName);
    }
  }
  EXPECT_EQ(pending, (std::vector<CString>{u"TovVTFlt.sys", u"x.dat"}));
  // A pending file keeps its checked content in the temp folder.
  EXPECT_EQ(Get("Prog/TovTmp/PROG/TovVTFlt.sys"), "driver");
}

TEST_F(FilesetUpdateTest, AnInstalledLeftoverIsNeverHandedToThePatcher) {
  Put("Prog/Tov/a.dat", "old");
  // The ~ leftover already holds the listed content, so the item is verified without a download
  // and installation is tried from this file. The destination is in use and that fails, yet the
  // item must not be reported as pending.
  Put("Prog/TovTmp/TOV/a.dat~", "new");
  Publish({{u"TOV", u"Tov\\a.dat", Bytes("new")}});
  wfs::InjectInUse(u"C:\\Prog\\Tov\\a.dat", true);
  CFilesetUpdate f;
  ASSERT_TRUE(f.Update(endpoint_));
  wfs::InjectInUse(u"C:\\Prog\\Tov\\a.dat", false);
  EXPECT_EQ(Count(Requests(), "TOV/a.cab"), 0);
  EXPECT_FALSE(f.HasPendingFiles());
}

TEST_F(FilesetUpdateTest, SlotHeldElsewhereFailsLikeADownloadErrorAndKeepsDownloads) {
  Put("Prog/BD/Sig1/in-use.dat", "theirs");
  // This leftover matches the list, so the failed pass must not remove it.
  Put("Prog/TovTmp/TOV/a.dat", "a");  // checked by an earlier pass
  Publish({{u"TOV", u"Tov\\a.dat", Bytes("a")}, {u"BD", u"BD\\Sig\\s.dat", Bytes("s")}});
  // Another holder has the lock on Sig1, the slot this pass would fill. Update has to fail before
  // it empties that slot or fetches anything for it.
  SigDirLock other;
  ASSERT_TRUE(other.TryAcquire(u"C:\\Prog\\BD\\Sig1"));
  CFilesetUpdate f;
  EXPECT_FALSE(f.Update(endpoint_));
  EXPECT_EQ(Get("Prog/BD/Sig1/in-use.dat"), "theirs");
  EXPECT_EQ(Get("Prog/TovTmp/TOV/a.dat"), "a");
  EXPECT_EQ(Count(Requests(), "BD/s.cab"), 0);
  EXPECT_FALSE(f.HasBdItems());
  other.Release();
  // The lock ends with the call.
  ASSERT_TRUE(f.Update(endpoint_));
  // The lock can be taken again, so Update let go of it on return even though the object f still
  // exists.
  EXPECT_TRUE(other.TryAcquire(u"C:\\Prog\\BD\\Sig1"));
  EXPECT_EQ(Get("Prog/BD/Sig1/s.dat"), "s");
  EXPECT_FALSE(Exists("Prog/BD/Sig1/in-use.dat"));  // a fresh slot
}

// Cancelling is not a failure: Update returns true, but nothing is installed, the half-made slot
// is gone, and the temp folder keeps neither lists nor downloads.
TEST_F(FilesetUpdateTest, CancelAtEachStageEndsCleanly) {
  for (int stage : {33, 34, 35, 36}) {
    SCOPED_TRACE(stage);
    // Each stage starts without results of the one before, so a file found afterwards could only
    // come from this pass.
    fs::remove_all(HostC("Prog/Tov"));
    fs::remove_all(HostC("Prog/BD/Sig1"));
    fs::remove_all(HostC("Prog/TovTmp"));
    Publish({{u"TOV", u"Tov\\a.dat", Bytes("a")}, {u"BD", u"BD\\Sig\\s.dat", Bytes("s")}});
    // The callback is a plain function without captures, so the object to cancel and the stage to
    // wait for travel through its user pointer.
    struct Ctx {
      CFilesetUpdate* f;
      int stage;
    };
    CFilesetUpdate f;
    Ctx ctx{&f, stage};
    f.SetProgressCallback(
        [](int32_t code, int32_t, const CString*, void* user) {
          auto* c = static_cast<Ctx*>(user);
          // Cancel is called from inside the callback, while Update is still running on the same
          // object.
          if (code == c->stage) c->f->Cancel();
        },
        &ctx);
    EXPECT_TRUE(f.Update(endpoint_));
    EXPECT_FALSE(Exists("Prog/Tov/a.dat"));
    EXPECT_FALSE(Exists("Prog/BD/Sig1"));
    EXPECT_FALSE(Exists("Prog/TovTmp/TOV"));
    EXPECT_FALSE(Exists("Prog/TovTmp/BD"));
    EXPECT_FALSE(Exists("Prog/TovTmp/TovPatchList.dat"));
  }
}

// A small cabinet expanding past the download bound is a failed download: nothing of
// it is written, a BD plug-in is tolerated as one, any other file fails the update.
TEST_F(FilesetUpdateTest, ACabinetBombFailsItsFileAsAFailedDownload) {
  // The content is 8 MiB of zeros against a bound of 1 MiB. Zeros compress to very little, so the
  // cabinet itself is small and the bound is met only when it is expanded.
  constexpr uint64_t kBound = 1024 * 1024;
  ASSERT_TRUE(machine::SetSetting("tovupdateservice.download_max_bytes", std::to_string(kBound)));
  struct Case {
    const char* name;
    const char16_t* folder;
    const char16_t* destination;
    const char* installed;  // where the file would land
    bool ok;
  };
  const Case cases[] = {
      {"program file", u"TOV", u"Tov\\bomb.dat", "Prog/Tov/bomb.dat", false},
      {"BD plug-in", u"BD", u"BD\\Sig\\Plugins\\bomb.dat", "Prog/BD/Sig1/Plugins/bomb.dat", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish({{c.folder, c.destination, std::vector<uint8_t>(8 * kBound, 0)}});
    CFilesetUpdate f;
    EXPECT_EQ(f.Update(endpoint_), c.ok);
    // The error code is set even in the plug-in case, where Update itself returns true.
    EXPECT_EQ(f.GetErrorCode(), static_cast<int32_t>(win::ERROR_FILE_TOO_LARGE));
    EXPECT_FALSE(Exists(c.installed));
    uint64_t held = 0;
    if (Exists("Prog/TovTmp"))
      for (const auto& e : fs::recursive_directory_iterator(HostC("Prog/TovTmp")))
        if (e.is_regular_file()) held += e.file_size();
    // Zero bytes held means that not even the part below the bound was written out.
    EXPECT_EQ(held, 0u);
  }
}

// Files each well within their own bound pass the pass's bound together: the pass
// fails as a failed download once it would hold more, and <TovTmp> stays within the
// bound; a pass that would leave less than the floor free fails before it writes.
TEST_P(FilesetPassTest, APassWhoseFilesTogetherPassItsBoundFails) {
  // Six files of 300 KiB make 1800 KiB against a bound of 1024 KiB. Three fit with 900 KiB, and
  // the fourth would bring the total to 1200 KiB.
  constexpr uint64_t kPassBound = 1024 * 1024;
  constexpr size_t kFileBytes = 300 * 1024;
  std::vector<File> files;
  uint32_t seed = 7;
  for (int n = 0; n < 6; ++n) {
    std::vector<uint8_t> content(kFileBytes);
    // The fixed seed gives the same bytes on each run, and taking the top byte of a linear
    // congruential step keeps them irregular enough not to shrink in the cabinet.
    for (uint8_t& b : content) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);  // does not compress
    files.push_back({u"TOV", u"Tov\\f" + text::FromUtf8(std::to_string(n)) + u".dat", content});
  }
  Publish(files);
  const struct Case {
    const char* name;
    const char* setting;
    uint64_t value;
    DWORD error;
  } cases[] = {
      {"pass bound", "tovupdateservice.fileset_pass_max_bytes", kPassBound, win::ERROR_FILE_TOO_LARGE},
      {"free-space floor", "tovupdateservice.free_min_bytes", uint64_t{1} << 62, win::ERROR_DISK_FULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(machine::SetSetting(c.setting, std::to_string(c.value)));
    CFilesetUpdate f;
    EXPECT_FALSE(f.Update(endpoint_));
    EXPECT_EQ(f.GetErrorCode(), static_cast<int32_t>(c.error));
    // None of the six is installed, not even those that were fetched before the limit was reached.
    for (int n = 0; n < 6; ++n) EXPECT_FALSE(Exists("Prog/Tov/f" + std::to_string(n) + ".dat")) << n;
    uint64_t held = 0;
    if (Exists("Prog/TovTmp"))
      for (const auto& e : fs::recursive_directory_iterator(HostC("Prog/TovTmp")))
        if (e.is_regular_file()) held += e.file_size();
    EXPECT_LE(held, kPassBound);
    ASSERT_TRUE(machine::SetSetting(c.setting, ""));
  }
}

TEST_F(FilesetUpdateTest, AWrongFileInTheCabinetIsNoUpdate) {
  // The served cabinet holds another name: nothing lands at the temp path.
  Publish({{u"TOV", u"Tov\\other.dat", Bytes("a"), u"a.cab"}});
  // The list names a.dat with the digest of "a", and other.dat in the cabinet holds just that
  // content. Only the name is wrong, so the digest cannot be what stops the update.
  Put("Server/TOV/TovPatch.dat", "a.cab,Tov\\a.dat,1," + text::ToUtf8(Md5Text("a")) + "\r\n");
  CFilesetUpdate f;
  EXPECT_FALSE(f.Update(endpoint_));
  EXPECT_FALSE(Exists("Prog/Tov/a.dat"));
  EXPECT_FALSE(Exists("Prog/Tov/other.dat"));
}

// ---------------------------------------------------------------------------
// Installation

TEST_F(FilesetUpdateTest, InstallationRefusesFilesInUseAndNeverLeavesHalfAFile) {
  fs::create_directories(HostC("Prog"));
  Put("Prog/new.bin", "new content");
  // A real program and a real library are copied in, because the first two refusals need a file
  // that is truly being run and one that is truly loaded.
  fs::copy_file(TOV_BINARY_DIR "/tests/helpers/proc_helper/proc_helper", HostC("Prog/running.exe"));
  fs::copy_file(TOV_BINARY_DIR "/tests/helpers/ModuleFixture/ModuleFixture.so", HostC("Prog/loaded.dll"));
  Put("Prog/held.dat", "held");
  Put("Prog/free.dat", "free");
  proc::Process p;
  ASSERT_TRUE(proc::Create(u"C:\\Prog\\running.exe", u"running.exe sleep", proc::StartOptions{}, &p));
  mod::HMODULE lib = mod::LoadLibrary(u"C:\\Prog\\loaded.dll");
  ASSERT_NE(lib, nullptr);
  wfs::File holder;
  // The holder shares reading only, so the file may be neither written nor replaced while it is
  // open.
  ASSERT_TRUE(holder.Open(u"C:\\Prog\\held.dat", wfs::Access::Read, wfs::Disposition::OpenExisting, wfs::SHARE_READ));

  struct Case {
    const char* name;
    const char* dest;
    bool ok;
  };
  const Case cases[] = {
      {"running program", "running.exe", false}, {"loaded library", "loaded.dll", false},
      {"held open", "held.dat", false},          {"missing folder", "NoDir/x.dat", false},
      {"free file", "free.dat", true},           {"new file", "fresh.dat", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For a destination that does not exist this is "<missing>", so the same comparison later
    // shows that a refused install created nothing.
    const std::string before = Get(std::string("Prog/") + c.dest);
    CString dest = u"C:\\Prog\\" + text::FromUtf8(c.dest);
    std::replace(dest.begin(), dest.end(), u'/', u'\\');
    // The same source serves each case. It is installed for free.dat and again for fresh.dat, so
    // InstallFile must leave its source in place.
    EXPECT_EQ(CFilesetUpdate::InstallFile(u"C:\\Prog\\new.bin", dest), c.ok);
    EXPECT_EQ(Get(std::string("Prog/") + c.dest), c.ok ? "new content" : before);
  }
  // The process is ended and waited for, and the library and the file are released, before the
  // folder is searched.
  p.Terminate(1);
  p.Wait(10000);
  mod::FreeLibrary(lib);
  holder.Close();
  // No hidden file was left beside any destination.
  for (const auto& e : fs::directory_iterator(HostC("Prog"))) {
    // rfind with position 0 matches only at the start of the name, so this looks for names that
    // begin with ".~".
    EXPECT_NE(e.path().filename().string().rfind(".~", 0), 0u) << e.path();
  }
}

// False runs the suite through the seam and true over HTTP; the generator puts Seam or Http into
// the test names.
INSTANTIATE_TEST_SUITE_P(Transports, FilesetPassTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Http" : "Seam"; });

}  // namespace
}  // namespace filesettest
