// The response to the driver's ransomware and shadow-copy notices: the suspected
// process stopped, the agent's messages, the incident in the treatment log and its
// hand-over, and the quarantined copy of the program.
#include <algorithm>
#include <fstream>
#include <atomic>
#include <list>
#include <thread>

#include "AgentClient.h"
#include "FltSim.h"
#include "RtFixture.h"
#include "ScanHold.h"
#include "UpdateServiceStandIn.h"
#include "common/WireBytes.h"
#include "platform/clock/Clock.h"
#include "platform/machine/Machine.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "protection/TreatmentLog.h"
#include "realtime/FilterMessages.h"
#include "realtime/OnAccessDriver.h"
#include "realtime/RansomwareResponse.h"

namespace {

using rttest::RtFixture;
namespace fs = std::filesystem;

constexpr uint32_t kNoSuchPid = 0x7FFFFFF0;  // above any pid the kernel hands out

// The process's state letter from /proc ('T' when stopped), 0 when it is gone.
char ProcState(DWORD pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? 0 : all[close + 2];
}

class RansomwareTest : public RtFixture {
 protected:
  void SetUp() override {
    RtFixture::SetUp();
    ASSERT_TRUE(machine::SetSetting("console.user", "alice"));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectRansomware", 1));
    ASSERT_TRUE(mgr_->Initialize());
    ASSERT_TRUE(standIn_.Start());
    ASSERT_TRUE(agent_.Open());
    ASSERT_TRUE(agent_.Login(u"alice"));
    ASSERT_TRUE(agent_.WaitLoggedIn(60000));
  }
  void TearDown() override {
    clk::Set(nullptr);
    for (proc::Process& p : children_) {
      p.Terminate(1);
      p.Wait(10000);
    }
    agent_.Disconnect();
    ReleaseManager();
    standIn_.Stop();
    RtFixture::TearDown();
  }
  FilterScanMessage Notice(uint32_t pid, const CString& image, const CString& files) {
    FilterScanMessage m;
    m.type = FLT_RANSOMWARE;
    m.processId = pid;
    m.volume = image;
    m.files = files;
    return m;
  }
  proc::Process& StartChild(const std::string& name) {
    fs::copy_file(TOV_BINARY_DIR "/tests/helpers/proc_helper/proc_helper", HostC("Prog/" + name));
    children_.emplace_back();
    const CString path = u"C:\\Prog\\" + text::FromUtf8(name);
    EXPECT_TRUE(proc::Create(path, path + u" sleep", proc::StartOptions{}, &children_.back()));
    return children_.back();
  }
  std::vector<std::string> QuarantineEntries() {
    std::vector<std::string> names;
    if (fs::exists(HostC("Prog/Quarantine")))
      for (const auto& e : fs::directory_iterator(HostC("Prog/Quarantine")))
        names.push_back(e.is_directory() ? "dir:" + e.path().filename().string() : e.path().extension().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  int CountLoggedPrefix(const std::string& prefix) {
    int n = 0;
    for (const auto& l : LogLines())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  tovupdatesim::UpdateServiceStandIn standIn_;
  tovagent::AgentClient agent_;
  std::list<proc::Process> children_;
};

TEST_F(RansomwareTest, SuspectStoppedAgentToldIncidentRecordedAndCopyQuarantined) {
  proc::Process& child = StartChild("Evil.exe");
  mgr_->RansomwareMgr(Notice(child.Id(), u"C:\\Prog\\Evil.exe", u" A.doc ;;b.xls"));
  EXPECT_TRUE(WaitFor([&] { return ProcState(child.Id()) == 'T'; }));
  EXPECT_TRUE(Logged("COnAccessMgr::RansomwareMgr() : Suspend Process OK "));

  ASSERT_TRUE(agent_.WaitNotices(DEF_PMID_RANSOMWARE_INFO, 1, 60000));
  const auto raw = agent_.Notices(DEF_PMID_RANSOMWARE_INFO)[0];
  ASSERT_EQ(raw.size(), 2100u);
  EXPECT_EQ(wire::LoadU32(raw.data() + 4), 2100u);
  RansomwareInfoMessage info;
  ASSERT_TRUE(RansomwareInfoMessage::Decode(raw.data(), raw.size(), info));
  EXPECT_EQ(info.processId, child.Id());
  EXPECT_EQ(info.imagePath, u"C:\\Prog\\Evil.exe");
  EXPECT_EQ(info.files[0], u"A.doc");
  EXPECT_EQ(info.files[1], u"b.xls");
  EXPECT_EQ(info.files[2], u"");

  ASSERT_TRUE(mgr_->WaitRansomIncidents(60000));
  ASSERT_TRUE(standIn_.WaitLogs(1, 60000));
  TreatmentLog log;
  ASSERT_TRUE(log.Load(standIn_.Logs().back()));
  ASSERT_EQ(log.Records().size(), 1u);
  const TreatmentRecord& r = log.Records()[0];
  EXPECT_EQ(r.path, u"c:\\prog\\evil.exe|a.doc|b.xls|");
  EXPECT_EQ(r.category, 35);
  EXPECT_EQ(r.kind, 4);
  EXPECT_EQ(r.malwareName, u"RANSOMWARE");
  EXPECT_EQ(r.result, TREAT_LOG_ONLY);
  EXPECT_EQ(r.realTime, 1);
  EXPECT_EQ(r.md5.size(), 32u);
  EXPECT_TRUE(Logged("COnAccessMgr::RansomLogUpdateThreadProc() - Send Log Request OK "));

  // One pair, the working copy and its folder gone, the program itself left where it was.
  EXPECT_EQ(QuarantineEntries(), (std::vector<std::string>{".aqi", ".aqz"}));
  EXPECT_TRUE(fs::exists(HostC("Prog/Evil.exe")));
  EXPECT_EQ(CountLoggedPrefix("COnAccessMgr::RansomLogUpdateThreadProc() - Quarantine(path="), 1);
}

TEST_F(RansomwareTest, SameNamedProgramsInOneSecondBothQuarantined) {
  Put("A/setup.exe", "first program");
  Put("B/setup.exe", "second program, another size");
  mgr_->RansomwareMgr(Notice(kNoSuchPid, u"C:\\A\\setup.exe", u"x.doc"));
  mgr_->RansomwareMgr(Notice(kNoSuchPid, u"C:\\B\\setup.exe", u"y.doc"));
  ASSERT_TRUE(mgr_->WaitRansomIncidents(60000));
  // A process that cannot be listed is reported; the rest still follows.
  EXPECT_EQ(CountLoggedPrefix("COnAccessMgr::RansomwareMgr() : Suspend Process Exception (msg=INVALID_HANDLE_VALUE)"),
            2);
  EXPECT_EQ(QuarantineEntries(), (std::vector<std::string>{".aqi", ".aqi", ".aqz", ".aqz"}));
  EXPECT_EQ(CountLoggedPrefix("COnAccessMgr::RansomLogUpdateThreadProc() - Quarantine(path="), 2);
  EXPECT_EQ(CountLoggedPrefix("Error!! : Quarantine NG"), 0);
  EXPECT_TRUE(standIn_.WaitLogs(2, 60000));
}

TEST_F(RansomwareTest, LowPidOrMissingProgramIsRecordedAndSentButNothingQuarantined) {
  struct Case {
    uint32_t pid;
    const char16_t* image;
  } cases[] = {{4, u"C:\\Prog\\sys.exe"}, {0, u"C:\\Prog\\sys.exe"}, {kNoSuchPid, u"C:\\Prog\\gone.exe"},
               {kNoSuchPid, u"C:\\Prog"}};
  Put("Prog/sys.exe", "system");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    mgr_->RansomwareMgr(Notice(cases[i].pid, cases[i].image, u"a.doc"));
    ASSERT_TRUE(agent_.WaitNotices(DEF_PMID_RANSOMWARE_INFO, i + 1, 60000));
    ASSERT_TRUE(standIn_.WaitLogs(i + 1, 60000));
    ASSERT_TRUE(mgr_->WaitRansomIncidents(60000));
    EXPECT_TRUE(Logged("COnAccessMgr::RansomLogUpdateThreadProc() - Quarantine NG(pid=" +
                       std::to_string(static_cast<int>(cases[i].pid)) + ") "));
  }
  // Ids of 4 and below are the system's own: never stopped.
  EXPECT_EQ(CountLoggedPrefix("COnAccessMgr::RansomwareMgr() : Suspend Process"), 2);
  EXPECT_EQ(QuarantineEntries(), std::vector<std::string>{});
}

// The suspected program is hashed and copied only through its pinned file and only up
// to the bound: a path through another account's link to a root-only folder gives no
// hash and no copy, a program over the bound neither; a program in reach is copied as
// root's alone, which is also how its restore would make it.
TEST_F(RansomwareTest, ProgramIsReadPinnedAndBoundedAndCopiedAsRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another account's link";
  fs::create_directories(HostC("Data/User"));
  fs::create_directories(HostC("Secret"));
  ASSERT_EQ(::chmod(HostC("Data/User").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(HostC("Secret").c_str(), 0700), 0);
  Put("Secret/Evil.exe", "root's own program");
  ASSERT_EQ(::chmod(HostC("Secret/Evil.exe").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(HostC("Secret").c_str(), HostC("Data/User/bin").c_str()), 0);
  ASSERT_EQ(::lchown(HostC("Data/User/bin").c_str(), 65534, 65534), 0);
  {
    std::ofstream(HostC("Data/Big.exe"));
  }
  ASSERT_EQ(::truncate(HostC("Data/Big.exe").c_str(), static_cast<off_t>(kRansomCopyMaxBytes + 1)), 0);
  Put("Data/Ok.exe", "a program in reach");
  ASSERT_EQ(::chmod(HostC("Data/Ok.exe").c_str(), 0755), 0);

  const struct {
    const char* name;
    const char16_t* image;
    bool hashed;
    const char* logged;
  } cases[] = {
      {"through another account's link", u"C:\\Data\\User\\bin\\Evil.exe", false,
       "COnAccessMgr::RansomLogUpdateThreadProc() - Quarantine NG(pid="},
      {"over the bound", u"C:\\Data\\Big.exe", false,
       "COnAccessMgr::RansomLogUpdateThreadProc() - Quarantine NG(CopyFileResult=0) "},
      {"in reach", u"C:\\Data\\Ok.exe", true, "COnAccessMgr::RansomLogUpdateThreadProc() - Quarantine(path="},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const size_t before = LogLines().size();
    mgr_->RansomwareMgr(Notice(kNoSuchPid, c.image, u"a.doc"));
    ASSERT_TRUE(standIn_.WaitLogs(i + 1, 60000));
    ASSERT_TRUE(mgr_->WaitRansomIncidents(60000));
    TreatmentLog log;
    ASSERT_TRUE(log.Load(standIn_.Logs().back()));
    ASSERT_EQ(log.Records().size(), 1u);
    EXPECT_EQ(log.Records()[0].md5.size(), c.hashed ? 32u : 0u);
    const auto lines = LogLines();
    EXPECT_TRUE(std::any_of(lines.begin() + static_cast<long>(before), lines.end(),
                            [&](const std::string& l) { return l.rfind(c.logged, 0) == 0; }));
  }
  std::ifstream secret(HostC("Secret/Evil.exe"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), std::istreambuf_iterator<char>()), "root's own program");
  // Only the program in reach went into quarantine, and no working copy is left.
  EXPECT_EQ(QuarantineEntries(), (std::vector<std::string>{".aqi", ".aqz"}));
  // Its owner record: root's, readable by root only.
  HKEY key = nullptr;
  ASSERT_EQ(win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, (CString(CRegSettings::kKeyPath) + u"\\QuarantineOwner").c_str(),
                              0, win::KEY_QUERY_VALUE, &key),
            win::ERROR_SUCCESS);
  CString name;
  for (const auto& e : fs::directory_iterator(HostC("Prog/Quarantine")))
    if (e.path().extension() == ".aqi") name = text::FromUtf8(e.path().filename().string());
  DWORD type = 0;
  std::vector<uint8_t> owner;
  EXPECT_EQ(reg::QueryValue(key, name, type, owner), win::ERROR_SUCCESS);
  win::RegCloseKey(key);
  ASSERT_EQ(owner.size(), 12u);
  EXPECT_EQ(wire::LoadU32(owner.data()), 0u);
  EXPECT_EQ(wire::LoadU32(owner.data() + 8) & 07777, 0600u);
}

TEST_F(RansomwareTest, SwitchedOffTheHandlersDoNothing) {
  struct Case {
    const char16_t* value;
    DWORD data;
  } cases[] = {{u"ConfigDetectRansomware", 0}, {u"ConfigLimitUse", 0x40}, {u"ConfigRealTimeType", 0x3}};
  Put("Prog/evil.exe", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.value));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectRansomware", 1));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigLimitUse", 0));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x1));
    ASSERT_TRUE(CRegSettings::SetDword(c.value, c.data));
    mgr_->RansomwareMgr(Notice(kNoSuchPid, u"C:\\Prog\\evil.exe", u"a.doc"));
    FilterScanMessage shadow;
    shadow.type = FLT_SHADOW_COPY;
    shadow.path = u"off";
    mgr_->ShadowCopyMgr(shadow);
  }
  EXPECT_EQ(CountLoggedPrefix("COnAccessMgr::RansomwareMgr()"), 0);
  EXPECT_EQ(CountLoggedPrefix("COnAccessMgr::ShadowCopyMgr()"), 0);
  // Switched on again, the notice that follows is the agent's first.
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectRansomware", 1));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigLimitUse", 0));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x1));
  FilterScanMessage shadow;
  shadow.type = FLT_SHADOW_COPY;
  shadow.path = u"vssadmin delete shadows /all";
  mgr_->ShadowCopyMgr(shadow);
  ASSERT_TRUE(agent_.WaitNotices(DEF_PMID_SHADOW_COPY_INFO, 1, 60000));
  const auto notices = agent_.Notices(DEF_PMID_SHADOW_COPY_INFO);
  ASSERT_EQ(notices.size(), 1u);
  ASSERT_EQ(notices[0].size(), 532u);
  ShadowCopyInfoMessage m;
  ASSERT_TRUE(ShadowCopyInfoMessage::Decode(notices[0].data(), notices[0].size(), m));
  EXPECT_EQ(m.text, u"vssadmin delete shadows /all");
  EXPECT_TRUE(agent_.Notices(DEF_PMID_RANSOMWARE_INFO).empty());
  EXPECT_TRUE(standIn_.Logs().empty());
  EXPECT_TRUE(Logged("ShadowCopy Info : vssadmin delete shadows /all "));
}

TEST_F(RansomwareTest, StopRightAfterAnIncidentWaitsForItsThread) {
  Put("Prog/evil.exe", std::string(1 << 20, 'e'));
  mgr_->RansomwareMgr(Notice(kNoSuchPid, u"C:\\Prog\\evil.exe", u"a.doc"));
  mgr_->Uninitialize();
  EXPECT_EQ(CountLoggedPrefix("COnAccessMgr::RansomLogUpdateThreadProc() - Quarantine(path="), 1);
  EXPECT_EQ(QuarantineEntries(), (std::vector<std::string>{".aqi", ".aqz"}));
  // After the stop an incident is still recorded, on the caller's thread.
  mgr_->RansomwareMgr(Notice(kNoSuchPid, u"C:\\Prog\\evil.exe", u"b.doc"));
  EXPECT_EQ(CountLoggedPrefix("COnAccessMgr::RansomLogUpdateThreadProc() - Quarantine(path="), 2);
}

// The incident's own thread starts before the four lines that name the incident are
// written: after the stop it runs on the caller's thread, so its lines come first.
TEST_F(RansomwareTest, IncidentIsHandedOnBeforeItsLinesAreWritten) {
  Put("Prog/evil.exe", "x");
  mgr_->Uninitialize();
  mgr_->RansomwareMgr(Notice(kNoSuchPid, u"C:\\Prog\\evil.exe", u"a.doc;b.doc;c.doc"));
  const auto lines = LogLines();
  auto at = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }) -
           lines.begin();
  };
  const std::vector<std::string> order = {
      "COnAccessMgr::RansomwareMgr() Start(pid=",
      "COnAccessMgr::RansomLogUpdateThreadProc() - Send Log Request",
      "COnAccessMgr::RansomLogUpdateThreadProc() - Quarantine(path=",
      "Ransomware::Exe file : C:\\Prog\\evil.exe ",
      "Ransomware::detected file 1 : a.doc ",
      "Ransomware::detected file 2 : b.doc ",
      "Ransomware::detected file 3 : c.doc ",
      "COnAccessMgr::RansomwareMgr() End ",
  };
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    ASSERT_LT(at(order[i]), static_cast<std::ptrdiff_t>(lines.size()));
    if (i > 0) {
      EXPECT_LT(at(order[i - 1]), at(order[i]));
    }
  }
}

// An incident thread still quarantining when the stop has waited its bound (10 s on
// the process clock, simulated here) finishes that step before the stop returns and
// the engine goes; a later incident finds no quarantiner.
TEST_F(RansomwareTest, IncidentOutlivingTheStopWaitNeverOutlivesTheQuarantiner) {
  Put("Prog/held.exe", tovscan::HoldMarker("ransom-stop") + "program");
  mgr_->RansomwareMgr(Notice(kNoSuchPid, u"C:\\Prog\\held.exe", u"a.doc"));
  ASSERT_TRUE(WaitFor([] { return tovscan::IsHeld("ransom-stop"); }));
  struct ClockBack {
    ~ClockBack() { clk::Set(nullptr); }
  } clockBack;
  clk::Set(std::make_shared<clk::FakeClock>(1800000000));
  std::thread releaser([&] {
    WaitFor([&] { return Logged("Error!! : COnAccessMgr ransomware incident thread did not end "); });
    tovscan::ReleaseHold("ransom-stop");
  });
  mgr_->Uninitialize();
  releaser.join();
  EXPECT_TRUE(Logged("Error!! : COnAccessMgr ransomware incident thread did not end "));
  // The quarantine in flight holds its quarantiner, and the engine, until it is done.
  ASSERT_TRUE(WaitFor([&] { return CountLoggedPrefix("COnAccessMgr::RansomLogUpdateThreadProc() - Quarantine(path=") == 1; }));
  EXPECT_FALSE(tovscan::IsHeld("ransom-stop"));
  EXPECT_EQ(QuarantineEntries(), (std::vector<std::string>{".aqi", ".aqz"}));
  Put("Prog/late.exe", "program");
  mgr_->RansomwareMgr(Notice(kNoSuchPid, u"C:\\Prog\\late.exe", u"b.doc"));
  EXPECT_TRUE(Logged("COnAccessMgr::RansomLogUpdateThreadProc() - Quarantine NG(pid=" +
                     std::to_string(static_cast<int>(kNoSuchPid)) + ") "));
  EXPECT_EQ(QuarantineEntries(), (std::vector<std::string>{".aqi", ".aqz"}));
}

// Through the driver: the verdict 1 goes back before the response starts.
TEST_F(RansomwareTest, DriverNoticeIsAnsweredWithOneThenTheProcessStopped) {
  vtfltsim::FltSim sim;
  ASSERT_TRUE(CRegSettings::SetDword(u"ClientOperation", 1));
  ASSERT_TRUE(sim.Start());
  std::atomic<bool> end{false};
  std::thread loop([&] {
    while (!end) mgr_->Run();
  });
  // Ends the loop however the test leaves.
  struct Joiner {
    std::thread& t;
    std::atomic<bool>& end;
    COnAccessMgr* mgr;
    ~Joiner() {
      end = true;
      mgr->TerminateWatch();
      if (t.joinable()) t.join();
    }
  } joiner{loop, end, mgr_.get()};
  ASSERT_TRUE(sim.WaitConnected(60000));
  ASSERT_TRUE(sim.WaitControl(IOCTL_START_RANSOM, 60000));
  proc::Process& child = StartChild("Crypt.exe");
  const uint64_t id = sim.Send(Notice(child.Id(), u"C:\\Prog\\Crypt.exe", u"a.doc;b.xls"));
  ASSERT_NE(id, 0u);
  FilterScanReply reply;
  ASSERT_TRUE(sim.WaitReply(id, 10000, reply));
  EXPECT_EQ(reply.verdict, 1);
  EXPECT_TRUE(agent_.WaitNotices(DEF_PMID_RANSOMWARE_INFO, 1, 60000));
  EXPECT_TRUE(WaitFor([&] { return ProcState(child.Id()) == 'T'; }));
  end = true;
  // A stop request that finds no watcher waits for the next Run, so one is enough.
  mgr_->TerminateWatch();
  loop.join();
  sim.Stop();
}

TEST(ThreadMgrTest, ListsTheThreadsOfALiveProcessAndRefusesAMissingOne) {
  CThreadMgr self(static_cast<int32_t>(proc::CurrentProcessId()));
  ASSERT_FALSE(self.Threads().empty());
  for (const auto& e : self.Threads()) EXPECT_EQ(e.ownerProcessId, proc::CurrentProcessId());
  EXPECT_TRUE(std::any_of(self.Threads().begin(), self.Threads().end(),
                          [](const CThreadMgr::Entry& e) { return e.threadId == proc::CurrentProcessId(); }));
  for (int32_t pid : {0, -1, static_cast<int32_t>(kNoSuchPid)}) {
    try {
      CThreadMgr none(pid);
      ADD_FAILURE() << pid;
    } catch (const TovException& e) {
      EXPECT_EQ(e.message, u"INVALID_HANDLE_VALUE");
    }
  }
}

}  // namespace
