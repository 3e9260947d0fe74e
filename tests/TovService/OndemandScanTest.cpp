// The on-demand scan server and its sessions over the real pipe and the real test
// engine: starts and refusals, the walk, detections, treatment and restore.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "OndemandClient.h"
#include "RtFixture.h"
#include "common/OndemandMessages.h"
#include "ondemand/OndemandScanServer.h"
#include "ondemand/ScanParamFile.h"
#include "platform/fs/FileSystem.h"
#include "protection/QuarantineInfoRecord.h"
#include "protection/TreatmentJournal.h"
#include "protection/TreatmentLog.h"
#include "common/SysUtil.h"
#include "protection/ExclusionListFile.h"

namespace {

using tovagent::OndemandClient;
namespace fs = std::filesystem;

class OndemandScanTest : public rttest::RtFixture {
 protected:
  void SetUp() override {
    RtFixture::SetUp();
    server_ = std::make_unique<COndemandScanServer>();
    ASSERT_TRUE(server_->Initialize());
  }
  void TearDown() override {
    if (server_) server_->Uninitialize();
    server_.reset();
    RtFixture::TearDown();
  }

  std::unique_ptr<OndemandClient> Connect() {
    auto c = std::make_unique<OndemandClient>();
    EXPECT_TRUE(c->Open());
    EXPECT_TRUE(WaitFor([&] { return server_->SessionCount() >= 1; }));
    return c;
  }

  // Writes the program folder's parameter file for one scan.
  CString WriteParams(int mode, std::vector<ScanTarget> targets) {
    ScanParamFile p;
    p.mode = mode;
    p.targets = std::move(targets);
    EXPECT_TRUE(p.Save(ScanParamFile::DefaultPath()));
    return ScanParamFile::DefaultPath();
  }

  int32_t StartAndAnswer(OndemandClient& c, const CString& path) {
    const size_t before = c.StartResults().size();
    EXPECT_TRUE(c.StartScan(path));
    EXPECT_TRUE(WaitFor([&] { return c.StartResults().size() > before; }));
    return c.StartResults().back();
  }

  std::unique_ptr<COndemandScanServer> server_;
};

TEST_F(OndemandScanTest, DetailScanReportsEachDetectionThenTheEnd) {
  Put("Data/tree/a/eicar1.com", Eicar());
  Put("Data/tree/b/c/eicar2.com", Eicar());
  Put("Data/tree/clean.txt", "hello");
  auto c = Connect();
  ASSERT_EQ(StartAndAnswer(*c, WriteParams(2, {{true, false, u"C:\\Data\\tree"}})), SCAN_START_OK);
  ASSERT_TRUE(c->WaitEnd(10000));
  ASSERT_EQ(c->Detections().size(), 2u);
  EXPECT_EQ(c->Detections()[0].no, 1);
  EXPECT_EQ(c->Detections()[1].no, 2);
  const auto infos = c->ScanInfos();
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back().status, SCAN_INFO_FINISHED);
  EXPECT_EQ(infos.back().count, 3);
  // The estimate and progress come before the end, never after it.
  bool sawEstimate = false;
  for (size_t i = 0; i + 1 < infos.size(); ++i) {
    EXPECT_NE(infos[i].status, SCAN_INFO_FINISHED);
    if (infos[i].status == SCAN_INFO_ESTIMATE) {
      sawEstimate = true;
      EXPECT_EQ(infos[i].count, 3);
    }
  }
  EXPECT_TRUE(sawEstimate);
  // The registry is written after the end message, before the state changes.
  ASSERT_TRUE(WaitFor([&] {
    for (int id = 0; id < 64; ++id)
      if (auto s = server_->FindSession(id)) return s->GetState() == SCAN_STATE_AWAITING_TREATMENT;
    return false;
  }));
  EXPECT_EQ(CRegSettings::GetLastScanStatus(), 1u);
  EXPECT_FALSE(CRegSettings::GetLastScanDate_Detail_End().empty());
  EXPECT_FALSE(wfs::Exists(ScanParamFile::DefaultPath()));
  // Awaiting treatment: a second start is busy until the reset.
  EXPECT_EQ(StartAndAnswer(*c, WriteParams(2, {})), SCAN_START_BUSY);
  ASSERT_TRUE(c->Reset());
  EXPECT_EQ(StartAndAnswer(*c, WriteParams(2, {})), SCAN_START_OK);
}

// Starts that must be refused, and what each leaves behind.
TEST_F(OndemandScanTest, StartRefusals) {
  Put("Prog/Other.dat", "x");
  Put("Data/ScanParam.dat", "x");
  struct Case {
    const char* name;
    CString path;
    std::string content;  // written to the program folder's file when not empty
    const char* keep;     // host file that must still be there afterwards
  } cases[] = {
      {"missing file", ScanParamFile::DefaultPath(), "", nullptr},
      {"another file of the program folder", u"C:\\Prog\\Other.dat", "", "Prog/Other.dat"},
      {"the name elsewhere", u"C:\\Data\\ScanParam.dat", "", "Data/ScanParam.dat"},
      {"climbing out", u"C:\\Prog\\..\\Data\\ScanParam.dat", "", "Data/ScanParam.dat"},
      {"damaged count", ScanParamFile::DefaultPath(), std::string("\xff\xff\xff\x7f", 4), nullptr},
      {"ends inside the options", ScanParamFile::DefaultPath(), std::string("\0\0\0\0\2\0\0\0\0", 9), nullptr},
  };
  auto c = Connect();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (!k.content.empty()) Put("Prog/ScanParam.dat", k.content);
    EXPECT_EQ(StartAndAnswer(*c, k.path), SCAN_START_REFUSED);
    if (k.keep) {
      EXPECT_TRUE(fs::exists(HostC(k.keep)));
    }
    EXPECT_FALSE(fs::exists(HostC("Prog/ScanParam.dat")));
  }
}

TEST_F(OndemandScanTest, QuarantineExcludeAndRestore) {
  Put("Data/q/one.com", Eicar() + "one");
  Put("Data/q/two.com", Eicar() + "two");
  auto c = Connect();
  ASSERT_EQ(StartAndAnswer(*c, WriteParams(2, {{true, false, u"C:\\Data\\q"}})), SCAN_START_OK);
  ASSERT_TRUE(c->WaitEnd(10000));
  const auto dets = c->Detections();
  ASSERT_EQ(dets.size(), 2u);
  // Unknown number: -1, nothing changes.
  ASSERT_TRUE(c->Treat(99, TREAT_QUARANTINE));
  ASSERT_TRUE(WaitFor([&] { return c->TreatResults().size() == 1; }));
  EXPECT_EQ(c->TreatResults()[0].result, -1);
  EXPECT_EQ(c->TreatResults()[0].no, 99);
  ASSERT_TRUE(c->Treat(dets[0].no, TREAT_QUARANTINE));
  ASSERT_TRUE(c->Treat(dets[1].no, TREAT_EXCLUDE));
  ASSERT_TRUE(WaitFor([&] { return c->TreatResults().size() == 3; }));
  EXPECT_EQ(c->TreatResults()[1].result, 0);
  EXPECT_EQ(c->TreatResults()[2].result, 0);
  EXPECT_FALSE(wfs::Exists(dets[0].path));
  EXPECT_TRUE(wfs::Exists(dets[1].path));
  // One batch: one log with both treatments.
  // The answer goes out before the batch closes: wait for the session to be idle.
  ASSERT_TRUE(WaitFor([&] {
    for (int id = 0; id < 64; ++id)
      if (auto s = server_->FindSession(id)) return s->GetState() == 0;
    return false;
  }));
  TreatmentLog log;
  ASSERT_TRUE(log.Load(SysUtil::GetLogDir() + TreatmentLog::kLastTreatName));
  ASSERT_EQ(log.Records().size(), 2u);
  ExclusionListFile ex;
  ASSERT_TRUE(ex.Read(SysUtil::GetTovUExcludePath()));
  bool listed = false;
  for (const auto& e : ex.Entries()) listed |= e.type == 3 && e.value == dets[1].malwareName;
  EXPECT_TRUE(listed);
  // Session idle again: a new scan starts.
  // Restore the quarantined file byte for byte.
  std::vector<wfs::FindData> items = wfs::List(u"C:\\Prog\\Quarantine\\*.aqi");
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(c->Restore(u"C:\\Prog\\Quarantine\\" + items[0].name, false, true));
  ASSERT_TRUE(WaitFor([&] { return c->RestoreResults().size() == 1; }));
  EXPECT_EQ(c->RestoreResults()[0].result, 0);
  EXPECT_EQ(c->RestoreResults()[0].path, dets[0].path);
  std::ifstream in(HostC("Data/q/one.com"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), Eicar() + "one");
}

TEST_F(OndemandScanTest, EachQuarantineOfAnOpenBatchIsOnDiskUntilTheBatchIsLogged) {
  Put("Data/j/one.com", Eicar() + "one");
  Put("Data/j/two.com", Eicar() + "two");
  auto c = Connect();
  ASSERT_EQ(StartAndAnswer(*c, WriteParams(2, {{true, false, u"C:\\Data\\j"}})), SCAN_START_OK);
  ASSERT_TRUE(c->WaitEnd(10000));
  const auto dets = c->Detections();
  ASSERT_EQ(dets.size(), 2u);
  ASSERT_TRUE(c->Treat(dets[0].no, TREAT_QUARANTINE));
  ASSERT_TRUE(WaitFor([&] { return c->TreatResults().size() == 1; }));
  EXPECT_FALSE(wfs::Exists(dets[0].path));
  // The batch is open: had the service been killed now, its entry would tell the next start.
  const auto entries = wfs::List(SysUtil::GetLogDir() + u"*.jnl");
  ASSERT_EQ(entries.size(), 1u);
  TreatmentRecord rec;
  ASSERT_TRUE(TreatmentJournal::Read(SysUtil::GetLogDir() + entries[0].name, rec));
  EXPECT_EQ(rec.result, TREAT_QUARANTINE);
  EXPECT_TRUE(text::EqualsNoCase(rec.path, dets[0].path));
  EXPECT_FALSE(wfs::Exists(SysUtil::GetLogDir() + TreatmentLog::kLastTreatName));

  ASSERT_TRUE(c->Treat(dets[1].no, TREAT_LOG_ONLY));
  ASSERT_TRUE(WaitFor([&] { return wfs::Exists(SysUtil::GetLogDir() + TreatmentLog::kLastTreatName); }));
  ASSERT_TRUE(WaitFor([&] { return wfs::List(SysUtil::GetLogDir() + u"*.jnl").empty(); }));
  TreatmentLog log;
  ASSERT_TRUE(log.Load(SysUtil::GetLogDir() + TreatmentLog::kLastTreatName));
  EXPECT_EQ(log.Records().size(), 2u);
}

TEST_F(OndemandScanTest, RestoreOnlyFromTheQuarantineFolder) {
  QuarantineInfoRecord r;
  r.malwareName = u"X";
  r.path = u"C:\\Data\\victim.txt";
  r.aqiPath = u"C:\\Data\\fake.aqi";
  r.aqzPath = u"C:\\Data\\fake.aqz";
  ASSERT_TRUE(r.Write());
  Put("Data/fake.aqz", "x");
  auto c = Connect();
  ASSERT_TRUE(c->Restore(u"C:\\Data\\fake.aqi", false, true));
  ASSERT_TRUE(WaitFor([&] { return c->RestoreResults().size() == 1; }));
  EXPECT_EQ(c->RestoreResults()[0].result, -1);
}

TEST_F(OndemandScanTest, HandedBackDetectionIsTreatedOnlyWhenTheScannerAgrees) {
  Put("Data/h/bad.com", Eicar());
  Put("Data/h/innocent.txt", "just text");
  auto c = Connect();
  MalInfoMessage fake;
  fake.no = 40;
  fake.malwareName = text::FromUtf8(tovscan::StandardSignatures()[0].name);
  fake.path = u"C:\\Data\\h\\innocent.txt";
  ASSERT_TRUE(c->HandBack(fake));
  ASSERT_TRUE(c->Treat(40, TREAT_QUARANTINE));
  ASSERT_TRUE(WaitFor([&] { return c->TreatResults().size() == 1; }));
  EXPECT_EQ(c->TreatResults()[0].result, -1);
  EXPECT_TRUE(fs::exists(HostC("Data/h/innocent.txt")));
  // Numbers continue above the handed-back one.
  ASSERT_TRUE(c->HandBack(fake));
  ASSERT_EQ(StartAndAnswer(*c, WriteParams(2, {{true, false, u"C:\\Data\\h"}})), SCAN_START_OK);
  ASSERT_TRUE(c->WaitEnd(10000));
  ASSERT_EQ(c->Detections().size(), 1u);
  EXPECT_EQ(c->Detections()[0].no, 41);
}

// An agent that answers the moment the end message arrives, while the scan thread
// is still writing its registry values.
class AnswerAtEnd : public OndemandClient {
 public:
  int OnReceive(const PipeMessage& msg) override {
    OndemandClient::OnReceive(msg);
    ondemand_msg::ScanInfo info;
    if (ondemand_msg::ScanInfo::Decode(msg.Data(), msg.Size(), info) && info.status == SCAN_INFO_FINISHED) {
      const auto dets = Detections();
      if (!dets.empty()) Treat(static_cast<uint32_t>(dets.back().no), TREAT_LOG_ONLY);
    }
    return 0;
  }
};

TEST_F(OndemandScanTest, TreatmentAnsweredAtTheEndMessageClosesItsBatchBeforeIdle) {
  Put("Data/e/one.com", Eicar());
  AnswerAtEnd c;
  ASSERT_TRUE(c.Open());
  ASSERT_TRUE(WaitFor([&] { return server_->SessionCount() == 1; }));
  std::shared_ptr<CScanMgr> session;
  for (int id = 0; !session && id < 64; ++id) session = server_->FindSession(id);
  ASSERT_TRUE(session);
  for (int round = 1; round <= 8; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(StartAndAnswer(c, WriteParams(2, {{true, false, u"C:\\Data\\e"}})), SCAN_START_OK);
    ASSERT_TRUE(WaitFor([&] { return c.TreatResults().size() == static_cast<size_t>(round); }));
    // Idle only once the batch's log is written: one dated copy per batch beside
    // LastTreat.log.
    ASSERT_TRUE(WaitFor([&] { return session->GetState() == SCAN_STATE_IDLE; }));
    EXPECT_EQ(wfs::List(SysUtil::GetLogDir() + u"*.log").size(), static_cast<size_t>(round) + 1);
    ASSERT_TRUE(session->WaitScanThread(10000));
    EXPECT_EQ(session->GetState(), SCAN_STATE_IDLE);
    EXPECT_EQ(session->ListedCount(), 0u);
  }
}

}  // namespace
