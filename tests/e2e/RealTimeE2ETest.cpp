// Real-time protection end to end: the real TovService runs as a service with the
// minifilter simulator as its driver service "TovVtFlt"; the test drives the
// simulator's control channel, is the agent on the real-time result pipe, and
// stands in for the update service's log hand-over.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include "AgentClient.h"
#include "FltSim.h"
#include "HostRig.h"
#include "UpdateServiceStandIn.h"
#include "common/RegSettings.h"
#include "protection/ExclusionListFile.h"
#include "protection/TreatmentLog.h"
#include "realtime/FilterMessages.h"

namespace {

using hostrig::HostRig;
namespace fs = std::filesystem;

class RealTimeE2E : public HostRig {
 protected:
  void SetUp() override {
    HostRig::SetUp();
    fs::create_directories(HostC("Data"));
    // The baseline, under which a detection is put to the agent. Tests of the automatic treatment
    // overwrite it with 0x9 and also set ConfigAutoCleanTreatMethod.
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x1));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectCategory", 0xFFFFFFFF));
    ASSERT_TRUE(RegisterFilterDriver());
    ASSERT_TRUE(standIn_.Start());
  }
  void TearDown() override {
    agent_.Disconnect();
    StopService();
    RemoveService(u"TovVtFlt");
    standIn_.Stop();
    HostRig::TearDown();
  }
  void Start() {
    ASSERT_TRUE(RegisterService());
    ASSERT_TRUE(StartRegisteredService());
    ASSERT_TRUE(WaitServiceState(svc::SERVICE_RUNNING));
    ASSERT_TRUE(WaitFor([&] { return Control("connected") == "1"; }));
    // Control gives an empty string for a failed request, so a comparison with "none" alone would
    // take a failure for a settings block that has arrived.
    ASSERT_TRUE(WaitFor([&] { return Control("block") != "none" && !Control("block").empty(); }));
  }
  // A failed request and an empty answer look the same to the caller: both give an empty string.
  static std::string Control(const std::string& req) {
    std::vector<uint8_t> answer;
    if (!vtfltsim::ControlRequest(req, answer)) return std::string();
    return std::string(answer.begin(), answer.end());
  }
  // The verdict the driver got for a file, or -100 without one.
  static int Scan(const std::string& winPath) {
    const std::string a = Control("scan 1 4321 30000 " + winPath);
    int verdict = -100;
    // An empty or different answer matches nothing and leaves -100, which cannot be mistaken for
    // the 0 of a passed file or the 1 of a denied one.
    std::sscanf(a.c_str(), "verdict %d", &verdict);
    return verdict;
  }
  // The folder must exist already, as the stream creates none and reports nothing here. The
  // temporary stream closes at the end of the statement, so the content is complete before a scan
  // can follow.
  void PutFile(const std::string& rel, const std::string& content) {
    std::ofstream(HostC(rel), std::ios::binary) << content;
  }
  // Gives only the extensions, sorted because directory order is unspecified. One quarantined item
  // therefore reads {".aqi", ".aqz"}, whatever its files are called.
  std::vector<std::string> Quarantine() {
    std::vector<std::string> ext;
    for (const auto& e : fs::directory_iterator(HostProg("Quarantine"))) ext.push_back(e.path().extension().string());
    std::sort(ext.begin(), ext.end());
    return ext;
  }
  // Loads the newest log handed over. Without one it returns an empty log and reports no failure,
  // so callers use WaitLogs first.
  TreatmentLog HandedOverLog() {
    TreatmentLog log;
    const auto logs = standIn_.Logs();
    if (!logs.empty()) {
      // EXPECT rather than ASSERT, since GoogleTest's ASSERT macros cannot be used in a function
      // that returns a value.
      EXPECT_TRUE(log.Load(logs.back()));
    }
    return log;
  }

  tovupdatesim::UpdateServiceStandIn standIn_;
  tovagent::AgentClient agent_;
};

TEST_F(RealTimeE2E, CleanFilePassesAndEicarIsDenied) {
  PutFile("Data/clean.exe", std::string(4096, 'c'));
  PutFile("Data/eicar.com", tovscan::EicarTestString());
  Start();
  EXPECT_EQ(Scan("C:\\Data\\clean.exe"), 0);
  EXPECT_EQ(Scan("C:\\Data\\eicar.com"), 1);
  // Read without waiting: the detection line must be in the log by the time the verdict has come
  // back.
  const auto lines = LogLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("[Mal]     : 4321, (tm=", 0) == 0 && l.find("EICAR-Test-File") != std::string::npos;
  }));
}

// An account's sparse file of 1 GiB holding the test file, opened once: the scan reads
// it in pieces, the quarantine refuses it for its owner's share (one line) and nothing
// is staged or written for it, the access is still denied, and the service's memory
// grows by far less than the file.
TEST_F(RealTimeE2E, ASparseGiantIsDeniedWithinTheBoundsOfMemoryAndQuarantine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another account";
  constexpr uint64_t kLength = uint64_t(1) << 30;
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x9));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigAutoCleanTreatMethod", 0));
  fs::create_directories(HostC("Users/nobody"));
  ASSERT_EQ(::chown(HostC("Users/nobody").c_str(), 65534, 65534), 0);
  PutSparse(HostC("Users/nobody/big.com"), tovscan::EicarTestString(), kLength);
  ASSERT_EQ(::chown(HostC("Users/nobody/big.com").c_str(), 65534, 65534), 0);
  Start();
  const DWORD pid = ServicePid();
  ASSERT_NE(pid, 0u);
  // Taken after Start, so the cost of starting up is not counted. A peak never falls, so even
  // memory freed again during the scan shows in the later reading.
  const int64_t before = PeakResident(pid);
  ASSERT_GT(before, 0);

  EXPECT_EQ(Scan("C:\\Users\\nobody\\big.com"), 1);
  // The log marks the end of the treatment; checked earlier, an empty quarantine would prove
  // nothing.
  ASSERT_TRUE(standIn_.WaitLogs(1, 60000));
  const std::string refused = "Error!! : Quarantine share of owner 65534 used up : ";
  EXPECT_EQ(LogCount(refused, true), 1);
  EXPECT_TRUE(Quarantine().empty()) << testing::PrintToString(Quarantine());
  // The folder may not exist, and is_empty throws on a missing path.
  if (fs::exists(HostProg("QuarStage"))) {
    EXPECT_TRUE(fs::is_empty(HostProg("QuarStage")));
  }
  EXPECT_EQ(fs::file_size(HostC("Users/nobody/big.com")), kLength);
  const int64_t grown = PeakResident(pid) - before;
  // 64 << 20 is 67,108,864 bytes, a sixteenth of the file's length, so holding the file in memory
  // whole would fail here.
  EXPECT_LT(grown, int64_t(64) << 20) << "peak resident memory grew by " << grown;
}

TEST_F(RealTimeE2E, DecodedSettingsBlockMatchesTheRegistry) {
  ExclusionListFile list;
  ExclusionEntry e;
  e.type = EXCLUDE_EXTENSION;
  e.SetValue(u"bak");
  list.AddEntry(e);
  // Written before Start, so that the first block sent to the driver can already carry the
  // exclusion.
  ASSERT_TRUE(list.Write(hostrig::kProg + u"TovUExclude.dat"));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectRansomware", 1));
  Start();
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(vtfltsim::ControlRequest("block", bytes));
  DriverSettingsBlock b;
  ASSERT_TRUE(DriverSettingsBlock::Decode(bytes.data(), bytes.size(), b));
  SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_CONNECT);
  SC_HANDLE s = svc::OpenService(scm, u"TovService", svc::SERVICE_QUERY_STATUS);
  svc::SERVICE_STATUS_PROCESS sp;
  ASSERT_TRUE(svc::QueryServiceStatusEx(s, svc::SC_STATUS_PROCESS_INFO, &sp));
  svc::CloseServiceHandle(s);
  svc::CloseServiceHandle(scm);
  EXPECT_EQ(b.pids[0], sp.dwProcessId);
  EXPECT_EQ(b.scanExtensions.size(), 30u);
  EXPECT_EQ(b.excludeExtensions, std::vector<CString>{u"bak"});
  EXPECT_EQ(b.timeOut, 20u);
  EXPECT_EQ(b.sizeLimit, 0x1000000u);
  // The settings come first; the watch controls follow on their own connections.
  EXPECT_TRUE(WaitFor([] { return Control("controls").find("222030") != std::string::npos; }));  // ransomware on
  EXPECT_NE(Control("controls").find("22202C"), std::string::npos);                               // real time announced
}

TEST_F(RealTimeE2E, AgentAnswerQuarantinesLogsAndHandsTheCopyOver) {
  PutFile("Data/eicar.com", tovscan::EicarTestString());
  Start();
  ASSERT_TRUE(agent_.Open());
  ASSERT_TRUE(agent_.Login(u"alice"));
  // The login must be complete before the scan, because a detection is not sent to an agent that
  // has only opened the pipe.
  ASSERT_TRUE(agent_.WaitLoggedIn(60000));
  agent_.SetAutoAnswer(2);
  EXPECT_EQ(Scan("C:\\Data\\eicar.com"), 1);
  ASSERT_TRUE(agent_.WaitResults(1, 60000));
  ASSERT_EQ(agent_.RawDetections().size(), 1u);
  EXPECT_EQ(agent_.RawDetections()[0].size(), 1088u);
  const MalInfoMessage m = agent_.Detections()[0];
  EXPECT_EQ(m.no, 1);
  EXPECT_EQ(m.malwareName, u"EICAR-Test-File");
  // The scan asked for C:\Data\eicar.com; the service reports the path in lower case.
  EXPECT_EQ(m.path, u"c:\\data\\eicar.com");
  EXPECT_EQ(agent_.Results()[0].result, 0);
  EXPECT_EQ(Quarantine(), (std::vector<std::string>{".aqi", ".aqz"}));
  EXPECT_FALSE(fs::exists(HostC("Data/eicar.com")));
  ASSERT_TRUE(standIn_.WaitLogs(1, 60000));
  EXPECT_TRUE(fs::exists(HostProg("Log/LastTreat.log")));
  const TreatmentLog log = HandedOverLog();
  ASSERT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(log.Records()[0].result, 2);
  EXPECT_TRUE(WaitForLogLine("Send Log Request OK (-> TovUpdateService) "));
  EXPECT_TRUE(InOrder(LogLines(), {"Connect pipe client (COnAccessMgr) ",
                                   "-> TovAgent : RT Scan EICAR-Test-File, c:\\data\\eicar.com ",
                                   "  Treat Mal : 1, Quarantine , EICAR-Test-File "}));
}

TEST_F(RealTimeE2E, WithoutAgentTheAutomaticTreatmentQuarantines) {
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x9));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigAutoCleanTreatMethod", 0));
  PutFile("Data/eicar.com", tovscan::EicarTestString());
  Start();
  EXPECT_EQ(Scan("C:\\Data\\eicar.com"), 1);
  ASSERT_TRUE(standIn_.WaitLogs(1, 60000));
  EXPECT_EQ(HandedOverLog().Records()[0].result, 2);
  EXPECT_EQ(Quarantine(), (std::vector<std::string>{".aqi", ".aqz"}));
  EXPECT_TRUE(WaitForLogLine("  Auto Treat Mal : 1, Quarantine , EICAR-Test-File "));
}

TEST_F(RealTimeE2E, AStopWritesTheDetectionsStillPending) {
  PutFile("Data/asked.com", tovscan::EicarTestString());
  PutFile("Data/queued.com", tovscan::EicarTestString());
  Start();
  ASSERT_TRUE(agent_.Open());
  ASSERT_TRUE(agent_.Login(u"alice"));
  ASSERT_TRUE(agent_.WaitLoggedIn(60000));
  // One detection waits for the agent's answer, one for the automatic treatment.
  EXPECT_EQ(Scan("C:\\Data\\asked.com"), 1);
  // Makes sure the first detection has gone to the agent under the old settings before they change
  // beneath the running service.
  ASSERT_TRUE(agent_.WaitDetections(1, 60000));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x9));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigAutoCleanTreatMethod", 0));
  EXPECT_EQ(Scan("C:\\Data\\queued.com"), 1);
  ASSERT_TRUE(agent_.WaitDetections(2, 60000));
  StopService();

  // The queued one is treated in a batch of its own when its quiet time ran out before
  // the stop (a busy machine), else the stop writes it with the one the agent never
  // answered: either way each is in exactly one log, and the stop's log is the last.
  ASSERT_TRUE(standIn_.WaitLogs(1, 60000));
  const auto logs = standIn_.Logs();
  ASSERT_LE(logs.size(), 2u);
  // A missing file means that the quarantine took it before the stop, and this decides which
  // result its record must carry.
  const bool queuedTreated = !fs::exists(HostC("Data/queued.com"));
  // Collects the results per path over all logs. A file recorded in two logs would have two
  // entries and fail the comparison with a one-element vector.
  std::map<std::u16string, std::vector<int>> resultsOf;
  TreatmentLog log;
  for (const auto& path : logs) {
    // Starts each round afresh; after the loop, log holds the last log handed over, which the
    // checks below rely on.
    log = TreatmentLog();
    ASSERT_TRUE(log.Load(path));
    for (const auto& r : log.Records()) resultsOf[r.path].push_back(r.result);
  }
  EXPECT_EQ(resultsOf[u"c:\\data\\asked.com"], std::vector<int>{TREAT_CANCEL});
  EXPECT_EQ(resultsOf[u"c:\\data\\queued.com"], std::vector<int>{queuedTreated ? TREAT_QUARANTINE : TREAT_CANCEL});
  // Looking up a missing path above would have added it with an empty list and failed there, so a
  // size of 2 here rules out a third path.
  EXPECT_EQ(resultsOf.size(), 2u);
  bool askedInTheLast = false;
  for (const auto& r : log.Records()) askedInTheLast |= r.path == u"c:\\data\\asked.com";
  EXPECT_TRUE(askedInTheLast) << "the stop did not write the detection the agent never answered";
  // A batch of its own only for a treatment carried out before the stop.
  if (logs.size() == 2u) {
    EXPECT_TRUE(queuedTreated);
  }
  TreatmentLog last;
  ASSERT_TRUE(last.Load(hostrig::kProg + u"Log\\LastTreat.log"));
  EXPECT_EQ(last.Records().size(), log.Records().size());
}

TEST_F(RealTimeE2E, AnAgentThatNeverLogsInLosesNothing) {
  PutFile("Data/eicar.com", tovscan::EicarTestString());
  Start();
  ASSERT_TRUE(agent_.Open());
  EXPECT_EQ(Scan("C:\\Data\\eicar.com"), 1);
  ASSERT_TRUE(standIn_.WaitLogs(1, 60000));
  const TreatmentLog log = HandedOverLog();
  ASSERT_EQ(log.Records().size(), 1u);
  // The detection is still recorded, with result 0, although nobody was asked about it.
  EXPECT_EQ(log.Records()[0].result, 0);
  EXPECT_TRUE(agent_.Detections().empty());
}

TEST_F(RealTimeE2E, ExcludedFolderPassesUnscanned) {
  ExclusionListFile list;
  ExclusionEntry e;
  e.type = EXCLUDE_FOLDER;
  e.SetValue(u"C:\\Data");
  list.AddEntry(e);
  ASSERT_TRUE(list.Write(hostrig::kProg + u"TovUExclude.dat"));
  PutFile("Data/eicar.com", tovscan::EicarTestString());
  Start();
  EXPECT_EQ(Scan("C:\\Data\\eicar.com"), 0);
  EXPECT_TRUE(WaitForLogLine("[RT ExClude File(Dir)] : Path=C:\\Data\\eicar.com "));
}

TEST_F(RealTimeE2E, LostDriverIsConnectedAgain) {
  PutFile("Data/eicar.com", tovscan::EicarTestString());
  Start();
  EXPECT_EQ(Control("drop"), "ok");
  // Waits until the service has noticed the loss, so that the check below is about a new
  // connection.
  ASSERT_TRUE(WaitForLogLine("Scanner: Port is disconnected, probably due to scanner filter unloading."));
  // A scan is sent only while connected, and is repeated until it is denied, since the first ones
  // may come before the new connection is ready.
  ASSERT_TRUE(WaitFor([&] { return Control("connected") == "1" && Scan("C:\\Data\\eicar.com") == 1; }));
  int runs = 0;
  for (const auto& l : LogLines()) runs += l == "** COnAccessMgr::Run() start ";
  EXPECT_GE(runs, 2);
}

// A ransomware notice of the driver: answered 1 first, the suspect stopped, the agent
// told, the incident recorded and handed over, its program quarantined as a copy.
TEST_F(RealTimeE2E, RansomwareNoticeStopsTheSuspectAndRecordsTheIncident) {
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectRansomware", 1));
  fs::copy_file(TOV_BINARY_DIR "/tests/helpers/proc_helper/proc_helper", HostC("Data/Crypt.exe"));
  proc::Process child;
  ASSERT_TRUE(proc::Create(u"", u"\"C:\\Data\\Crypt.exe\" sleep", {}, &child));
  // Declared after child and so destroyed before it. It ends the process on every way out,
  // including a failed ASSERT, which returns from the test at once; the suspect would otherwise
  // stay behind, stopped.
  struct Ender {
    proc::Process& p;
    ~Ender() {
      p.Terminate(1);
      p.Wait(10000);
    }
  } ender{child};
  Start();
  ASSERT_TRUE(WaitFor([] { return Control("controls").find("222030") != std::string::npos; }));
  ASSERT_TRUE(agent_.Open());
  ASSERT_TRUE(agent_.Login(u"alice"));
  ASSERT_TRUE(agent_.WaitLoggedIn(60000));

  const std::string reply =
      Control("ransom " + std::to_string(child.Id()) + " 30000\tC:\\Data\\Crypt.exe\ta.doc;b.xls");
  EXPECT_EQ(reply.rfind("verdict 1 ", 0), 0u) << reply;
  EXPECT_TRUE(WaitFor([&] {
    std::ifstream in("/proc/" + std::to_string(child.Id()) + "/stat");
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name in parentheses may itself hold spaces or brackets, so the search is for the
    // last one. In "77 (a b) T 1" it is at index 7, and the state letter at 9; T means stopped by
    // a signal.
    const size_t close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'T';
  }));
  ASSERT_TRUE(agent_.WaitNotices(49, 1, 60000));
  EXPECT_EQ(agent_.Notices(49)[0].size(), 2100u);
  ASSERT_TRUE(standIn_.WaitLogs(1, 60000));
  const TreatmentLog log = HandedOverLog();
  ASSERT_EQ(log.Records().size(), 1u);
  // The file list sent as a.doc;b.xls comes back behind the program's path, each part closed by a
  // bar.
  EXPECT_EQ(log.Records()[0].path, u"c:\\data\\crypt.exe|a.doc|b.xls|");
  EXPECT_EQ(log.Records()[0].malwareName, u"RANSOMWARE");
  // Polled, because the copy may reach the quarantine after the log has been handed over.
  EXPECT_TRUE(WaitFor([&] { return Quarantine() == std::vector<std::string>{".aqi", ".aqz"}; }))
      << testing::PrintToString(Quarantine());
  EXPECT_TRUE(fs::exists(HostC("Data/Crypt.exe")));
}

}  // namespace
