// The real-time scan decision by path, the restore list and the result callback.
#include <atomic>

#include "RtFixture.h"
#include "platform/fs/FileSystem.h"
#include "protection/ExclusionListFile.h"
#include "support/PeBuilder.h"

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

// A watcher that found the file under its own case opens it by that name, while the
// logs and the detection name the lower-cased path it asked about.
TEST_F(RtScanTest, OpensByTheNameFoundAndReportsThePathAskedAbout) {
  Put("Data/Mixed/Found.com", Eicar());
  Put("Data/Mixed/Plain.com", Eicar());
  ASSERT_TRUE(CRegSettings::SetDword(u"ClientOperation", 1));  // detections wait in the queue
  struct Case {
    const char16_t* path;
    const char16_t* openPath;
    int verdict;
    std::string logged;  // the end of a line of the log
  } cases[] = {
      {u"c:\\data\\mixed\\found.com", u"C:\\Data\\Mixed\\Found.com", 1, ", c:\\data\\mixed\\found.com "},
      {u"c:\\data\\mixed\\plain.com", u"", 1, ", c:\\data\\mixed\\plain.com "},
      {u"c:\\data\\mixed\\found.com", u"C:\\Data\\Mixed\\Gone.com", 0,
       "Error!! : CreateFile() err=2, path=c:\\data\\mixed\\found.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.openPath));
    RtScanRequest req;
    req.openByPath = 1;
    req.path = c.path;
    req.openPath = c.openPath;
    req.processId = 1234;
    EXPECT_EQ(mgr_->RtScanFile(req, Scanner()), c.verdict);
    bool found = false;
    for (const auto& l : LogLines())
      found |= l.size() >= c.logged.size() && l.compare(l.size() - c.logged.size(), c.logged.size(), c.logged) == 0;
    EXPECT_TRUE(found);
  }
  EXPECT_EQ(mgr_->AutoQueueCount(), 2u);
}

TEST_F(RtScanTest, FileInUseGives32) {
  Put("Data/held.exe", Eicar());
  wfs::InjectInUse(u"C:\\Data\\held.exe", true);
  EXPECT_EQ(ScanPath(u"C:\\Data\\held.exe"), 32);
  wfs::InjectInUse(u"C:\\Data\\held.exe", false);
}

TEST_F(RtScanTest, ExcludedFolderPassesUnscanned) {
  Put("Data/eicar.com", Eicar());
  ASSERT_TRUE(WriteUserExclusion(EXCLUDE_FOLDER, u"C:\\Data"));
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

// A program file carrying the test pattern and a certificate table, so that the
// signer check is asked about it.
std::string ProgramWithCertificateTable(const std::string& content) {
  testsupport::PeBuilder b;
  b.AddSection(".data", std::vector<uint8_t>(content.begin(), content.end()));
  const size_t size = b.Build().size();
  b.SetDirectory(4, static_cast<uint32_t>(size), 16);
  std::vector<uint8_t> image = b.Build();
  const uint8_t table[16] = {16, 0, 0, 0, 0, 2, 2, 0, 'n', 'o', 't', ' ', 'r', 'e', 'a', 'l'};
  image.insert(image.end(), table, table + sizeof table);
  return std::string(image.begin(), image.end());
}

// The signer exemption of a detection: asked only when nothing awaits treatment and
// the category is not one of 25 to 29; a trusted signer lets the file pass.
TEST_F(RtScanTest, SignerExemptionAskedOnlyWhileNothingAwaitsTreatment) {
  ASSERT_TRUE(CRegSettings::SetDword(u"ClientOperation", 1));  // detections wait in the queue
  std::atomic<int> asked{0};
  std::atomic<bool> trusted{true};
  mgr_->SetSignatureCheckForTests([&](const CString&, const CScanExclude::SignerSet&) {
    ++asked;
    return trusted.load();
  });
  ASSERT_TRUE(mgr_->ReloadExclusions(true));
  const std::string program = ProgramWithCertificateTable(Eicar());
  for (const char* name : {"Data/a.exe", "Data/b.exe", "Data/c.exe"}) Put(name, program);

  EXPECT_EQ(ScanPath(u"C:\\Data\\a.exe"), 0);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_TRUE(Logged("RT Exclude File(DigiSign) name : EICAR-Test-File, c:\\data\\a.exe "));
  EXPECT_EQ(mgr_->AutoQueueCount(), 0u);

  trusted = false;
  EXPECT_EQ(ScanPath(u"C:\\Data\\b.exe"), 1);
  EXPECT_EQ(asked.load(), 2);
  EXPECT_TRUE(Logged("RT DigiSign NG (COnAccessMgr::CbScanResult()) name : EICAR-Test-File, c:\\data\\b.exe "));
  ASSERT_EQ(mgr_->AutoQueueCount(), 1u);

  // One detection waits: the next one is not checked, even a trusted one.
  trusted = true;
  EXPECT_EQ(ScanPath(u"C:\\Data\\c.exe"), 1);
  EXPECT_EQ(asked.load(), 2);
}

}  // namespace
