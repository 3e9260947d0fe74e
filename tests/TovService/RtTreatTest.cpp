// Detection hand-off to the agent, its answers, the automatic treatment and the
// batch written to the treatment log and handed to the update service.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "AgentClient.h"
#include "RtFixture.h"
#include "UpdateServiceStandIn.h"
#include "platform/clock/Clock.h"
#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "support/QuietFork.h"
#include "platform/process/Session.h"
#include "protection/ExclusionListFile.h"
#include "protection/QuarantineInfoRecord.h"
#include "protection/TreatmentJournal.h"
#include "protection/UserExcludeFile.h"
#include "protection/TreatmentLog.h"
#include "support/SessionQueryCases.h"
#include "support/ShortPauseClock.h"
#include "support/Wait.h"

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
    // The stops below count their bounds on the real clock, whatever the test set.
    clk::Set(nullptr);
    for (auto& a : agents_) a->Disconnect();
    agents_.clear();
    ReleaseManager();
    standIn_.Stop();
    RtFixture::TearDown();
  }
  tovagent::AgentClient& Agent(const char16_t* user) {
    agents_.push_back(std::make_unique<tovagent::AgentClient>());
    auto& a = *agents_.back();
    EXPECT_TRUE(a.Open());
    if (user) {
      EXPECT_TRUE(a.Login(user));
      EXPECT_TRUE(a.WaitLoggedIn(60000));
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
  ASSERT_TRUE(agent.WaitResults(1, 60000));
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
  ASSERT_TRUE(standIn_.WaitLogs(1, 60000));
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
  ASSERT_TRUE(agent.WaitDetections(2, 60000));
  EXPECT_EQ(agent.Detections()[1].no, 2);
  ASSERT_TRUE(agent.Answer(1, TREAT_LOG_ONLY));
  ASSERT_TRUE(agent.WaitResults(1, 60000));
  EXPECT_TRUE(standIn_.Logs().empty());
  ASSERT_TRUE(agent.Answer(2, TREAT_CANCEL));
  ASSERT_TRUE(agent.WaitResults(2, 60000));
  ASSERT_TRUE(standIn_.WaitLogs(1, 60000));
  EXPECT_EQ(LoadLastLog().Records().size(), 2u);
  EXPECT_EQ(ScanPath(PutEicar("c.com")), 1);
  ASSERT_TRUE(agent.WaitDetections(3, 60000));
  EXPECT_EQ(agent.Detections()[2].no, 1);
}

TEST_F(RtTreatTest, FailedQuarantineIsRecordedAsLogOnlyAndAnsweredMinusOne) {
  auto& agent = Agent(u"alice");
  EXPECT_EQ(ScanPath(PutEicar("gone.com")), 1);
  ASSERT_TRUE(agent.WaitDetections(1, 60000));
  fs::remove(HostC("Data/gone.com"));
  ASSERT_TRUE(agent.Answer(1, TREAT_QUARANTINE));
  ASSERT_TRUE(agent.WaitResults(1, 60000));
  EXPECT_EQ(agent.Results()[0].result, -1);
  ASSERT_TRUE(standIn_.WaitLogs(1, 60000));
  EXPECT_EQ(LoadLastLog().Records()[0].result, TREAT_LOG_ONLY);
  EXPECT_TRUE(QuarantineFiles().empty());
}

TEST_F(RtTreatTest, AnswerForANumberNotAwaitedChangesNothing) {
  auto& agent = Agent(u"alice");
  EXPECT_EQ(ScanPath(PutEicar("x.com")), 1);
  ASSERT_TRUE(agent.WaitDetections(1, 60000));
  ASSERT_TRUE(agent.Answer(9, TREAT_QUARANTINE));
  ASSERT_TRUE(agent.WaitResults(1, 60000));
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
  ASSERT_TRUE(agent.WaitResults(1, 60000));
  EXPECT_EQ(ScanPath(PutEicar("two.com")), 1);
  ASSERT_TRUE(agent.WaitResults(2, 60000));
  ExclusionListFile list;
  ASSERT_TRUE(list.Read(u"C:\\Prog\\TovUExclude.dat"));
  ASSERT_EQ(list.Entries().size(), 1u);
  EXPECT_EQ(list.Entries()[0].type, EXCLUDE_MALWARE);
  EXPECT_EQ(list.Entries()[0].value, u"EICAR-Test-File");
  ASSERT_TRUE(standIn_.WaitLogs(2, 60000));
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
  ASSERT_TRUE(agent.WaitDetections(1, 60000));
  EXPECT_EQ(mgr_->DetectNo(), 1);
  EXPECT_EQ(mgr_->SentCount(), 1u);
  EXPECT_FALSE(agent.WaitDetections(2, 200));
}

TEST_F(RtTreatTest, OnlyTheLoggedInAgentAnswers) {
  auto& alice = Agent(u"alice");
  auto& other = Agent(nullptr);
  EXPECT_EQ(ScanPath(PutEicar("z.com")), 1);
  ASSERT_TRUE(alice.WaitDetections(1, 60000));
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
    EXPECT_EQ(a.WaitLoggedIn(c.firstAccepted ? 60000 : 300), c.firstAccepted) << c.consoleUser;
    ASSERT_TRUE(b.Open());
    ASSERT_TRUE(b.Login(c.second));
    // A later accepted login is broadcast to every connection; a rejected one sends nothing.
    EXPECT_EQ(b.WaitLoggedIn(c.secondAccepted ? 60000 : 300), c.secondAccepted) << c.consoleUser;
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
    EXPECT_TRUE(a.WaitLoggedIn(60000));  // an empty name takes the first agent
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
  ASSERT_TRUE(standIn_.WaitLogs(1, 60000));
  const TreatmentLog log = LoadLastLog();
  ASSERT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(log.Records()[0].result, TREAT_CANCEL);
  EXPECT_TRUE(fs::exists(HostC("Data/quiet.com")));
}

TEST_F(RtTreatTest, AnAgentLeavingWithOpenDetectionsHasThemRecorded) {
  auto& agent = Agent(u"alice");
  EXPECT_EQ(ScanPath(PutEicar("left.com")), 1);
  ASSERT_TRUE(agent.WaitDetections(1, 60000));
  agent.Disconnect();
  ASSERT_TRUE(WaitFor([&] { return mgr_->LoginPipeId() == -1; }));
  EXPECT_EQ(mgr_->SentCount(), 0u);
  ASSERT_TRUE(standIn_.WaitLogs(1, 60000));
  EXPECT_EQ(LoadLastLog().Records()[0].result, TREAT_CANCEL);
}

TEST_F(RtTreatTest, BurstIsTreatedAsOneAutomaticBatch) {
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x9));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigAutoCleanTreatMethod", 0));
  for (const char* n : {"b1.com", "b2.com", "b3.com"}) EXPECT_EQ(ScanPath(PutEicar(n)), 1);
  ASSERT_TRUE(standIn_.WaitLogs(1, 60000));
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
  ASSERT_TRUE(standIn_.WaitLogs(1, 60000));
  EXPECT_EQ(LoadLastLog().Records()[0].result, TREAT_LOG_ONLY);
  EXPECT_TRUE(Logged("Chang Mal trear type Quar->log only(c:\\data\\secret.com)"));
  EXPECT_TRUE(fs::exists(HostC("Data/secret.com")));

  EXPECT_EQ(ScanPath(PutEicar("plain.com")), 1);
  ASSERT_TRUE(standIn_.WaitLogs(2, 60000));
  EXPECT_EQ(LoadLastLog().Records()[0].result, TREAT_QUARANTINE);
  EXPECT_FALSE(fs::exists(HostC("Data/plain.com")));
  // The agent is told each detection is treated automatically; it is never asked.
  ASSERT_TRUE(agent.WaitDetections(2, 60000));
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

// A clock whose quiet pause before an automatic batch lasts until the stop, so a
// detection is sure to be still queued when the stop comes.
class QuietUntilStopClock : public clk::Clock {
 public:
  int64_t Now() override {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  uint64_t TickMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  bool Wait(thr::Event& stop, uint32_t ms) override { return stop.Wait(ms >= 2000 ? 120000 : ms); }
};

// Results by file name of the records in a log.
std::map<std::string, int> ResultsByFile(const TreatmentLog& log) {
  std::map<std::string, int> out;
  for (const auto& r : log.Records()) out[text::ToUtf8(r.path.substr(r.path.rfind(u'\\') + 1))] = r.result;
  return out;
}

TEST_F(RtTreatTest, StopWritesWhatIsPendingAsOneBatch) {
  clk::Set(std::make_shared<QuietUntilStopClock>());
  auto& agent = Agent(u"alice");
  EXPECT_EQ(ScanPath(PutEicar("answered.com")), 1);
  EXPECT_EQ(ScanPath(PutEicar("asked.com")), 1);
  ASSERT_TRUE(agent.WaitDetections(2, 60000));
  // One answered (its batch waits for the other answer), one still asked, one queued
  // for the automatic treatment.
  ASSERT_TRUE(agent.Answer(1, TREAT_LOG_ONLY));
  ASSERT_TRUE(agent.WaitResults(1, 60000));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x9));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigAutoCleanTreatMethod", 0));
  EXPECT_EQ(ScanPath(PutEicar("queued.com")), 1);
  ASSERT_EQ(mgr_->AutoQueueCount(), 1u);
  EXPECT_TRUE(standIn_.Logs().empty());

  mgr_->Uninitialize();
  ASSERT_TRUE(standIn_.WaitLogs(1, 60000));
  EXPECT_EQ(ResultsByFile(LoadLastLog()), (std::map<std::string, int>{
                                              {"answered.com", TREAT_LOG_ONLY},
                                              {"asked.com", TREAT_CANCEL},
                                              {"queued.com", TREAT_CANCEL},
                                          }));
  EXPECT_EQ(standIn_.Logs().size(), 1u);
  EXPECT_TRUE(fs::exists(HostC("Data/queued.com")));
  // Nothing is left for the next start to write again.
  for (const auto& e : fs::directory_iterator(HostC("Prog/Log")))
    EXPECT_NE(e.path().extension(), ".jnl") << e.path();
}

// A quarantine that does not return until the test lets it.
class HeldQuarantiner : public CVtQuarantiner {
 public:
  int Quarantine(QuarantineInfoRecord* item) override {
    entered.Set();
    release.Wait(120000);
    return item->aqiPath.empty() ? -1 : 0;
  }
  void Reserved1() override {}
  bool Restore(QuarantineInfoRecord*) override { return false; }
  thr::Event entered{true, false};
  thr::Event release{true, false};
};

TEST_F(RtTreatTest, AStopThatOutwaitsATreatmentLeavesItItsStateAndItsRecord) {
  // The stop's bound passes on the test's clock while the treatment is held.
  clk::Set(std::make_shared<clk::FakeClock>(1800000000));
  static HeldQuarantiner held;  // outlives every thread that may still call it
  mgr_->SetQuarantinerForTests(VtQuarantinerRef(&held, [](CVtQuarantiner*) {}));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x9));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigAutoCleanTreatMethod", 0));
  EXPECT_EQ(ScanPath(PutEicar("inengine.com")), 1);
  EXPECT_EQ(ScanPath(PutEicar("waiting.com")), 1);
  ASSERT_TRUE(held.entered.Wait(60000));

  // The shut-down waits its bound, then writes what the thread will not treat.
  mgr_->Uninitialize();
  EXPECT_TRUE(Logged("Error!! : COnAccessMgr auto treat thread did not end "));
  ASSERT_TRUE(standIn_.WaitLogs(1, 60000));
  EXPECT_EQ(ResultsByFile(LoadLastLog()), (std::map<std::string, int>{{"waiting.com", TREAT_CANCEL}}));

  // The manager goes; the thread finishes its step on what it owns and writes it.
  mgr_.reset();
  held.release.Set();
  ASSERT_TRUE(standIn_.WaitLogs(2, 60000));
  EXPECT_EQ(ResultsByFile(LoadLastLog()), (std::map<std::string, int>{{"inengine.com", TREAT_QUARANTINE}}));
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& e : fs::directory_iterator(HostC("Prog/Log")))
      if (e.path().extension() == ".jnl") return false;
    return true;
  }));
}

// The program folder on a small file system of its own; the daily log stays on the
// machine's disk through a folder mounted into it.
class RtTreatFullDiskTest : public RtTreatTest {
 protected:
  void SetUp() override {
    RtTreatTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    fs::create_directories(HostC("ApLogDisk"));
    fs::copy_file(HostC("Prog/ApLog/TovService.dat"), HostC("ApLogDisk/TovService.dat"));
    if (::mount("tovtest", HostC("Prog").c_str(), "tmpfs", 0, "size=512k") != 0) {
      ASSERT_EQ(errno, EPERM) << std::strerror(errno);
      GTEST_SKIP() << "no right to mount here";
    }
    progMounted_ = true;
    for (const char* d : {"Prog/ApLog", "Prog/Log", "Prog/Quarantine"}) fs::create_directories(HostC(d));
    ASSERT_EQ(::mount(HostC("ApLogDisk").c_str(), HostC("Prog/ApLog").c_str(), nullptr, MS_BIND, nullptr), 0);
    apLogMounted_ = true;
    ReopenDailyLog();
  }
  void TearDown() override {
    if (apLogMounted_ || progMounted_) {
      agents_.clear();
      ReleaseManager();
      CLogFile::GetInstance()->Close();
      if (apLogMounted_) ::umount2(HostC("Prog/ApLog").c_str(), MNT_DETACH);
      ::umount2(HostC("Prog").c_str(), MNT_DETACH);
    }
    RtTreatTest::TearDown();
  }
  void ReopenDailyLog() {
    LogFileSettings s;
    s.path = u"C:\\Prog\\ApLog\\TovService.dat";
    s.invert = false;
    s.flags = 0;
    ASSERT_TRUE(CLogFile::GetInstance()->Open(s));
  }
  bool progMounted_ = false;
  bool apLogMounted_ = false;
};

TEST_F(RtTreatFullDiskTest, FailedWritesKeepThePreviousFilesAndTheFileIsStillTreated) {
  auto& agent = Agent(u"alice");
  agent.SetAutoAnswer(TREAT_EXCLUDE);
  // What an earlier batch and the user left.
  Put("Prog/Log/LastTreat.log", "earlier batch");
  ASSERT_TRUE(UserExclude::AddMalwareNames(u"C:\\Prog\\TovUExclude.dat", {u"Earlier"}));
  const std::string exclusions = ReadC("Prog/TovUExclude.dat");
  const CString path = PutEicar("full.com");
  FillUpWith("Prog/filler");

  EXPECT_EQ(ScanPath(path), 1);
  ASSERT_TRUE(agent.WaitResults(1, 60000));
  EXPECT_TRUE(Logged("Error!! : Treat log save NG "));
  EXPECT_TRUE(Logged("Error!! : TovUExclude.dat write NG "));
  EXPECT_EQ(ReadC("Prog/Log/LastTreat.log"), "earlier batch");
  EXPECT_EQ(ReadC("Prog/TovUExclude.dat"), exclusions);
  EXPECT_TRUE(standIn_.Logs().empty());
  EXPECT_EQ(mgr_->UnsavedCount(), 1u);

  // The record a failed save kept does not keep the next detection of the file from
  // the agent; once there is room, that batch takes the kept record along.
  agent.SetAutoAnswer(-1);
  EXPECT_EQ(ScanPath(path), 1);
  ASSERT_TRUE(agent.WaitDetections(2, 60000));
  fs::remove(HostC("Prog/filler"));
  ASSERT_TRUE(agent.Answer(agent.Detections()[1].no, TREAT_EXCLUDE));
  ASSERT_TRUE(agent.WaitResults(2, 60000));
  ASSERT_TRUE(standIn_.WaitLogs(1, 60000));
  const TreatmentLog log = LoadLastLog();
  ASSERT_EQ(log.Records().size(), 2u);
  for (const auto& r : log.Records()) EXPECT_EQ(r.result, TREAT_EXCLUDE);
  EXPECT_EQ(mgr_->UnsavedCount(), 0u);
  ExclusionListFile after;
  ASSERT_TRUE(after.Read(u"C:\\Prog\\TovUExclude.dat"));
  EXPECT_EQ(after.Entries().size(), 2u);
}

// The service killed at every step of an automatic batch, its log's hand-off
// included: the next start puts every treatment that was carried out into exactly
// one treatment log that reaches the update service, and leaves no journal and no
// log copy that was never handed on. The batch runs in a child process, killed at
// its k-th step.
class TreatKillTest : public RtFixture {
 protected:
  void SetUp() override {
    RtFixture::SetUp();
    ASSERT_TRUE(CRegSettings::SetDword(u"ClientOperation", 1));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x9));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigAutoCleanTreatMethod", 0));
    // Each start hands its logs over a pipe whose connect pauses; the pauses pass at once.
    clk::Set(std::make_shared<testsupport::ShortPauseClock>());
    ASSERT_TRUE(standIn_->Start());
  }
  void TearDown() override {
    clk::Set(nullptr);
    standIn_->Stop();
    RtFixture::TearDown();
  }
  void Install() {
    for (const char* d : {"Prog/Quarantine", "Prog/Log", "Data"}) {
      fs::remove_all(HostC(d));
      fs::create_directories(HostC(d));
    }
    fs::remove(HostC("Prog/TovUExclude.dat"));
    for (const std::string& n : files_) Put("Data/" + n, Eicar());
  }
  bool Journalled() {
    for (const auto& e : fs::directory_iterator(HostC("Prog/Log")))
      if (e.path().extension() == ".jnl") return true;
    return false;
  }
  // Runs the batch in a child killed at step killAt (0: never); the child's exit
  // status. A child that is not killed exits with its number of steps. `during`
  // runs in the child before the batch (what the disk or the peers are like then).
  int RunBatch(int killAt, const std::function<void()>& during = {}) {
    const pid_t child = testsupport::QuietFork();
    if (child == 0) {
      static int steps = 0;
      static int at = 0;
      at = killAt;
      TreatmentJournal::SetStepHookForTests([] {
        if (++steps == at) ::raise(SIGKILL);
      });
      if (during) during();
      clk::Set(std::make_shared<clk::FakeClock>(1800000000));
      for (const std::string& n : files_) ScanPath(u"C:\\Data\\" + text::FromUtf8(n));
      mgr_->Initialize();
      // Every file treated: the stop writes the batch, as the thread would have.
      testsupport::WaitUntil([&] { return mgr_->AutoQueueCount() == 0; });
      mgr_->Uninitialize();
      ::_exit(steps);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
  }
  // How many logs handed to the update service since logsBefore hold each path, by result.
  std::map<CString, int> Recorded(size_t logsBefore, int result) {
    std::map<CString, int> recorded;
    const auto logs = standIn_->Logs();
    for (size_t i = logsBefore; i < logs.size(); ++i) {
      TreatmentLog log;
      EXPECT_TRUE(log.Load(logs[i]));
      std::set<CString> inThisLog;
      for (const auto& r : log.Records())
        if (r.result == result && inThisLog.insert(r.path).second) ++recorded[r.path];
    }
    return recorded;
  }
  // The dated log copies of the log folder not handed on since logsBefore.
  std::vector<std::string> Orphans(size_t logsBefore) {
    std::set<std::string> handed;
    const auto logs = standIn_->Logs();
    for (size_t i = logsBefore; i < logs.size(); ++i) handed.insert(fs::path(wfs::ToHost(logs[i])).filename().string());
    std::vector<std::string> orphans;
    for (const auto& e : fs::directory_iterator(HostC("Prog/Log"))) {
      const std::string name = e.path().filename().string();
      if (e.path().extension() != ".log" || name == "LastTreat.log" || handed.count(name)) continue;
      orphans.push_back(name);
    }
    return orphans;
  }
  // Every dated log copy of the log folder was handed on. The update service hears of
  // it on its own threads, even when no treatment was carried out to wait for.
  void ExpectNoOrphan(size_t logsBefore) {
    WaitFor([&] { return Orphans(logsBefore).empty(); });
    for (const std::string& name : Orphans(logsBefore)) ADD_FAILURE() << "orphan " << name;
  }
  void CheckQuarantined(const std::string& when, size_t logsBefore) {
    SCOPED_TRACE(when);
    // The requests reach the update service on its own threads.
    const auto items0 = std::distance(fs::directory_iterator(HostC("Prog/Quarantine")), fs::directory_iterator());
    WaitFor([&] { return Recorded(logsBefore, TREAT_QUARANTINE).size() * 2 >= static_cast<size_t>(items0); });
    const std::map<CString, int> recorded = Recorded(logsBefore, TREAT_QUARANTINE);
    size_t items = 0;
    for (const auto& e : fs::directory_iterator(HostC("Prog/Quarantine"))) {
      if (e.path().extension() != ".aqi") continue;
      ++items;
      QuarantineInfoRecord item;
      ASSERT_TRUE(item.Read(wfs::FromHost(e.path().string())));
      EXPECT_EQ(recorded.count(item.path) ? recorded.at(item.path) : 0, 1) << text::ToUtf8(item.path);
    }
    for (const std::string& n : files_) {
      if (fs::exists(HostC("Data/" + n))) continue;
      EXPECT_EQ(recorded.count(u"c:\\data\\" + text::FromUtf8(n)), 1u) << n;
    }
    EXPECT_EQ(recorded.size(), items);
    EXPECT_FALSE(Journalled());
    ExpectNoOrphan(logsBefore);
  }

  std::vector<std::string> files_ = {"k1.com", "k2.com", "k3.com"};
  std::unique_ptr<tovupdatesim::UpdateServiceStandIn> standIn_ = std::make_unique<tovupdatesim::UpdateServiceStandIn>();
};

TEST_F(TreatKillTest, EveryCarriedOutTreatmentReachesTheLogAfterAKillAtAnyStep) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a threaded process into a forked child";
#endif
  Install();
  const int whole = RunBatch(0);
  ASSERT_TRUE(WIFEXITED(whole));
  const int steps = WEXITSTATUS(whole);
  // Per file: its entry, the engine's work done, its outcome, its entry dropped; then
  // the log saved, its mark, the mark's hand-off and the mark dropped.
  ASSERT_EQ(steps, static_cast<int>(files_.size()) * 4 + 4);
  ASSERT_TRUE(standIn_->WaitLogs(1, 60000));
  CheckQuarantined("whole batch", 0);

  for (int k = 1; k <= steps; ++k) {
    Install();
    const size_t before = standIn_->Logs().size();
    const int status = RunBatch(k);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << k;
    // The next start.
    TreatmentJournal::Recover();
    CheckQuarantined("killed at step " + std::to_string(k), before);
  }
}

// Exclusions whose write to the user's list fails (a full disk) are kept: killed at
// any step, the next start writes the names and logs each exclusion once.
TEST_F(TreatKillTest, ExclusionsAFailedWriteKeptSurviveAKillAtAnyStep) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a threaded process into a forked child";
#endif
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigAutoCleanTreatMethod", 1));
  // The list's temporary file cannot be made while the child runs.
  const auto blockList = [this] { fs::create_directories(HostC("Prog/TovUExclude.dat_")); };
  Install();
  const int whole = RunBatch(0, blockList);
  ASSERT_TRUE(WIFEXITED(whole));
  const int steps = WEXITSTATUS(whole);
  ASSERT_GT(steps, 0);
  for (int k = 0; k <= steps; ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k));
    size_t before = 0;
    if (k > 0) {
      before = standIn_->Logs().size();
      Install();
      const int status = RunBatch(k, blockList);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    const bool journalled = Journalled();
    fs::remove_all(HostC("Prog/TovUExclude.dat_"));
    TreatmentJournal::Recover();
    // Whatever was journalled reaches a log.
    if (journalled) WaitFor([&] { return !Recorded(before, TREAT_EXCLUDE).empty(); });
    for (const auto& [path, count] : Recorded(before, TREAT_EXCLUDE)) EXPECT_EQ(count, 1) << text::ToUtf8(path);
    if (!Recorded(before, TREAT_EXCLUDE).empty()) {
      ExclusionListFile list;
      ASSERT_TRUE(list.Read(u"C:\\Prog\\TovUExclude.dat"));
      ASSERT_EQ(list.Entries().size(), 1u);
      EXPECT_EQ(list.Entries()[0].type, 3);
    }
    EXPECT_FALSE(Journalled());
    ExpectNoOrphan(before);
  }
}

// A log that can be neither handed on (the update service is down) nor cached (the
// cache's lock cannot be taken) keeps its journal; the next start hands it on once.
TEST_F(TreatKillTest, ALogNeitherHandedOnNorCachedKeepsItsJournalForTheNextStart) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a threaded process into a forked child";
#endif
  Install();
  standIn_->Stop();
  const int whole = RunBatch(0, [this] { fs::create_directories(HostC("Prog/Log/LogBuf.dat.lock")); });
  ASSERT_TRUE(WIFEXITED(whole));
  EXPECT_TRUE(Journalled());
  EXPECT_FALSE(fs::exists(HostC("Prog/Log/LogBuf.dat")));
  fs::remove_all(HostC("Prog/Log/LogBuf.dat.lock"));
  // The update service starts again.
  standIn_ = std::make_unique<tovupdatesim::UpdateServiceStandIn>();
  ASSERT_TRUE(standIn_->Start());
  TreatmentJournal::Recover();
  ASSERT_TRUE(standIn_->WaitLogs(1, 60000));
  CheckQuarantined("after the next start", 0);
  EXPECT_EQ(standIn_->Logs().size(), 1u);
}

}  // namespace
