// On-demand scanning end to end: the real TovService in "DEBUG_NORT" (no real-time
// watch) and the agent's scan-pipe client scanning a planted tree; the update
// service's stand-in takes the treatment logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "HostRig.h"
#include "OndemandClient.h"
#include "ScanHold.h"
#include "SigFile.h"
#include "UpdateServiceStandIn.h"
#include "common/RegSettings.h"
#include "platform/console/ConsoleCtrl.h"
#include "protection/ExclusionListFile.h"
#include "protection/TreatmentLog.h"
#include "support/Wait.h"

namespace {

using hostrig::HostRig;
using hostrig::kProg;
using testsupport::WaitUntil;
using tovagent::OndemandClient;
namespace fs = std::filesystem;

class OndemandScanE2E : public HostRig {
 protected:
  void SetUp() override {
    HostRig::SetUp();
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectCategory", 0xFFFFFFFF));
    ASSERT_TRUE(standIn_.Start());
    ASSERT_TRUE(StartConsole(u"/debug_nort", service_));
    ASSERT_TRUE(WaitForLogLine("** Initialize OndemandScanServer OK "));
  }
  void TearDown() override {
    agent_.Disconnect();
    second_.Disconnect();
    if (!stopped_) StopServiceNow();
    standIn_.Stop();
    HostRig::TearDown();
  }
  // Ctrl+C, as the console's stop; true when the service ended within the bound.
  bool StopServiceNow() {
    stopped_ = true;
    con::GenerateConsoleCtrlEvent(con::CTRL_C_EVENT, service_.Id());
    const bool ended = service_.Wait(60000) == win::WAIT_OBJECT_0;
    EXPECT_TRUE(ended);
    return ended;
  }
  void PutFile(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(HostC(rel)).parent_path());
    std::ofstream(HostC(rel), std::ios::binary) << content;
  }
  CString ParamPath() { return kProg + u"ScanParam.dat"; }
  // n clean files in folders of 500 under C:\<rel>.
  void PlantClean(const std::string& rel, int n) {
    for (int i = 0; i < n; ++i) PutFile(rel + "/d" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".txt", "x");
  }
  // Writes the parameter file and asks for a detail scan of the targets; true once
  // the service answered 0.
  bool Start(OndemandClient& a, const std::vector<OndemandClient::Target>& targets) {
    const size_t before = a.StartResults().size();
    if (!OndemandClient::WriteScanParam(ParamPath(), 2, 0, targets) || !a.StartScan(ParamPath())) return false;
    if (!a.WaitFor([&](const auto& all) { return Count(all, DEF_PMID_SCAN_START_RESULT) > before; }, 60000))
      return false;
    return a.StartResults().back() == SCAN_START_OK;
  }
  static size_t Count(const std::vector<std::vector<uint8_t>>& all, int32_t id) {
    size_t n = 0;
    for (const auto& b : all) {
      int32_t v = 0;
      if (b.size() >= 4) std::memcpy(&v, b.data(), 4);
      n += v == id;
    }
    return n;
  }
  static std::vector<ondemand_msg::ScanInfo> Infos(const std::vector<std::vector<uint8_t>>& all, int32_t status) {
    std::vector<ondemand_msg::ScanInfo> out;
    for (const auto& b : all) {
      ondemand_msg::ScanInfo m;
      if (ondemand_msg::ScanInfo::Decode(b.data(), b.size(), m) && m.status == status) out.push_back(m);
    }
    return out;
  }
  // Waits until the agent has n messages of that status.
  static bool WaitInfos(OndemandClient& a, int32_t status, size_t n, uint32_t ms = 60000) {
    return a.WaitFor([&](const auto& all) { return Infos(all, status).size() >= n; }, ms);
  }
  // Once the scan thread has logged its last line no worker of that scan is left to
  // send; a treatment of an unknown number, answered after everything the service
  // sent before it, then shows that nothing but answers followed the end message.
  void ExpectNothingAfterEnd(OndemandClient& a, int scanEnds) {
    ASSERT_TRUE(WaitForLogCount("** Scan End (Thread) ", scanEnds));
    int32_t probe = 0;
    ASSERT_TRUE(Probe(a, probe));
    const auto all = a.Received();
    size_t end = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
      ondemand_msg::ScanInfo m;
      if (ondemand_msg::ScanInfo::Decode(all[i].data(), all[i].size(), m) && m.status >= 2 && m.status <= 4) end = i;
    }
    ASSERT_LT(end, all.size()) << "no end message";
    for (size_t i = end + 1; i < all.size(); ++i) {
      int32_t id = 0;
      std::memcpy(&id, all[i].data(), 4);
      EXPECT_TRUE(id == DEF_PMID_SCAN_MAL_TREAT_RESULT || id == DEF_PMID_RESTOR_FILE_RESULT)
          << "message " << id << " after the end message";
    }
    TreatResultMessage r;
    ASSERT_TRUE(TreatResultMessage::Decode(all.back().data(), all.back().size(), r));
    EXPECT_EQ(r.no, probe);
    EXPECT_EQ(r.result, -1);
  }
  // A treatment of an unknown number, answered (-1) by the connection's dispatch
  // thread: the service handles one connection's messages in order, so once it is
  // answered everything the agent sent before it has been handled.
  bool Probe(OndemandClient& a, int32_t& probe) {
    probe = 0x7FFFFF00 + ++probes_;
    if (!a.Treat(static_cast<uint32_t>(probe), TREAT_LOG_ONLY)) return false;
    const int32_t no = probe;
    return a.WaitFor(
        [no](const std::vector<std::vector<uint8_t>>& all) {
          for (const auto& b : all) {
            TreatResultMessage r;
            if (TreatResultMessage::Decode(b.data(), b.size(), r) && r.no == no) return true;
          }
          return false;
        },
        60000);
  }
  // Sends a status change and waits until the service has handled it.
  bool ChangeStatusHandled(OndemandClient& a, int32_t change) {
    int32_t probe = 0;
    return a.ChangeStatus(change) && Probe(a, probe);
  }
  // A file whose scan the test engine holds under the name until the test lets it go.
  void PutHeld(const std::string& rel, const std::string& name) { PutFile(rel, tovscan::HoldMarker(name) + "clean"); }
  // Starts a scan of a tree that begins with a held file and pauses it there: the
  // walk stands at its first file until the pause has been handled, so the pause is
  // always caught mid-walk, whatever the machine's pace.
  void StartPausedAtFirstFile(OndemandClient& a, const std::string& holdName, const CString& folder) {
    ASSERT_TRUE(Start(a, {{true, false, folder}}));
    ASSERT_TRUE(WaitUntil([&] { return tovscan::IsHeld(holdName); }));
    ASSERT_TRUE(ChangeStatusHandled(a, 0));
    tovscan::ReleaseHold(holdName);
    ASSERT_TRUE(WaitInfos(a, SCAN_INFO_PAUSED, 1));
  }
  std::vector<std::string> QuarantineExtensions() {
    std::vector<std::string> ext;
    for (const auto& e : fs::directory_iterator(HostProg("Quarantine"))) ext.push_back(e.path().extension().string());
    std::sort(ext.begin(), ext.end());
    return ext;
  }

  proc::Process service_;
  bool stopped_ = false;
  int probes_ = 0;
  OndemandClient agent_, second_;
  tovupdatesim::UpdateServiceStandIn standIn_;
};

TEST_F(OndemandScanE2E, AgentScansAPlantedTree) {
  const std::string eicar = tovscan::EicarTestString();
  // About 1,000 clean files, three planted detections, a link to a folder holding
  // another (never entered) and a path too long to scan (counted only).
  for (int d = 0; d < 10; ++d)
    for (int f = 0; f < 100; ++f) PutFile("Tree/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", "clean");
  for (int i = 0; i < 3; ++i) PutFile("Tree/d" + std::to_string(i) + "/bad" + std::to_string(i) + ".com", eicar);
  PutFile("Outside/linked.com", eicar);
  fs::create_directory_symlink(HostC("Outside"), HostC("Tree/link"));
  std::string deep = "Tree/deep";
  while (deep.size() < 280) deep += "/abcdefghijklmnopqrstuvwxyz";
  PutFile(deep + "/x.com", eicar);

  ASSERT_TRUE(agent_.Open());
  ASSERT_TRUE(OndemandClient::WriteScanParam(ParamPath(), 2, 0, {{true, false, u"C:\\Tree"}}));
  ASSERT_TRUE(agent_.StartScan(ParamPath()));
  ASSERT_TRUE(agent_.WaitEnd(120000));
  ASSERT_EQ(agent_.StartResults(), std::vector<int32_t>{0});
  const auto dets = agent_.Detections();
  ASSERT_EQ(dets.size(), 3u);
  for (const auto& d : dets) EXPECT_EQ(d.path.find(u"link"), CString::npos);
  const auto infos = agent_.ScanInfos();
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back().status, 3);
  EXPECT_EQ(infos.back().count, 1000 + 3 + 1);  // the deep file counted, not scanned
  int estimates = 0;
  for (const auto& i : infos) estimates += i.status == 5;
  EXPECT_EQ(estimates, 1);
  // The registry is written after the end message, before the thread's last line.
  ASSERT_TRUE(WaitForLogLine("** Scan End (Thread) "));
  EXPECT_EQ(CRegSettings::GetLastScanStatus(), 1u);
  EXPECT_FALSE(CRegSettings::GetLastScanDate_Detail_End().empty());

  // Quarantine one, exclude another, log the third: one batch, the file restored.
  ASSERT_TRUE(agent_.Treat(dets[0].no, 2));
  ASSERT_TRUE(agent_.Treat(dets[1].no, 4));
  ASSERT_TRUE(agent_.Treat(dets[2].no, 1));
  ASSERT_TRUE(agent_.WaitFor(
      [](const auto& all) {
        size_t n = 0;
        for (const auto& b : all) n += b.size() == 20 && b[0] == 17;
        return n == 3;
      },
      60000));
  ASSERT_EQ(agent_.TreatResults().size(), 3u);
  for (const auto& r : agent_.TreatResults()) EXPECT_EQ(r.result, 0);
  EXPECT_FALSE(fs::exists(HostC("Tree/d0/bad0.com")));
  std::vector<fs::path> aqi;
  for (const auto& e : fs::directory_iterator(HostProg("Quarantine")))
    if (e.path().extension() == ".aqi") aqi.push_back(e.path());
  ASSERT_EQ(aqi.size(), 1u);
  ASSERT_TRUE(agent_.Restore(kProg + u"Quarantine\\" + text::FromUtf8(aqi[0].filename().string()), false, true));
  ASSERT_TRUE(agent_.WaitFor(
      [&](const auto& all) {
        for (const auto& b : all)
          if (b.size() == 540 && b[0] == 21) return true;
        return false;
      },
      60000));
  EXPECT_EQ(agent_.RestoreResults()[0].result, 0);
  std::ifstream in(HostC("Tree/d0/bad0.com"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), eicar);
}

TEST_F(OndemandScanE2E, ExcludedFoldersAreNotWalked) {
  const std::string eicar = tovscan::EicarTestString();
  ExclusionListFile list;
  for (const char16_t* folder : {u"C:\\Tree\\skip", u"C:\\Other"}) {
    ExclusionEntry e;
    e.type = EXCLUDE_FOLDER;
    e.SetValue(folder);
    list.AddEntry(e);
  }
  ASSERT_TRUE(list.Write(kProg + u"TovUExclude.dat"));
  PutFile("Tree/keep/bad.com", eicar);
  PutFile("Tree/keep/clean.txt", "clean");
  PutFile("Tree/skip/bad.com", eicar);
  PutFile("Tree/skip/sub/bad.com", eicar);
  PutFile("Tree/skip/clean.txt", "clean");
  PutFile("Other/bad.com", eicar);

  ASSERT_TRUE(agent_.Open());
  ASSERT_TRUE(Start(agent_, {{true, false, u"C:\\Tree"}, {true, false, u"C:\\Other"}}));
  ASSERT_TRUE(agent_.WaitEnd(120000));
  const auto dets = agent_.Detections();
  ASSERT_EQ(dets.size(), 1u);
  EXPECT_TRUE(text::EqualsNoCase(dets[0].path, u"C:\\Tree\\keep\\bad.com"));
  // Neither excluded folder is listed, so their files are not even counted.
  const auto ends = Infos(agent_.Received(), SCAN_INFO_FINISHED);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].count, 2);
  ASSERT_TRUE(WaitForLogLine("** Scan End (Thread) "));
  const auto lines = LogLines();
  EXPECT_EQ(LogCount("Exclude directry C:\\Tree\\skip "), 1);
  EXPECT_EQ(LogCount("exclude : C:\\Other "), 1);
  for (const auto& l : lines) EXPECT_EQ(l.find("skip\\bad.com"), std::string::npos) << l;
}

TEST_F(OndemandScanE2E, QuarantineAndExcludeCloseOneBatch) {
  const std::string eicar = tovscan::EicarTestString();
  PutFile("Pair/a.com", eicar);
  PutFile("Pair/b.com", eicar);
  PutFile("Pair/clean.txt", "clean");
  ASSERT_TRUE(agent_.Open());
  ASSERT_TRUE(Start(agent_, {{true, false, u"C:\\Pair"}}));
  ASSERT_TRUE(agent_.WaitEnd(120000));
  auto dets = agent_.Detections();
  ASSERT_EQ(dets.size(), 2u);
  if (!text::EqualsNoCase(dets[0].path, u"C:\\Pair\\a.com")) std::swap(dets[0], dets[1]);
  ASSERT_TRUE(text::EqualsNoCase(dets[0].path, u"C:\\Pair\\a.com"));
  ASSERT_TRUE(WaitForLogLine("** Scan End (Thread) "));

  // The first choice closes nothing: no log is written or handed over yet.
  ASSERT_TRUE(agent_.Treat(dets[0].no, TREAT_QUARANTINE));
  ASSERT_TRUE(agent_.WaitFor([](const auto& all) { return Count(all, DEF_PMID_SCAN_MAL_TREAT_RESULT) == 1; }, 60000));
  EXPECT_EQ(LogCount("** Mal Log Output (", true), 0);
  EXPECT_TRUE(standIn_.Logs().empty());
  EXPECT_EQ(QuarantineExtensions(), (std::vector<std::string>{".aqi", ".aqz"}));
  EXPECT_FALSE(fs::exists(HostC("Pair/a.com")));

  ASSERT_TRUE(agent_.Treat(dets[1].no, TREAT_EXCLUDE));
  ASSERT_TRUE(standIn_.WaitLogs(1, 60000));
  ExpectNothingAfterEnd(agent_, 1);  // also: every treatment has been answered and carried out
  const auto results = agent_.TreatResults();
  ASSERT_EQ(results.size(), 3u);  // two answers and the probe's
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i].no, dets[i].no);
    EXPECT_EQ(results[i].result, 0);
  }
  EXPECT_TRUE(fs::exists(HostC("Pair/b.com")));
  EXPECT_EQ(QuarantineExtensions(), (std::vector<std::string>{".aqi", ".aqz"}));

  // One batch: one treatment log holding both choices, handed over once (message 4).
  EXPECT_EQ(LogCount("** Mal Log Output (", true), 1);
  ASSERT_EQ(standIn_.Logs().size(), 1u);
  TreatmentLog log;
  ASSERT_TRUE(log.Load(standIn_.Logs()[0]));
  ASSERT_EQ(log.Records().size(), 2u);
  EXPECT_EQ(log.Records()[0].result, TREAT_QUARANTINE);
  EXPECT_EQ(log.Records()[1].result, TREAT_EXCLUDE);
  EXPECT_TRUE(fs::exists(HostProg("Log/LastTreat.log")));
  ExclusionListFile excl;
  ASSERT_TRUE(excl.Read(kProg + u"TovUExclude.dat"));
  ASSERT_EQ(excl.Entries().size(), 1u);
  EXPECT_EQ(excl.Entries()[0].type, EXCLUDE_MALWARE);
  EXPECT_EQ(excl.Entries()[0].value, dets[1].malwareName);

  // The next scan of the same session honours the new exclusion.
  ASSERT_TRUE(Start(agent_, {{true, false, u"C:\\Pair"}}));
  ASSERT_TRUE(WaitInfos(agent_, SCAN_INFO_FINISHED, 2));
  EXPECT_EQ(agent_.Detections().size(), 2u);
  EXPECT_TRUE(WaitForLogCount("  MALWARE!! (Exclude) : ", 1, true));
}

TEST_F(OndemandScanE2E, LargeScanPausedResumedAndCancelled) {
  // The walk order is the listing's (names without regard to case): the first held
  // file, 500 clean ones, the second held file, then 20 more.
  constexpr int kClean = 500, kRest = 20;
  constexpr int kFiles = 1 + kClean + 1 + kRest;
  PutHeld("Big/a-first.txt", "od-first");
  PlantClean("Big", kClean);
  PutHeld("Big/m-second.txt", "od-second");
  PlantClean("Big/z", kRest);
  PutFile("Small/a.txt", "clean");
  PutFile("Small/b.txt", "clean");
  ASSERT_TRUE(agent_.Open());
  StartPausedAtFirstFile(agent_, "od-first", u"C:\\Big");

  // Progress goes on while paused, and shows the walk standing still.
  auto progressAfterPause = [](const std::vector<std::vector<uint8_t>>& all) {
    std::vector<int32_t> counts;
    bool paused = false;
    for (const auto& b : all) {
      ondemand_msg::ScanInfo m;
      if (!ondemand_msg::ScanInfo::Decode(b.data(), b.size(), m)) continue;
      if (m.status == SCAN_INFO_PAUSED) {
        paused = true;
        counts.clear();
      } else if (paused && m.status == SCAN_INFO_PROGRESS) {
        counts.push_back(m.count);
      }
    }
    return counts;
  };
  ASSERT_TRUE(agent_.WaitFor([&](const auto& all) { return progressAfterPause(all).size() >= 3; }, 60000));
  const auto held = progressAfterPause(agent_.Received());
  EXPECT_EQ(held[1], held[2]);
  EXPECT_EQ(held[2], 1);  // the first file, and no further

  // Resumed, the walk moves on from where it stood, up to the second held file.
  ASSERT_TRUE(agent_.ChangeStatus(2));
  ASSERT_TRUE(WaitUntil([] { return tovscan::IsHeld("od-second"); }));
  ASSERT_TRUE(agent_.WaitFor(
      [&](const auto& all) {
        for (const auto& i : Infos(all, SCAN_INFO_PROGRESS))
          if (i.count > held[2]) return true;
        return false;
      },
      60000));
  EXPECT_TRUE(Infos(agent_.Received(), SCAN_INFO_CANCELLED).empty());
  EXPECT_TRUE(Infos(agent_.Received(), SCAN_INFO_FINISHED).empty());

  // Paused again, then cancelled: the paused walk ends at its next entry.
  ASSERT_TRUE(ChangeStatusHandled(agent_, 0));
  tovscan::ReleaseHold("od-second");
  ASSERT_TRUE(WaitInfos(agent_, SCAN_INFO_PAUSED, 2));
  ASSERT_TRUE(agent_.ChangeStatus(1));
  ASSERT_TRUE(agent_.WaitEnd(60000));
  ExpectNothingAfterEnd(agent_, 1);
  const auto all = agent_.Received();
  EXPECT_EQ(Infos(all, SCAN_INFO_PAUSED).size(), 2u);  // one per wait
  EXPECT_EQ(Infos(all, SCAN_INFO_ESTIMATE).size(), 1u);
  EXPECT_TRUE(Infos(all, SCAN_INFO_FINISHED).empty());
  const auto cancelled = Infos(all, SCAN_INFO_CANCELLED);
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].count, 1 + kClean + 1);  // it stood right after the second held file
  EXPECT_LT(cancelled[0].count, kFiles);
  EXPECT_EQ(CRegSettings::GetLastScanStatus(), 2u);
  EXPECT_TRUE(CRegSettings::GetLastScanDate_Detail_End().empty());

  // The session takes the next scan, which runs to its end.
  ASSERT_TRUE(Start(agent_, {{true, false, u"C:\\Small"}}));
  ASSERT_TRUE(WaitInfos(agent_, SCAN_INFO_FINISHED, 1));
  EXPECT_EQ(Infos(agent_.Received(), SCAN_INFO_FINISHED)[0].count, 2);
  ExpectNothingAfterEnd(agent_, 2);
  EXPECT_EQ(CRegSettings::GetLastScanStatus(), 1u);
}

TEST_F(OndemandScanE2E, SecondAgentHasItsOwnSession) {
  constexpr int kFiles = 200;
  PutHeld("Big/a-first.txt", "od-own");
  PlantClean("Big", kFiles);
  PutFile("Small/bad.com", tovscan::EicarTestString());
  PutFile("Small/clean.txt", "clean");
  ASSERT_TRUE(agent_.Open());
  ASSERT_TRUE(second_.Open());
  StartPausedAtFirstFile(agent_, "od-own", u"C:\\Big");

  // The first session is paused; the second still starts, scans and ends.
  ASSERT_TRUE(Start(second_, {{true, false, u"C:\\Small"}}));
  ASSERT_TRUE(second_.WaitEnd(60000));
  ExpectNothingAfterEnd(second_, 1);
  const auto b = second_.Received();
  ASSERT_EQ(second_.Detections().size(), 1u);
  EXPECT_TRUE(Infos(b, SCAN_INFO_PAUSED).empty());
  ASSERT_EQ(Infos(b, SCAN_INFO_FINISHED).size(), 1u);
  EXPECT_EQ(Infos(b, SCAN_INFO_FINISHED)[0].count, 2);
  for (const auto& i : Infos(b, SCAN_INFO_PROGRESS))
    EXPECT_TRUE(i.path.empty() || text::EqualsNoCase(i.path.substr(0, 9), u"C:\\Small\\")) << text::ToUtf8(i.path);
  EXPECT_TRUE(agent_.Detections().empty());
  for (const auto& i : Infos(agent_.Received(), SCAN_INFO_PROGRESS))
    EXPECT_EQ(i.path.find(u"Small"), CString::npos) << text::ToUtf8(i.path);
  // The second agent's session is awaiting treatment, the first still paused.
  EXPECT_FALSE(Start(second_, {{true, false, u"C:\\Small"}}));
  EXPECT_EQ(second_.StartResults().back(), SCAN_START_BUSY);

  // Closing the second connection ends only its own session.
  second_.Disconnect();
  ASSERT_TRUE(WaitForLogCount("** Client Close(Uninit) PipeId = ", 1, true));
  ASSERT_TRUE(agent_.ChangeStatus(2));
  ASSERT_TRUE(agent_.WaitEnd(300000));
  ExpectNothingAfterEnd(agent_, 2);
  const auto ends = Infos(agent_.Received(), SCAN_INFO_FINISHED);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].count, kFiles + 1);  // the held file too
}

TEST_F(OndemandScanE2E, ServiceStopMidScanEndsEverySession) {
  // One session paused, one held in the middle of its walk when the stop comes.
  PutHeld("Big/a-first.txt", "od-paused");
  PlantClean("Big", 300);
  PlantClean("Walk", 100);
  PutHeld("Walk/m-held.txt", "od-walking");
  PlantClean("Walk/z", 100);
  ASSERT_TRUE(agent_.Open());
  ASSERT_TRUE(second_.Open());
  StartPausedAtFirstFile(agent_, "od-paused", u"C:\\Big");
  ASSERT_TRUE(Start(second_, {{true, false, u"C:\\Walk"}}));
  ASSERT_TRUE(WaitUntil([] { return tovscan::IsHeld("od-walking"); }));
  ASSERT_TRUE(Infos(second_.Received(), SCAN_INFO_FINISHED).empty());

  // The stop aborts the held scan; nothing lets it go.
  ASSERT_TRUE(StopServiceNow());
  DWORD code = 1;
  ASSERT_TRUE(service_.GetExitCode(code));
  EXPECT_EQ(code, 0u);
  // Both scans ended, each before the server let its sessions go, and no worker
  // had to be given up.
  const auto lines = LogLines();
  const int start = Find(lines, "** COndemandScanServer::Uninitialize Start ");
  ASSERT_GE(start, 0);
  EXPECT_TRUE(InOrder(lines, {"** COndemandScanServer::Uninitialize Start ", "  Scanner Size = 2 ",
                              "** Scan End (Thread) ", "** Scan End (Thread) ",
                              "** COndemandScanServer::Uninitialize End "}));
  for (const auto& l : lines) EXPECT_EQ(l.find("did not end"), std::string::npos) << l;
  // Each agent's last message is its scan's end, as cancelled.
  for (OndemandClient* a : {&agent_, &second_}) {
    const auto all = a->Received();
    ASSERT_FALSE(all.empty());
    ondemand_msg::ScanInfo last;
    ASSERT_TRUE(ondemand_msg::ScanInfo::Decode(all.back().data(), all.back().size(), last));
    EXPECT_EQ(last.status, SCAN_INFO_CANCELLED);
    EXPECT_LT(last.count, a == &agent_ ? 302 : 202);
  }
}

// An agent that floods the service with hand-backs gets a bounded list; another
// agent's scan is served meanwhile and after.
TEST_F(OndemandScanE2E, HandBackFloodIsBoundedWhileAnotherAgentIsServed) {
  PutFile("Flood/a.com", tovscan::EicarTestString());
  ASSERT_TRUE(agent_.Open());
  ASSERT_TRUE(second_.Open());
  ASSERT_TRUE(WaitForLogCount("Pipe Connect Ondemand Scan Server (PipeID=", 2, true));
  constexpr int32_t kFlood = 3000;  // well above what one session keeps
  std::thread flood([&] {
    for (int32_t no = 1; no <= kFlood; ++no) {
      MalInfoMessage m;
      m.no = no;
      m.malwareName = u"Flood.Name";
      m.path = u"C:\\Flood\\nothing-" + text::FromUtf8(std::to_string(no)) + u".com";
      // The first names a real detection, which a treatment finds again.
      if (no == 1) {
        m.malwareName = u"EICAR-Test-File";
        m.path = u"C:\\Flood\\a.com";
      }
      if (!agent_.HandBack(m)) break;
    }
  });
  ASSERT_TRUE(Start(second_, {{true, false, u"C:\\Flood"}}));
  ASSERT_TRUE(second_.WaitEnd(120000));
  flood.join();
  EXPECT_EQ(second_.Detections().size(), 1u);
  // Handled in order: the last hand-back was refused, the first one kept.
  auto answer = [&](int32_t no) -> int32_t {
    const size_t before = agent_.TreatResults().size();
    EXPECT_TRUE(agent_.Treat(static_cast<uint32_t>(no), TREAT_LOG_ONLY));
    EXPECT_TRUE(agent_.WaitFor(
        [&](const auto& all) { return Count(all, DEF_PMID_SCAN_MAL_TREAT_RESULT) > before; }, 120000));
    const auto results = agent_.TreatResults();
    return results.size() > before ? results[before].result : -2;
  };
  EXPECT_EQ(answer(kFlood), -1);
  EXPECT_EQ(answer(1), 0);
  // The flooding agent still scans too.
  ASSERT_TRUE(Start(agent_, {{true, false, u"C:\\Flood"}}));
  ASSERT_TRUE(agent_.WaitEnd(120000));
  EXPECT_EQ(agent_.Detections().size(), 1u);
}

}  // namespace

// Names the Windows side cannot hold are scanned as themselves, under their one
// Windows form, each beside the twin a lossy mapping would scan in its place: a folder
// "a" holding "b.com" for the name "a\b.com", and the name made of the character
// U+FFFD for a byte that is not UTF-8. A detection treated by that form takes the file
// it names and leaves its twin, and no name writes a line of its own into the log.
TEST_F(OndemandScanE2E, NamesWindowsCannotHoldAreScannedAsThemselves) {
  const std::string eicar = tovscan::EicarTestString();
  struct Name {
    std::string host;  // under C:\Names
    CString win;
    bool detected;
  };
  const Name names[] = {
      {"a\\b.com", u"a\uF05Cb.com", true},
      {"a/b.com", u"a\\b.com", false},
      {"x\ny.com", u"x\uF00Ay.com", true},
      {"\xFF.com", u"\uF0FF.com", true},
      {"\xEF\xBF\xBD.com", u"\uFFFD.com", false},
  };
  for (const Name& n : names) PutFile("Names/" + n.host, n.detected ? eicar : "clean");

  ASSERT_TRUE(agent_.Open());
  ASSERT_TRUE(OndemandClient::WriteScanParam(ParamPath(), 2, 0, {{true, false, u"C:\\Names"}}));
  ASSERT_TRUE(agent_.StartScan(ParamPath()));
  ASSERT_TRUE(agent_.WaitEnd(120000));
  std::set<CString> wanted, found;
  for (const Name& n : names)
    if (n.detected) wanted.insert(u"C:\\Names\\" + n.win);
  const auto dets = agent_.Detections();
  for (const auto& d : dets) found.insert(d.path);
  EXPECT_EQ(found, wanted);
  EXPECT_EQ(dets.size(), wanted.size());
  const auto infos = agent_.ScanInfos();
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back().status, 3);
  EXPECT_EQ(infos.back().count, 5);
  ASSERT_TRUE(WaitForLogLine("** Scan End (Thread) "));
  for (const auto& l : LogLines()) {
    EXPECT_EQ(l.find("ScanFile NG"), std::string::npos) << l;
    EXPECT_NE(l.rfind("y.com", 0), 0u) << "a name wrote a line of its own";
  }

  for (const auto& d : dets) ASSERT_TRUE(agent_.Treat(d.no, 2));
  ASSERT_TRUE(agent_.WaitFor(
      [&](const auto& all) {
        size_t n = 0;
        for (const auto& b : all) {
          TreatResultMessage r;
          n += TreatResultMessage::Decode(b.data(), b.size(), r);
        }
        return n == dets.size();
      },
      60000));
  for (const auto& r : agent_.TreatResults()) EXPECT_EQ(r.result, 0);
  for (const Name& n : names) EXPECT_EQ(fs::exists(HostC("Names/" + n.host)), !n.detected) << n.host;
}
