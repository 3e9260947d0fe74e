// Detection hand-off to the agent, its answers, the automatic treatment and the
// batch written to the treatment log and handed to the update service.
#include <algorithm>

#include "AgentClient.h"
#include "RtFixture.h"
#include "UpdateServiceStandIn.h"
#include "platform/clock/Clock.h"
#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "platform/process/Session.h"
#include "protection/ExclusionListFile.h"
#include "protection/TreatmentLog.h"
#include "support/SessionQueryCases.h"

namespace {

using rttest::RtFixture;
namespace fs = std::filesystem;

class RtTreatTest : public RtFixture {
 protected:
  void SetUp() override {
    RtFixture::SetUp();
    ASSERT_TRUE(machine::SetSetting("console.user", "alice"));
    ASSERT_TRUE(mgr_->Initialize());
    ASSERT_TRUE(standIn_.Start());
  }
  void TearDown() override {
    for (auto& a : agents_) a->Disconnect();
    agents_.clear();
    mgr_.reset();
    standIn_.Stop();
    clk::Set(nullptr);
    RtFixture::TearDown();
  }
  tovagent::AgentClient& Agent(const char16_t* user) {
    agents_.push_back(std::make_unique<tovagent::AgentClient>());
    auto& a = *agents_.back();
    EXPECT_TRUE(a.Open());
    if (user) {
      EXPECT_TRUE(a.Login(user));
      EXPECT_TRUE(a.WaitLoggedIn(10000));
    }
    return a;
  }
  CString PutEicar(const std::string& name) {
    Put("Data/" + name, Eicar());
    return u"C:\\Data\\" + text::FromUtf8(name);
  }
  std::vector<std::string> QuarantineFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(HostC("Prog/Quarantine")))
      names.push_back(e.path().extension().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  TreatmentLog LoadLastLog() {
    TreatmentLog log;
    const auto logs = standIn_.Logs();
    EXPECT_FALSE(logs.empty());
    if (!logs.empty()) {
      EXPECT_TRUE(log.Load(logs.back()));
    }
    return log;
  }

  tovupdatesim::UpdateServiceStandIn standIn_;
  std::vector<std::unique_ptr<tovagent::AgentClient>> agents_;
};

TEST_F(RtTreatTest, AgentQuarantineAnswerEndsInTheLogAndItsHandOver) {
  auto& agent = Agent(u"alice");
  agent.SetAutoAnswer(TREAT_QUARANTINE);
  const CString path = PutEicar("eicar.com");
  EXPECT_EQ(ScanPath(path), 1);
  ASSERT_TRUE(agent.WaitResults(1, 10000));
  const auto raw = agent.RawDetections();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].size(), 1088u);
  const MalInfoMessage m = agent.Detections()[0];
  EXPECT_EQ(m.no, 1);
  EXPECT_EQ(m.autoTreat, 0);
  EXPECT_EQ(m.realTime, 1);
  EXPECT_EQ(m.path, u"c:\\data\\eicar.com");
  const TreatResultMessage r = agent.Results()[0];
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.no, 1);
  EXPECT_EQ(r.restart, 0);
  EXPECT_FALSE(fs::exists(HostC("Data/eicar.com")));
  EXPECT_EQ(QuarantineFiles(), (std::vector<std::string>{".aqi", ".aqz"}));
  ASSERT_TRUE(standIn_.WaitLogs(1, 10000));
  EXPECT_TRUE(fs::exists(HostC("Prog/Log/LastTreat.log")));
  const TreatmentLog log = LoadLastLog();
  ASSERT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(log.Records()[0].result, TREAT_QUARANTINE);
  EXPECT_EQ(mgr_->DetectNo(), 0);
  EXPECT_FALSE(mgr_->IsRestoreFile(u"c:\\data\\eicar.com"));
  EXPECT_TRUE(Logged("Send Log Request OK (-> TovUpdateService) "));
}

TEST_F(RtTreatTest, BatchIsWrittenOnceEveryDetectionIsAnsweredAndNumbersThenRestart) {
  auto& agent = Agent(u"alice");
  EXPECT_EQ(ScanPath(PutEicar("a.com")), 1);
  EXPECT_EQ(ScanPath(PutEicar("b.com")), 1);
  ASSERT_TRUE(agent.WaitDetections(2, 10000));
  EXPECT_EQ(agent.Detections()[1].no, 2);
  ASSERT_TRUE(agent.Answer(1, TREAT_LOG_ONLY));
  ASSERT_TRUE(agent.WaitResults(1, 10000));
  EXPECT_TRUE(standIn_.Logs().empty());
  ASSERT_TRUE(agent.Answer(2, TREAT_CANCEL));
  ASSERT_TRUE(agent.WaitResults(2, 10000));
  ASSERT_TRUE(standIn_.WaitLogs(1, 10000));
  EXPECT_EQ(LoadLastLog().Records().size(), 2u);
  EXPECT_EQ(ScanPath(PutEicar("c.com")), 1);
  ASSERT_TRUE(agent.WaitDetections(3, 10000));
  EXPECT_EQ(agent.Detections()[2].no, 1);
}

TEST_F(RtTreatTest, FailedQuarantineIsRecordedAsLogOnlyAndAnsweredMinusOne) {
  auto& agent = Agent(u"alice");
  EXPECT_EQ(ScanPath(PutEicar("gone.com")), 1);
  ASSERT_TRUE(agent.WaitDetections(1, 10000));
  fs::remove(HostC("Data/gone.com"));
  ASSERT_TRUE(agent.Answer(1, TREAT_QUARANTINE));
  ASSERT_TRUE(agent.WaitResults(1, 10000));
  EXPECT_EQ(agent.Results()[0].result, -1);
  ASSERT_TRUE(standIn_.WaitLogs(1, 10000));
  EXPECT_EQ(LoadLastLog().Records()[0].result, TREAT_LOG_ONLY);
  EXPECT_TRUE(QuarantineFiles().empty());
}

TEST_F(RtTreatTest, AnswerForANumberNotAwaitedChangesNothing) {
  auto& agent = Agent(u"alice");
  EXPECT_EQ(ScanPath(PutEicar("x.com")), 1);
  ASSERT_TRUE(agent.WaitDetections(1, 10000));
  ASSERT_TRUE(agent.Answer(9, TREAT_QUARANTINE));
  ASSERT_TRUE(agent.WaitResults(1, 10000));
  EXPECT_EQ(agent.Results()[0].result, -1);
  EXPECT_EQ(agent.Results()[0].no, 9);
  EXPECT_EQ(mgr_->SentCount(), 1u);
  EXPECT_TRUE(fs::exists(HostC("Data/x.com")));
}

TEST_F(RtTreatTest, ExcludeAnswersAddTheNameOnce) {
  auto& agent = Agent(u"alice");
  agent.SetAutoAnswer(TREAT_EXCLUDE);
  // Without a watcher the rule set is not reloaded, so the second file is still detected.
  EXPECT_EQ(ScanPath(PutEicar("one.com")), 1);
  ASSERT_TRUE(agent.WaitResults(1, 10000));
  EXPECT_EQ(ScanPath(PutEicar("two.com")), 1);
  ASSERT_TRUE(agent.WaitResults(2, 10000));
  ExclusionListFile list;
  ASSERT_TRUE(list.Read(u"C:\\Prog\\TovUExclude.dat"));
  ASSERT_EQ(list.Entries().size(), 1u);
  EXPECT_EQ(list.Entries()[0].type, EXCLUDE_MALWARE);
  EXPECT_EQ(list.Entries()[0].value, u"EICAR-Test-File");
  ASSERT_TRUE(standIn_.WaitLogs(2, 10000));
  EXPECT_EQ(LoadLastLog().Records()[0].result, TREAT_EXCLUDE);
  // A reload that finds the name takes it: detections of it are let through.
  ASSERT_TRUE(mgr_->ReloadExclusions(false));
  EXPECT_EQ(ScanPath(PutEicar("three.com")), 0);
  EXPECT_TRUE(Logged("RT Exclude Mal name : EICAR-Test-File, c:\\data\\three.com "));
}

TEST_F(RtTreatTest, ASecondDetectionOfAWaitingPathIsNeitherNumberedNorSent) {
  auto& agent = Agent(u"alice");
  const CString path = PutEicar("dup.com");
  EXPECT_EQ(ScanPath(path), 1);
  EXPECT_EQ(ScanPath(u"C:\\DATA\\DUP.COM"), 1);  // still denied
  ASSERT_TRUE(agent.WaitDetections(1, 10000));
  EXPECT_EQ(mgr_->DetectNo(), 1);
  EXPECT_EQ(mgr_->SentCount(), 1u);
  EXPECT_FALSE(agent.WaitDetections(2, 200));
}

TEST_F(RtTreatTest, OnlyTheLoggedInAgentAnswers) {
  auto& alice = Agent(u"alice");
  auto& other = Agent(nullptr);
  EXPECT_EQ(ScanPath(PutEicar("z.com")), 1);
  ASSERT_TRUE(alice.WaitDetections(1, 10000));
  ASSERT_TRUE(other.Answer(1, TREAT_QUARANTINE));
  EXPECT_FALSE(alice.WaitResults(1, 300));
  EXPECT_EQ(mgr_->SentCount(), 1u);
  EXPECT_TRUE(fs::exists(HostC("Data/z.com")));
  // Another connection going away keeps what the logged-in agent is deciding.
  other.Disconnect();
  ASSERT_TRUE(WaitFor([&] { return mgr_->GetConnectionCount() == 1; }));
  EXPECT_EQ(mgr_->SentCount(), 1u);
}

TEST_F(RtTreatTest, LoginRules) {
  struct Case {
    const char* consoleUser;
    const char16_t* first;
    const char16_t* second;
    bool firstAccepted;
    bool secondAccepted;
  } cases[] = {
      {"alice", u"Alice", u"alice", false, true},  // case matters
      {"", u"bob", u"carol", true, false},         // nobody at the console: the first agent wins
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(machine::SetSetting("console.user", c.consoleUser));
    tovagent::AgentClient a, b;
    ASSERT_TRUE(a.Open());
    ASSERT_TRUE(a.Login(c.first));
    EXPECT_EQ(a.WaitLoggedIn(c.firstAccepted ? 10000 : 300), c.firstAccepted) << c.consoleUser;
    ASSERT_TRUE(b.Open());
    ASSERT_TRUE(b.Login(c.second));
    // A later accepted login is broadcast to every connection; a rejected one sends nothing.
    EXPECT_EQ(b.WaitLoggedIn(c.secondAccepted ? 10000 : 300), c.secondAccepted) << c.consoleUser;
    a.Disconnect();
    b.Disconnect();
    ASSERT_TRUE(WaitFor([&] { return mgr_->GetConnectionCount() == 0 && mgr_->LoginPipeId() == -1; }));
  }
}

// The session query's line stands for a failed query, and the login goes on with an empty name.
TEST_F(RtTreatTest, SessionQueryLineOnlyWhenTheQueryFails) {
  const std::string line = "Error!! : WTSQuerySessionInformation(COnAccessMgr) ";
  for (const testsupport::SessionQueryCase& c : testsupport::kSessionQueryCases) {
    SCOPED_TRACE(c.console);
    ASSERT_TRUE(machine::SetSetting("console.user", c.console));
    sess::InjectSessionQueryFailure(c.failure);
    tovagent::AgentClient a;
    ASSERT_TRUE(a.Open());
    ASSERT_TRUE(a.Login(u"bob"));
    EXPECT_TRUE(a.WaitLoggedIn(10000));  // an empty name takes the first agent
    EXPECT_EQ(Logged(line), c.logged);
    sess::InjectSessionQueryFailure(0);
    a.Disconnect();
    ASSERT_TRUE(WaitFor([&] { return mgr_->GetConnectionCount() == 0 && mgr_->LoginPipeId() == -1; }));
  }
}

TEST_F(RtTreatTest, AnAgentThatNeverLogsInLosesNothing) {
  Agent(nullptr);
  EXPECT_EQ(ScanPath(PutEicar("quiet.com")), 1);
  EXPECT_EQ(mgr_->SentCount(), 0u);
  EXPECT_TRUE(Logged("Not Connect Client (Auto Treat) "));
  ASSERT_TRUE(standIn_.WaitLogs(1, 20000));
  const TreatmentLog log = LoadLastLog();
  ASSERT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(log.Records()[0].result, TREAT_CANCEL);
  EXPECT_TRUE(fs::exists(HostC("Data/quiet.com")));
}

TEST_F(RtTreatTest, AnAgentLeavingWithOpenDetectionsHasThemRecorded) {
  auto& agent = Agent(u"alice");
  EXPECT_EQ(ScanPath(PutEicar("left.com")), 1);
  ASSERT_TRUE(agent.WaitDetections(1, 10000));
  agent.Disconnect();
  ASSERT_TRUE(WaitFor([&] { return mgr_->LoginPipeId() == -1; }));
  EXPECT_EQ(mgr_->SentCount(), 0u);
  ASSERT_TRUE(standIn_.WaitLogs(1, 20000));
  EXPECT_EQ(LoadLastLog().Records()[0].result, TREAT_CANCEL);
}

TEST_F(RtTreatTest, BurstIsTreatedAsOneAutomaticBatch) {
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x9));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigAutoCleanTreatMethod", 0));
  for (const char* n : {"b1.com", "b2.com", "b3.com"}) EXPECT_EQ(ScanPath(PutEicar(n)), 1);
  ASSERT_TRUE(standIn_.WaitLogs(1, 20000));
  const TreatmentLog log = LoadLastLog();
  ASSERT_EQ(log.Records().size(), 3u);
  for (const auto& r : log.Records()) EXPECT_EQ(r.result, TREAT_QUARANTINE);
  EXPECT_EQ(QuarantineFiles().size(), 6u);
  EXPECT_EQ(standIn_.Logs().size(), 1u);
}

TEST_F(RtTreatTest, AutomaticTreatmentFollowsTheMethodAndSparesEncryptedFiles) {
  clk::Set(std::make_shared<clk::FakeClock>(1800000000));
  auto& agent = Agent(u"alice");
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x9));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigAutoCleanTreatMethod", 0));
  const CString locked = PutEicar("secret.com");
  ASSERT_TRUE(wfs::SetEncryptedForTests(locked, true));
  EXPECT_EQ(ScanPath(locked), 1);
  ASSERT_TRUE(standIn_.WaitLogs(1, 20000));
  EXPECT_EQ(LoadLastLog().Records()[0].result, TREAT_LOG_ONLY);
  EXPECT_TRUE(Logged("Chang Mal trear type Quar->log only(c:\\data\\secret.com)"));
  EXPECT_TRUE(fs::exists(HostC("Data/secret.com")));

  EXPECT_EQ(ScanPath(PutEicar("plain.com")), 1);
  ASSERT_TRUE(standIn_.WaitLogs(2, 20000));
  EXPECT_EQ(LoadLastLog().Records()[0].result, TREAT_QUARANTINE);
  EXPECT_FALSE(fs::exists(HostC("Data/plain.com")));
  // The agent is told each detection is treated automatically; it is never asked.
  ASSERT_TRUE(agent.WaitDetections(2, 10000));
  for (const auto& d : agent.Detections()) EXPECT_EQ(d.autoTreat, 1);
  EXPECT_TRUE(agent.Results().empty());
}

TEST_F(RtTreatTest, CategoryFilter) {
  struct Case {
    int category;
    uint32_t setting;
    bool reported;
  } cases[] = {
      {9, 0xFFFFFFFF, false}, {1, 0x800, true}, {1, 0xFFFFF7FF, false},
      {3, 0x2, true},         {3, 0x1, false},  {29, 0x20000, true},
  };
  ASSERT_TRUE(CRegSettings::SetDword(u"ClientOperation", 1));
  int n = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectCategory", c.setting));
    VtScanResult res;
    res.status = VT_STATUS_DETECTED;
    DetectionRecord rec;
    rec.category = c.category;
    rec.malwareName = u"Cat";
    rec.path = u"c:\\data\\cat" + text::FromUtf8(std::to_string(n++)) + u".exe";
    COnAccessMgr::CbScanResult(&res, &rec, mgr_.get());
    EXPECT_EQ(res.skip, c.reported ? 0 : 1) << c.category << " " << c.setting;
    EXPECT_EQ(rec.realTime, 1);
  }
}

}  // namespace
