// The on-demand scan server and its sessions over the real pipe and the real test
// engine: starts and refusals, the walk, detections, treatment and restore.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <map>

#include "OndemandClient.h"
#include "RtFixture.h"
#include "ScanHold.h"
#include "common/OndemandMessages.h"
#include "ondemand/OndemandScanServer.h"
#include "ondemand/ScanParamFile.h"
#include "platform/fs/FileSystem.h"
#include "protection/QuarantineInfoRecord.h"
#include "protection/TreatmentJournal.h"
#include "protection/TreatmentLog.h"
#include "common/Md5.h"
#include "common/SysUtil.h"
#include "platform/fs/FileSystem.h"
#include "protection/ExclusionListFile.h"

namespace {

using tovagent::OndemandClient;
namespace fs = std::filesystem;

// Patterns of the extra signatures some tests load.
constexpr const char* kDotsPattern = "tov-dots-pattern-a81c";
constexpr const char* kShortPattern = "tov-short-pattern-77e2";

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

  // The session of the one connected agent.
  std::shared_ptr<CScanMgr> Session() {
    for (int id = 0; id < 64; ++id)
      if (auto s = server_->FindSession(id)) return s;
    return nullptr;
  }

  TreatResultMessage TreatAndAnswer(OndemandClient& c, int32_t no, uint32_t action) {
    const size_t before = c.TreatResults().size();
    EXPECT_TRUE(c.Treat(static_cast<uint32_t>(no), action));
    if (!WaitFor([&] { return c.TreatResults().size() > before; })) return {};
    return c.TreatResults()[before];
  }

  // Messages are handled one at a time per connection: once a treatment of an
  // unknown number is answered, everything sent before it (hand-backs, a batch's
  // log) is done.
  void Settle(OndemandClient& c) { EXPECT_EQ(TreatAndAnswer(c, 0x7FFFFFF0, TREAT_LOG_ONLY).result, -1); }

  static MalInfoMessage HandedBack(int32_t no, const CString& path, const CString& name = SigName()) {
    MalInfoMessage m;
    m.no = no;
    m.malwareName = name;
    m.path = path;
    return m;
  }

  static CString SigName() { return text::FromUtf8(tovscan::StandardSignatures()[0].name); }

  static std::vector<TreatmentRecord> LastTreatLog() {
    TreatmentLog log;
    if (!log.Load(SysUtil::GetLogDir() + TreatmentLog::kLastTreatName)) return {};
    return log.Records();
  }

  // Signatures beside the standard one, for names the MD5 rule looks at.
  void LoadMoreSignatures() {
    auto sigs = tovscan::StandardSignatures();
    tovscan::Signature dots, shortName;
    dots.name = "W.ORM.Generic";  // a full stop as its second and sixth character
    dots.pattern = kDotsPattern;
    shortName.name = "Short.Nam";  // nine characters
    shortName.pattern = kShortPattern;
    sigs.push_back(dots);
    sigs.push_back(shortName);
    Put("Prog/BD/Sig0/TovScan.sig", tovscan::FormatSigFile(sigs));
    VtEngineOption opt;
    opt.bdEngineOn = 1;
    opt.bdSigDir = u"C:\\Prog\\BD\\Sig0\\";
    ASSERT_TRUE(CurrentVtEngine()->Reload(&opt));
  }

  std::unique_ptr<COndemandScanServer> server_;
};

TEST_F(OndemandScanTest, DetailScanReportsEachDetectionThenTheEnd) {
  Put("Data/tree/a/eicar1.com", Eicar());
  Put("Data/tree/b/c/eicar2.com", Eicar());
  Put("Data/tree/clean.txt", "hello");
  auto c = Connect();
  ASSERT_EQ(StartAndAnswer(*c, WriteParams(2, {{true, false, u"C:\\Data\\tree"}})), SCAN_START_OK);
  ASSERT_TRUE(c->WaitEnd(60000));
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
  ASSERT_TRUE(c->WaitEnd(60000));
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
  ASSERT_TRUE(c->WaitEnd(60000));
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
  ASSERT_TRUE(c->WaitEnd(60000));
  ASSERT_EQ(c->Detections().size(), 1u);
  EXPECT_EQ(c->Detections()[0].no, 41);
}

// A hand-back is only the agent's word: whatever it answers, it is recorded as a
// treatment of this machine only when a scanner finds that malware in that file
// again. One that is not found is answered -1, changes nothing and reaches no
// treatment log, journal or exclusion list.
TEST_F(OndemandScanTest, HandBackIsRecordedOnlyWhenTheScannerFindsItAgain) {
  Put("Data/hr/clean.txt", "clean");
  Put("Data/hr/bad.com", Eicar());
  const CString clean = u"C:\\Data\\hr\\clean.txt", bad = u"C:\\Data\\hr\\bad.com";
  struct Case {
    const char* what;
    CString path, name;
    uint32_t action;
  } cases[] = {
      {"a clean file, Cancel", clean, SigName(), TREAT_CANCEL},
      {"a clean file, Log Only", clean, SigName(), TREAT_LOG_ONLY},
      {"a clean file, Quarantine", clean, SigName(), TREAT_QUARANTINE},
      {"a clean file, Exclude", clean, SigName(), TREAT_EXCLUDE},
      {"no such file, Log Only", u"C:\\Data\\hr\\none.com", SigName(), TREAT_LOG_ONLY},
      {"another malware's name, Cancel", bad, u"Other.Malware.Name", TREAT_CANCEL},
      {"an adware name, Log Only", bad, u"D.ADS.BAIDU", TREAT_LOG_ONLY},
  };
  auto c = Connect();
  int32_t no = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(c->HandBack(HandedBack(no, k.path, k.name)));
    EXPECT_EQ(TreatAndAnswer(*c, no, k.action).result, -1);
    ++no;
  }
  Settle(*c);
  EXPECT_TRUE(LastTreatLog().empty());
  EXPECT_TRUE(wfs::List(SysUtil::GetLogDir() + u"*.jnl").empty());
  // One the scanner confirms is recorded, alone.
  ASSERT_TRUE(c->HandBack(HandedBack(no, bad)));
  EXPECT_EQ(TreatAndAnswer(*c, no, TREAT_LOG_ONLY).result, 0);
  Settle(*c);
  const auto log = LastTreatLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, bad);
  EXPECT_EQ(log[0].result, TREAT_LOG_ONLY);
  EXPECT_TRUE(fs::exists(HostC("Data/hr/clean.txt")));
  EXPECT_TRUE(fs::exists(HostC("Data/hr/bad.com")));
  EXPECT_FALSE(wfs::Exists(SysUtil::GetTovUExcludePath()));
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
    ASSERT_TRUE(session->WaitScanThread(60000));
    EXPECT_EQ(session->GetState(), SCAN_STATE_IDLE);
    EXPECT_EQ(session->ListedCount(), 0u);
  }
}

// A hand-back is listed only with a number the session can count on from and an
// action of the set; a treatment only with an action the agent offers.
TEST_F(OndemandScanTest, HandBacksAndTreatmentsOutOfRangeAreRefused) {
  Put("Data/n/a.com", Eicar());
  Put("Data/nh/hb.com", Eicar());  // handed back, outside the scan
  auto c = Connect();
  struct Case {
    const char* what;
    int32_t no, action;
    bool listed;
  } cases[] = {
      {"number 0", 0, 0, false},
      {"a negative number", -5, 0, false},
      {"the largest number", INT_MAX, 0, false},
      {"above the agent's range", CScanMgr::kMaxHandedBackNo + 1, 0, false},
      {"an action below the set", 7, -1, false},
      {"an action above the set", 8, 5, false},
      {"the top of the agent's range", CScanMgr::kMaxHandedBackNo, 0, true},
      {"a restore", 9, TREAT_RESTORE, true},
  };
  for (const Case& k : cases) {
    MalInfoMessage m = HandedBack(k.no, u"C:\\Data\\nh\\hb.com");
    m.action = k.action;
    ASSERT_TRUE(c->HandBack(m));
  }
  Settle(*c);
  EXPECT_EQ(Session()->ListedCount(), 2u);
  auto treatEach = [&](bool listed) {
    for (const Case& k : cases) {
      if (k.listed != listed) continue;
      SCOPED_TRACE(k.what);
      const TreatResultMessage r = TreatAndAnswer(*c, k.no, TREAT_LOG_ONLY);
      EXPECT_EQ(r.result, listed ? 0 : -1);
      EXPECT_EQ(r.no, k.no);
    }
  };
  treatEach(false);
  // The scan's numbers go on above the highest listed one, which leaves them room.
  ASSERT_EQ(StartAndAnswer(*c, WriteParams(2, {{true, false, u"C:\\Data\\n"}})), SCAN_START_OK);
  ASSERT_TRUE(c->WaitEnd(60000));
  ASSERT_EQ(c->Detections().size(), 1u);
  const int32_t found = c->Detections()[0].no;
  EXPECT_EQ(found, CScanMgr::kMaxHandedBackNo + 1);
  treatEach(true);
  // Actions outside Cancel, Log Only, Quarantine and Exclude leave the detection listed.
  for (uint32_t action : {3u, 5u, 99u, 0x80000000u}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(TreatAndAnswer(*c, found, action).result, -1);
  }
  EXPECT_EQ(TreatAndAnswer(*c, found, TREAT_QUARANTINE).result, 0);
  EXPECT_FALSE(fs::exists(HostC("Data/n/a.com")));
}

// The file a hand-back names is checked by a scanner that keeps the scan's size
// limit: a file too big to scan is never read whole for the agent.
TEST_F(OndemandScanTest, HandedBackFileIsCheckedWithinTheScanSizeLimit) {
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigScanMaxSizeChk", 1));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigScanMaxSize", 1));
  Put("Data/l/big.com", Eicar() + std::string(1048576, 'x'));
  Put("Data/l/small.com", Eicar());
  auto c = Connect();
  ASSERT_TRUE(c->HandBack(HandedBack(1, u"C:\\Data\\l\\big.com")));
  ASSERT_TRUE(c->HandBack(HandedBack(2, u"C:\\Data\\l\\small.com")));
  EXPECT_EQ(TreatAndAnswer(*c, 1, TREAT_QUARANTINE).result, -1);
  EXPECT_TRUE(fs::exists(HostC("Data/l/big.com")));
  EXPECT_EQ(TreatAndAnswer(*c, 2, TREAT_QUARANTINE).result, 0);
  EXPECT_FALSE(fs::exists(HostC("Data/l/small.com")));
}

// However many detections the agent hands back, the session holds a bounded number
// of them; its own scan's detections are listed all the same.
TEST_F(OndemandScanTest, HandBacksAreBoundedButTheScansOwnDetectionsAreNot) {
  Put("Data/f/one.com", Eicar() + "1");
  Put("Data/f/two.com", Eicar() + "2");
  Put("Data/fh/hb.com", Eicar() + "h");  // handed back, outside the scan
  auto c = Connect();
  const int32_t n = static_cast<int32_t>(CScanMgr::kMaxHandedBack);
  for (int32_t no = 1; no <= n + 5; ++no) ASSERT_TRUE(c->HandBack(HandedBack(no, u"C:\\Data\\fh\\hb.com")));
  Settle(*c);
  EXPECT_EQ(Session()->ListedCount(), CScanMgr::kMaxHandedBack);
  EXPECT_EQ(TreatAndAnswer(*c, n + 1, TREAT_LOG_ONLY).result, -1);
  ASSERT_EQ(StartAndAnswer(*c, WriteParams(2, {{true, false, u"C:\\Data\\f"}})), SCAN_START_OK);
  ASSERT_TRUE(c->WaitEnd(60000));
  EXPECT_EQ(c->Detections().size(), 2u);
  EXPECT_EQ(Session()->ListedCount(), CScanMgr::kMaxHandedBack + 2);
  // A treated hand-back makes room for one more.
  EXPECT_EQ(TreatAndAnswer(*c, n, TREAT_CANCEL).result, 0);
  ASSERT_TRUE(c->HandBack(HandedBack(n + 6, u"C:\\Data\\fh\\hb.com")));
  ASSERT_TRUE(c->HandBack(HandedBack(n + 7, u"C:\\Data\\fh\\hb.com")));
  Settle(*c);
  EXPECT_EQ(Session()->ListedCount(), CScanMgr::kMaxHandedBack + 2);
  EXPECT_EQ(TreatAndAnswer(*c, n + 7, TREAT_LOG_ONLY).result, -1);
  EXPECT_EQ(TreatAndAnswer(*c, n + 6, TREAT_LOG_ONLY).result, 0);
}

// A scan that a reset left running answers a new start busy at once; its end
// message still comes, and a start right after it is accepted.
TEST_F(OndemandScanTest, StartAfterAResetMidScanIsBusyUntilTheEndMessage) {
  for (int i = 0; i < 3000; ++i) Put("Data/big/f" + std::to_string(i) + ".txt", "x");
  auto c = Connect();
  ASSERT_EQ(StartAndAnswer(*c, WriteParams(2, {{true, false, u"C:\\Data\\big"}})), SCAN_START_OK);
  // Paused first, so that the walk is still far from its end when the reset lets it go.
  ASSERT_TRUE(c->ChangeStatus(0));
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& i : c->ScanInfos())
      if (i.status == SCAN_INFO_PAUSED) return true;
    return false;
  }));
  ASSERT_TRUE(c->Reset());
  EXPECT_EQ(StartAndAnswer(*c, WriteParams(2, {})), SCAN_START_BUSY);
  ASSERT_TRUE(c->WaitEnd(120000));
  EXPECT_EQ(StartAndAnswer(*c, WriteParams(2, {})), SCAN_START_OK);
  ASSERT_TRUE(WaitFor([&] {
    int ends = 0;
    for (const auto& i : c->ScanInfos()) ends += i.status == SCAN_INFO_FINISHED;
    return ends == 2;
  }));
}

// Each kind of listed detection treated in one batch: the answer, what the batch's
// treatment log records, and what becomes of the file.
TEST_F(OndemandScanTest, TreatmentOfSelectedDetections) {
  LoadMoreSignatures();
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigScanMaxSizeChk", 0));
  enum Prep { kNone, kDelete, kInUse, kReplace };
  struct Case {
    const char* name;
    std::string file;  // under Data/tt (found by the scan) or Data/hb (handed back)
    std::string content;
    int category, engineFlag, engineFlag2;  // of a hand-back
    Prep prep;
    uint32_t action;
    int answer;
    bool restart;
    int result, category_;  // logged
    bool md5, kept;
  } cases[] = {
      {"found, Log Only: its MD5", "tt/log.com", Eicar() + "a", 0, 0, 0, kNone, TREAT_LOG_ONLY, 0, false, 1, 0, true, true},
      {"found, over 2 MiB: no MD5", "tt/huge.com", Eicar() + std::string(2097152, 'x'), 0, 0, 0, kNone,
       TREAT_LOG_ONLY, 0, false, 1, 0, false, true},
      {"found, full stops second and sixth: no MD5", "tt/dots.com", kDotsPattern, 0, 0, 0, kNone, TREAT_LOG_ONLY, 0,
       false, 1, 0, false, true},
      {"found, a name under ten characters: no MD5", "tt/short.com", kShortPattern, 0, 0, 0, kNone, TREAT_LOG_ONLY, 0,
       false, 1, 0, false, true},
      {"found, then replaced under its name: no MD5", "tt/swapped.com", Eicar() + "s", 0, 0, 0, kReplace,
       TREAT_LOG_ONLY, 0, false, 1, 0, false, true},
      {"found, Cancel", "tt/cancel.com", Eicar() + "c", 0, 0, 0, kNone, TREAT_CANCEL, 0, false, 0, 0, true, true},
      {"found, Quarantine", "tt/q.com", Eicar() + "q", 0, 0, 0, kNone, TREAT_QUARANTINE, 0, false, 2, 0, true, false},
      {"found, the quarantine fails: -1, Log Only", "tt/gone.com", Eicar() + "g", 0, 0, 0, kDelete, TREAT_QUARANTINE,
       -1, false, 1, 0, false, false},
      {"found, in use: quarantined at the restart", "tt/busy.com", Eicar() + "b", 0, 0, 0, kInUse, TREAT_QUARANTINE, 0,
       true, 2, 0, false, true},
      {"handed back and found again, Log Only: its MD5", "hb/log.com", Eicar(), 0, 0, 0, kNone, TREAT_LOG_ONLY, 0, false,
       1, 0, true, true},
      {"handed back and found again, Cancel: its MD5", "hb/cancel.com", Eicar(), 0, 0, 0, kNone, TREAT_CANCEL, 0, false,
       0, 0, true, true},
      {"handed back and found again: its MD5, quarantined", "hb/q.com", Eicar(), 0, 0, 0, kNone, TREAT_QUARANTINE, 0,
       false, 2, 0, true, false},
      {"handed back, category 9: Log Only with category 0", "hb/cat9.com", Eicar(), 9, 0, 0, kNone, TREAT_QUARANTINE, 0,
       false, 1, 0, true, true},
      {"handed back, engineFlag: the restart flag", "hb/flag.com", Eicar(), 0, 1, 0, kNone, TREAT_QUARANTINE, 0, true,
       2, 0, true, false},
      {"handed back, engineFlag2: not quarantined", "hb/flag2.com", Eicar(), 0, 0, 1, kNone, TREAT_QUARANTINE, 0, false,
       2, 0, true, true},
  };
  auto winPath = [](const std::string& rel) {
    CString p = u"C:\\Data\\" + text::FromUtf8(rel);
    for (auto& ch : p)
      if (ch == u'/') ch = u'\\';
    return p;
  };
  std::map<std::string, CString> md5;
  for (const Case& k : cases) {
    Put("Data/" + k.file, k.content);
    Md5Context ctx;
    ASSERT_TRUE(FileMd5Hex(ctx, winPath(k.file), md5[k.file]));
  }
  auto c = Connect();
  ASSERT_EQ(StartAndAnswer(*c, WriteParams(2, {{true, false, u"C:\\Data\\tt"}})), SCAN_START_OK);
  ASSERT_TRUE(c->WaitEnd(60000));
  std::map<CString, int32_t> numbers;
  for (const auto& d : c->Detections()) numbers[d.path] = d.no;
  int32_t next = 100;
  for (const Case& k : cases) {
    if (k.file.rfind("hb/", 0) != 0) continue;
    MalInfoMessage m = HandedBack(next, winPath(k.file));
    m.category = k.category;
    m.engineFlag = static_cast<uint8_t>(k.engineFlag);
    m.engineFlag2 = static_cast<uint8_t>(k.engineFlag2);
    ASSERT_TRUE(c->HandBack(m));
    numbers[winPath(k.file)] = next++;
  }
  ASSERT_EQ(numbers.size(), std::size(cases));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.prep == kDelete) fs::remove(HostC("Data/" + k.file));
    if (k.prep == kReplace) {
      fs::rename(HostC("Data/" + k.file), HostC("Data/replaced.old"));
      Put("Data/" + k.file, Eicar() + " another file");
    }
    wfs::File held;  // an exclusive open, as a running program's
    if (k.prep == kInUse) {
      ASSERT_TRUE(held.Open(winPath(k.file), wfs::Access::Read, wfs::Disposition::OpenExisting, 0));
    }
    const TreatResultMessage r = TreatAndAnswer(*c, numbers[winPath(k.file)], k.action);
    held.Close();
    EXPECT_EQ(r.result, k.answer);
    EXPECT_EQ(r.restart, k.restart ? 1 : 0);
  }
  Settle(*c);
  const std::vector<TreatmentRecord> log = LastTreatLog();
  ASSERT_EQ(log.size(), std::size(cases));  // one batch: one log, after the last
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto it = std::find_if(log.begin(), log.end(), [&](const TreatmentRecord& r) { return r.path == winPath(k.file); });
    ASSERT_NE(it, log.end());
    EXPECT_EQ(it->result, k.result);
    EXPECT_EQ(it->category, k.category_);
    if (k.prep != kInUse) {
      EXPECT_EQ(it->md5, k.md5 ? md5[k.file] : CString());
    }
    if (k.prep != kDelete) {
      EXPECT_EQ(fs::exists(HostC("Data/" + k.file)), k.kept);
    }
  }
}

// A tracking cookie is deleted only as the file the scan read: one replaced under its
// name while its scan was held is listed as a detection, and neither file is deleted.
TEST_F(OndemandScanTest, TrackingCookieAutoDeleteTakesOnlyTheScannedFile) {
  const std::string pattern = "TRACKER-COOKIE-7F3A";
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigAutoRemoveCookie", 1));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectCategory", 0xFFFFFFFF));
  auto sigs = tovscan::StandardSignatures();
  tovscan::Signature cookie;
  cookie.category = 6;
  cookie.name = "T.COOKIE.Tracker";
  cookie.pattern = pattern;
  sigs.push_back(cookie);
  Put("Prog/BD/Sig0/TovScan.sig", tovscan::FormatSigFile(sigs));
  VtEngineOption opt;
  opt.bdEngineOn = 1;
  opt.bdSigDir = u"C:\\Prog\\BD\\Sig0\\";
  ASSERT_TRUE(CurrentVtEngine()->Reload(&opt));
  Put("Data/ck/plain.txt", pattern);
  Put("Data/ck/swapped.txt", tovscan::HoldMarker("cookie-swap") + pattern);

  auto c = Connect();
  ASSERT_EQ(StartAndAnswer(*c, WriteParams(2, {{true, false, u"C:\\Data\\ck"}})), SCAN_START_OK);
  ASSERT_TRUE(WaitFor([] { return tovscan::IsHeld("cookie-swap"); }));
  fs::rename(HostC("Data/ck/swapped.txt"), HostC("Data/moved.txt"));
  Put("Data/ck/swapped.txt", "another file " + pattern);
  tovscan::ReleaseHold("cookie-swap");
  ASSERT_TRUE(c->WaitEnd(60000));

  EXPECT_FALSE(fs::exists(HostC("Data/ck/plain.txt")));
  EXPECT_TRUE(fs::exists(HostC("Data/ck/swapped.txt")));
  EXPECT_TRUE(fs::exists(HostC("Data/moved.txt")));
  ASSERT_EQ(c->Detections().size(), 1u);
  EXPECT_EQ(c->Detections()[0].path, u"C:\\Data\\ck\\swapped.txt");
}

// Excluding one malware name twice in a batch, or a name the user list holds
// already, adds each name once.
TEST_F(OndemandScanTest, ExcludeAddsEachNameOnce) {
  ExclusionListFile ex;
  ExclusionEntry listed;
  listed.type = 3;
  listed.SetValue(u"W.ORM.Generic");
  ex.AddEntry(listed);
  ASSERT_TRUE(ex.Write(SysUtil::GetTovUExcludePath()));
  LoadMoreSignatures();
  Put("Data/x/a.com", Eicar() + "a");
  Put("Data/x/b.com", Eicar() + "b");
  Put("Data/y/w.com", kDotsPattern);
  auto c = Connect();
  ASSERT_EQ(StartAndAnswer(*c, WriteParams(2, {{true, false, u"C:\\Data\\x"}})), SCAN_START_OK);
  ASSERT_TRUE(c->WaitEnd(60000));
  ASSERT_EQ(c->Detections().size(), 2u);
  ASSERT_TRUE(c->HandBack(HandedBack(50, u"C:\\Data\\y\\w.com", u"W.ORM.Generic")));
  for (int32_t no : {c->Detections()[0].no, c->Detections()[1].no, 50})
    EXPECT_EQ(TreatAndAnswer(*c, no, TREAT_EXCLUDE).result, 0);
  Settle(*c);
  ExclusionListFile after;
  ASSERT_TRUE(after.Read(SysUtil::GetTovUExcludePath()));
  std::map<CString, int> names;
  for (const auto& e : after.Entries())
    if (e.type == 3) ++names[e.value];
  EXPECT_EQ(names, (std::map<CString, int>{{SigName(), 1}, {u"W.ORM.Generic", 1}}));
  EXPECT_TRUE(fs::exists(HostC("Data/x/a.com")));
}

// A treatment log that cannot be written keeps its records for the next batch.
TEST_F(OndemandScanTest, FailedLogSaveKeepsTheRecords) {
  Put("Data/k/one.com", Eicar() + "1");
  Put("Data/k/two.com", Eicar() + "2");
  auto c = Connect();
  ASSERT_TRUE(c->HandBack(HandedBack(1, u"C:\\Data\\k\\one.com")));
  fs::create_directories(HostC("Prog/Log/LastTreat.log"));  // the log cannot be created
  EXPECT_EQ(TreatAndAnswer(*c, 1, TREAT_LOG_ONLY).result, 0);
  Settle(*c);
  EXPECT_TRUE(Logged("Error!! : Treat log save NG "));
  fs::remove(HostC("Prog/Log/LastTreat.log"));
  ASSERT_TRUE(c->HandBack(HandedBack(2, u"C:\\Data\\k\\two.com")));
  EXPECT_EQ(TreatAndAnswer(*c, 2, TREAT_LOG_ONLY).result, 0);
  Settle(*c);
  const auto log = LastTreatLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, u"C:\\Data\\k\\one.com");
  EXPECT_EQ(log[1].path, u"C:\\Data\\k\\two.com");
}

// A record-only restore leaves the quarantined file where it is and, with the
// write-log flag, logs the restore with the item's detection time.
TEST_F(OndemandScanTest, RecordOnlyRestoreWritesItsLog) {
  Put("Data/r/one.com", Eicar());
  auto c = Connect();
  ASSERT_EQ(StartAndAnswer(*c, WriteParams(2, {{true, false, u"C:\\Data\\r"}})), SCAN_START_OK);
  ASSERT_TRUE(c->WaitEnd(60000));
  ASSERT_EQ(c->Detections().size(), 1u);
  const MalInfoMessage det = c->Detections()[0];
  ASSERT_EQ(TreatAndAnswer(*c, det.no, TREAT_QUARANTINE).result, 0);
  Settle(*c);
  const std::vector<wfs::FindData> items = wfs::List(u"C:\\Prog\\Quarantine\\*.aqi");
  ASSERT_EQ(items.size(), 1u);
  const CString aqi = u"C:\\Prog\\Quarantine\\" + items[0].name;
  QuarantineInfoRecord item;
  ASSERT_TRUE(item.Read(aqi));
  ASSERT_TRUE(c->Restore(aqi, true, true));
  ASSERT_TRUE(WaitFor([&] { return c->RestoreResults().size() == 1; }));
  EXPECT_EQ(c->RestoreResults()[0].result, 0);
  EXPECT_EQ(c->RestoreResults()[0].path, det.path);
  EXPECT_EQ(c->RestoreResults()[0].writeLog, 1);
  EXPECT_FALSE(fs::exists(HostC("Data/r/one.com")));
  EXPECT_TRUE(wfs::Exists(item.aqzPath));
  Settle(*c);
  const auto log = LastTreatLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].result, TREAT_RESTORE);
  EXPECT_EQ(log[0].path, det.path);
  EXPECT_EQ(log[0].detectTime, item.detectTime);
}


// The agent leaves with its batch open: what was carried out and answered as done is
// logged as one batch and its exclusions are taken; a restore whose request asked
// for no log was never journalled and ends with the session.
TEST_F(OndemandScanTest, SessionEndLogsWhatWasCarriedOutAndTakesItsExclusions) {
  Put("Data/s/one.com", Eicar() + "1");
  Put("Data/s/two.com", Eicar() + "2");
  Put("Data/s/three.com", Eicar() + "3");
  auto c = Connect();
  ASSERT_TRUE(c->HandBack(HandedBack(1, u"C:\\Data\\s\\one.com")));
  ASSERT_EQ(TreatAndAnswer(*c, 1, TREAT_QUARANTINE).result, 0);
  Settle(*c);
  const std::vector<wfs::FindData> items = wfs::List(u"C:\\Prog\\Quarantine\\*.aqi");
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(c->HandBack(HandedBack(2, u"C:\\Data\\s\\two.com")));
  ASSERT_TRUE(c->HandBack(HandedBack(3, u"C:\\Data\\s\\three.com")));
  ASSERT_EQ(TreatAndAnswer(*c, 2, TREAT_EXCLUDE).result, 0);
  ASSERT_TRUE(c->Restore(u"C:\\Prog\\Quarantine\\" + items[0].name, true, false));
  ASSERT_TRUE(WaitFor([&] { return c->RestoreResults().size() == 1; }));
  Settle(*c);
  // The exclusion's entry alone: the restore asked for no log.
  EXPECT_EQ(wfs::List(SysUtil::GetLogDir() + u"*.jnl").size(), 1u);

  c.reset();
  ASSERT_TRUE(WaitFor([&] { return server_->SessionCount() == 0; }));
  ASSERT_TRUE(WaitFor([&] { return wfs::List(SysUtil::GetLogDir() + u"*.jnl").empty(); }));
  const auto log = LastTreatLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].result, TREAT_EXCLUDE);
  EXPECT_EQ(log[0].path, u"C:\\Data\\s\\two.com");
  ExclusionListFile after;
  ASSERT_TRUE(after.Read(SysUtil::GetTovUExcludePath()));
  ASSERT_EQ(after.Entries().size(), 1u);
  EXPECT_EQ(after.Entries()[0].value, SigName());
}

// A name that cannot be written to the user's list: the answer that closes the batch
// says so, the name is kept (its batch's mark holds it meanwhile) and written with
// the next batch.
TEST_F(OndemandScanTest, AFailedExclusionWriteIsAnsweredAndKeptForTheNextBatch) {
  Put("Data/e/one.com", Eicar() + "1");
  Put("Data/e/two.com", Eicar() + "2");
  fs::create_directories(HostC("Prog/TovUExclude.dat_"));  // the list's temporary file cannot be made
  auto c = Connect();
  ASSERT_TRUE(c->HandBack(HandedBack(1, u"C:\\Data\\e\\one.com")));
  EXPECT_EQ(TreatAndAnswer(*c, 1, TREAT_EXCLUDE).result, -1);
  EXPECT_TRUE(Logged("Error!! : TovUExclude.dat write NG "));
  EXPECT_FALSE(wfs::Exists(SysUtil::GetTovUExcludePath()));
  ASSERT_EQ(LastTreatLog().size(), 1u);
  EXPECT_EQ(wfs::List(SysUtil::GetLogDir() + u"*.jnl").size(), 1u);  // the batch's mark, with the name

  fs::remove_all(HostC("Prog/TovUExclude.dat_"));
  ASSERT_TRUE(c->HandBack(HandedBack(2, u"C:\\Data\\e\\two.com")));
  EXPECT_EQ(TreatAndAnswer(*c, 2, TREAT_LOG_ONLY).result, 0);
  ExclusionListFile after;
  ASSERT_TRUE(after.Read(SysUtil::GetTovUExcludePath()));
  ASSERT_EQ(after.Entries().size(), 1u);
  EXPECT_EQ(after.Entries()[0].value, SigName());
  EXPECT_TRUE(wfs::List(SysUtil::GetLogDir() + u"*.jnl").empty());
}

// For a handed-back detection the adware check's lines follow the treatment's line,
// and an exclusion has none.
TEST_F(OndemandScanTest, TheAdwareCheckIsLoggedAfterTheTreatmentLine) {
  struct Case {
    uint32_t action;
    bool checked;
  };
  int no = 1;
  for (const Case& cs : {Case{TREAT_QUARANTINE, true}, Case{TREAT_EXCLUDE, false}}) {
    SCOPED_TRACE(cs.action);
    const std::string file = "Data/u/f" + std::to_string(no) + ".com";
    Put(file, Eicar() + std::to_string(no));
    auto c = Connect();
    ASSERT_TRUE(c->HandBack(HandedBack(no, u"C:\\Data\\u\\f" + text::FromUtf8(std::to_string(no)) + u".com")));
    const size_t mark = LogLines().size();
    ASSERT_EQ(TreatAndAnswer(*c, no, cs.action).result, 0);
    std::string text;
    const auto lines = LogLines();
    for (size_t i = mark; i < lines.size(); ++i) text += lines[i] + "\n";
    const size_t treat = text.find("  Treat Mal : ");
    const size_t check = text.find("Malware UninstallChk");
    ASSERT_NE(treat, std::string::npos);
    if (cs.checked) {
      ASSERT_NE(check, std::string::npos);
      EXPECT_LT(treat, check);
    } else {
      EXPECT_EQ(check, std::string::npos);
    }
    c.reset();
    ASSERT_TRUE(WaitFor([&] { return server_->SessionCount() == 0; }));
    ++no;
  }
}

}  // namespace
