// The real-time scan decision by path, the restore list and the result callback.
#include "RtFixture.h"
#include "platform/fs/FileSystem.h"
#include "protection/ExclusionListFile.h"

namespace {

using rttest::RtFixture;

class RtScanTest : public RtFixture {};

TEST_F(RtScanTest, VerdictsByPath) {
  Put("Data/clean.txt", "nothing to see");
  Put("Data/eicar.com", Eicar());
  ASSERT_TRUE(CRegSettings::SetDword(u"ClientOperation", 1));  // no agent involved
  struct Case {
    const char16_t* path;
    int verdict;
  } cases[] = {
      {u"C:\\Data\\clean.txt", 0},
      {u"C:\\Data\\eicar.com", 1},
      {u"C:\\Data\\missing.txt", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ScanPath(c.path), c.verdict) << text::ToUtf8(c.path);
  EXPECT_TRUE(Logged("Error!! : CreateFile() err=2, path=c:\\data\\missing.txt"));
}

TEST_F(RtScanTest, FileInUseGives32) {
  Put("Data/held.exe", Eicar());
  wfs::InjectInUse(u"C:\\Data\\held.exe", true);
  EXPECT_EQ(ScanPath(u"C:\\Data\\held.exe"), 32);
  wfs::InjectInUse(u"C:\\Data\\held.exe", false);
}

TEST_F(RtScanTest, ExcludedFolderPassesUnscanned) {
  Put("Data/eicar.com", Eicar());
  ExclusionListFile list;
  ExclusionEntry e;
  e.type = EXCLUDE_FOLDER;
  e.SetValue(u"C:\\Data");
  list.AddEntry(e);
  ASSERT_TRUE(list.Write(u"C:\\Prog\\TovUExclude.dat"));
  ASSERT_TRUE(mgr_->ReloadExclusions(true));
  EXPECT_EQ(ScanPath(u"C:\\Data\\eicar.com"), 0);
  EXPECT_TRUE(Logged("[RT ExClude File(Dir)] : Path=C:\\Data\\eicar.com "));
  EXPECT_EQ(mgr_->AutoQueueCount(), 0u);
}

TEST_F(RtScanTest, RestoreListIsAMultisetAndLetsThePathThrough) {
  Put("Data/eicar.com", Eicar());
  const CString p = u"C:\\Data\\eicar.com";
  mgr_->AddRestoreFile(p);
  mgr_->AddRestoreFile(p);
  EXPECT_EQ(ScanPath(p), 0);
  EXPECT_TRUE(Logged("RT Quar(Restor) File Access : C:\\Data\\eicar.com "));
  mgr_->RemoveRestoreFile(p);
  EXPECT_TRUE(mgr_->IsRestoreFile(p));  // the second treatment still runs
  mgr_->RemoveRestoreFile(p);
  EXPECT_FALSE(mgr_->IsRestoreFile(p));
  EXPECT_FALSE(mgr_->IsRestoreFile(u"c:\\data\\eicar.com"));  // exact comparison
  ASSERT_TRUE(CRegSettings::SetDword(u"ClientOperation", 1));
  EXPECT_EQ(ScanPath(p), 1);
}

TEST_F(RtScanTest, ScanErrorIsReportedOnlyUnderTheLogLimit) {
  // A handle request with a descriptor that is not open makes the engine fail.
  RtScanRequest req;
  req.openByPath = 0;
  req.path = u"C:\\Data\\gone.bin";
  req.processId = 77;
  req.handle = 9999;
  ASSERT_TRUE(mgr_->LogUnderLimit());
  EXPECT_EQ(mgr_->RtScanFile(req, Scanner()), 2);
  bool found = false;
  for (const auto& l : LogLines())
    if (l.rfind("[Error]   : 0077, (tm=", 0) == 0 && l.find("[rt=0], c:\\data\\gone.bin") != std::string::npos)
      found = true;
  EXPECT_TRUE(found);
}

TEST_F(RtScanTest, SystemProcessWithoutHandleIsNotScanned) {
  for (int handle : {0, -1}) {
    RtScanRequest req;
    req.openByPath = 0;
    req.path = u"C:\\Data\\x.exe";
    req.processId = 4;
    req.handle = handle;
    EXPECT_EQ(mgr_->RtScanFile(req, Scanner()), 0);
  }
  EXPECT_FALSE(Logged("[Error]   : 0004"));
}

}  // namespace
