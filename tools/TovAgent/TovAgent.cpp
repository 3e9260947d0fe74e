// The agent's stand-in program: "TovAgent.exe [--user NAME] [--answer TYPE] [--seconds N]".
// Logs in on the real-time result pipe, prints each detection and treatment result
// as it arrives and, with --answer, answers every detection with that treatment.
// Ends after N seconds (default 60) or when the service goes away.
// "TovAgent.exe --scan PATH [--param FILE] [--answer TYPE]" runs one on-demand detail scan of the
// folder PATH instead, prints its estimate, detections and end, and with --answer
// treats every detection so.
// "TovAgent.exe --start FILE [--answer TYPE]" asks for a scan with the parameter file
// FILE as it stands, without writing it, and prints as --scan does ("start R" alone
// when the start is refused).
// "TovAgent.exe --handback PATH --name MALWARE [--answer TYPE] [--repeat N]" hands a
// detection of that malware in PATH back on the on-demand scan pipe (message 4), N
// times (numbers 1 to N), then treats each in turn with --answer and prints the results.
// "TovAgent.exe --restore AQI" asks the on-demand scan pipe to restore that item and
// prints "restore RESULT PATH".
// "TovAgent.exe --schedule [--user NAME] [--answer TYPE] [--seconds N]" logs in on the
// schedule scan pipe instead and runs each schedule the service hands to it (from the
// program folder's "Schedule.dat") as an on-demand scan, until N seconds have passed.
// "TovAgent.exe --update gui [--seconds N]" asks the update service for a GUI update
// and prints each status and heartbeat until the update ends; "--update agent"
// names the user on the update-agent pipe, asks for an update there and prints the
// notices (proxy authentication, patcher started) that come within N seconds;
// "--update cancel" cancels the running GUI update, then asks for one on the same
// connection (its answer tells that the cancel was handled) and prints "connected",
// "sent cancel", "sent gui" and each status until one that ends a GUI update.
// "TovAgent.exe --report FILE" leaves a report with FILE attached (none for "") in
// "ReportTmp" of the report folder, asks the update service to send it and prints
// "report CODE ARG" with the outcome.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "AgentClient.h"
#include "OndemandClient.h"
#include "ScheduleClient.h"
#include "UpdateClient.h"
#include "common/ScheduleListFile.h"
#include "platform/archive/Archive.h"
#include "platform/module/Module.h"
#include "platform/process/Session.h"

namespace {

class PrintingAgent : public tovagent::AgentClient {
 public:
  int OnReceive(const PipeMessage& msg) override {
    const int r = AgentClient::OnReceive(msg);
    if (msg.Id() == DEF_PMID_SCAN_MAL_INFO) {
      MalInfoMessage m;
      if (MalInfoMessage::Decode(msg.Data(), msg.Size(), m))
        std::printf("detection %d %s %s auto=%d\n", m.no, text::ToUtf8(m.malwareName).c_str(),
                    text::ToUtf8(m.path).c_str(), m.autoTreat);
    } else if (msg.Id() == DEF_PMID_SCAN_MAL_TREAT_RESULT) {
      TreatResultMessage t;
      if (TreatResultMessage::Decode(msg.Data(), msg.Size(), t))
        std::printf("result %d for %d restart=%d\n", t.result, t.no, t.restart);
    }
    std::fflush(stdout);
    return r;
  }
  void OnDisconnect() override {
    gone = true;
    AgentClient::OnDisconnect();
  }
  std::atomic<bool> gone{false};
};

}  // namespace

namespace {

// Without targets the parameter file is not written: the scan is asked for with
// whatever file stands there.
int RunScan(int32_t mode, const std::vector<tovagent::OndemandClient::Target>& targets, CString param, int answer,
            int seconds) {
  tovagent::OndemandClient agent;
  if (!agent.Open()) {
    std::fprintf(stderr, "TovAgent: TovService does not listen\n");
    return 1;
  }
  // "ScanParam.dat" in the service's program folder, which is this program's too
  // when it is installed there (--param names it otherwise).
  if (param.empty()) param = mod::GetModuleFolder() + u"ScanParam.dat";
  if ((!targets.empty() && !tovagent::OndemandClient::WriteScanParam(param, mode, 0, targets)) ||
      !agent.StartScan(param)) {
    std::fprintf(stderr, "TovAgent: cannot start the scan\n");
    return 1;
  }
  // A refused start ends here: nothing more comes.
  if (!agent.WaitFor([](const auto& all) {
        for (const auto& b : all)
          if (b.size() == 12 && b[0] == DEF_PMID_SCAN_START_RESULT) return true;
        return false;
      },
                     static_cast<uint32_t>(seconds) * 1000)) {
    std::fprintf(stderr, "TovAgent: no start result\n");
    return 1;
  }
  if (agent.StartResults()[0] != 0) {
    std::printf("start %d\n", agent.StartResults()[0]);
    std::fflush(stdout);
    agent.Disconnect();
    return 0;
  }
  if (!agent.WaitEnd(static_cast<uint32_t>(seconds) * 1000)) {
    std::fprintf(stderr, "TovAgent: no end of scan\n");
    return 1;
  }
  for (int32_t r : agent.StartResults()) std::printf("start %d\n", r);
  for (const auto& i : agent.ScanInfos())
    if (i.status != SCAN_INFO_PROGRESS) std::printf("status %d count %d\n", i.status, i.count);
  const auto dets = agent.Detections();
  for (const auto& d : dets)
    std::printf("detection %d %s %s\n", d.no, text::ToUtf8(d.malwareName).c_str(), text::ToUtf8(d.path).c_str());
  if (answer >= 0) {
    for (const auto& d : dets) agent.Treat(static_cast<uint32_t>(d.no), static_cast<uint32_t>(answer));
    agent.WaitFor(
        [&](const auto& all) {
          size_t n = 0;
          for (const auto& b : all) n += b.size() == TreatResultMessage::kSize && b[0] == DEF_PMID_SCAN_MAL_TREAT_RESULT;
          return n >= dets.size();
        },
        10000);
    for (const auto& t : agent.TreatResults()) std::printf("result %d for %d restart=%d\n", t.result, t.no, t.restart);
  }
  std::fflush(stdout);
  agent.Disconnect();
  return 0;
}

// Waits (bounded) for the answer to treatment number `no`.
bool WaitTreated(tovagent::OndemandClient& agent, int32_t no) {
  return agent.WaitFor(
      [&](const auto& all) {
        for (const auto& b : all) {
          TreatResultMessage t;
          if (TreatResultMessage::Decode(b.data(), b.size(), t) && t.no == no) return true;
        }
        return false;
      },
      60000);
}

int RunHandBack(const CString& path, const CString& name, int answer, int repeat) {
  tovagent::OndemandClient agent;
  if (!agent.Open()) {
    std::fprintf(stderr, "TovAgent: TovService does not listen\n");
    return 1;
  }
  // All handed back first: the treatments then form one batch, with one treatment log.
  for (int32_t no = 1; no <= repeat; ++no) {
    MalInfoMessage m;
    m.no = no;
    m.malwareName = name;
    m.path = path;
    if (!agent.HandBack(m)) return 1;
  }
  for (int32_t no = 1; no <= repeat && answer >= 0; ++no) {
    if (!agent.Treat(static_cast<uint32_t>(no), static_cast<uint32_t>(answer)) || !WaitTreated(agent, no)) {
      std::fprintf(stderr, "TovAgent: no answer for %d\n", no);
      return 1;
    }
  }
  for (const auto& t : agent.TreatResults()) std::printf("result %d for %d restart=%d\n", t.result, t.no, t.restart);
  std::fflush(stdout);
  agent.Disconnect();
  return 0;
}

int RunRestore(const CString& aqiPath) {
  tovagent::OndemandClient agent;
  if (!agent.Open() || !agent.Restore(aqiPath, false, true)) {
    std::fprintf(stderr, "TovAgent: TovService does not listen\n");
    return 1;
  }
  if (!agent.WaitFor(
          [](const auto& all) {
            for (const auto& b : all)
              if (b.size() >= 4 && b[0] == DEF_PMID_RESTOR_FILE_RESULT) return true;
            return false;
          },
          60000)) {
    std::fprintf(stderr, "TovAgent: no restore result\n");
    return 1;
  }
  for (const auto& r : agent.RestoreResults()) std::printf("restore %d %s\n", r.result, text::ToUtf8(r.path).c_str());
  std::fflush(stdout);
  agent.Disconnect();
  return 0;
}

// Each run request names a record of the schedule list, which the agent scans in its window.
int RunSchedules(const std::u16string& user, int answer, int seconds) {
  tovagent::ScheduleClient schedule;
  if (!schedule.Open() || !schedule.Login(user)) {
    std::fprintf(stderr, "TovAgent: TovService does not listen\n");
    return 1;
  }
  std::printf("schedule login %s\n", text::ToUtf8(user).c_str());
  std::fflush(stdout);
  size_t done = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (!schedule.WaitRunRequests(done + 1, 100)) continue;
    const int32_t number = schedule.RunRequests()[done++];
    std::printf("schedule %d\n", number);
    std::fflush(stdout);
    ScheduleListFile list;
    const auto records = list.Load(mod::GetModuleFolder() + ScheduleListFile::kFileName)
                             ? list.GetRecords()
                             : std::vector<ScheduleRecord>{};
    if (number < 0 || static_cast<size_t>(number) >= records.size()) {
      std::fprintf(stderr, "TovAgent: no schedule %d\n", number);
      continue;
    }
    std::vector<tovagent::OndemandClient::Target> targets;
    for (const CString& t : records[number].targets) targets.push_back({true, false, t});
    RunScan(records[number].type, targets, CString(), answer, 600);
  }
  schedule.Disconnect();
  return 0;
}

int RunGuiUpdate(int seconds) {
  tovagent::UpdateGuiClient gui;
  if (!gui.Open() || !gui.RequestUpdate()) {
    std::fprintf(stderr, "TovAgent: TovUpdateService does not listen\n");
    return 1;
  }
  const bool ended = gui.WaitForEnd(static_cast<uint32_t>(seconds) * 1000);
  gui.Disconnect();
  for (const auto& e : gui.Events()) {
    if (e.id == tovagent::UpdateGuiClient::kHeartbeat)
      std::printf("heartbeat\n");
    else
      std::printf("status %d %d%s%s\n", e.code, e.arg, e.text.empty() ? "" : " ", text::ToUtf8(e.text).c_str());
  }
  if (!ended) std::fprintf(stderr, "TovAgent: the update did not end\n");
  std::fflush(stdout);
  return ended ? 0 : 1;
}

int RunGuiCancel(int seconds) {
  tovagent::UpdateGuiClient gui;
  if (!gui.Open()) {
    std::fprintf(stderr, "TovAgent: TovUpdateService does not listen\n");
    return 1;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  if (!gui.Cancel()) return 1;
  std::printf("sent cancel\n");
  std::fflush(stdout);
  if (!gui.RequestUpdate()) return 1;
  std::printf("sent gui\n");
  std::fflush(stdout);
  const bool ended = gui.WaitForEnd(static_cast<uint32_t>(seconds) * 1000);
  gui.Disconnect();
  for (const auto& st : gui.Statuses()) std::printf("status %d %d\n", st.first, st.second);
  std::fflush(stdout);
  return ended ? 0 : 1;
}

// The agent writes the report's record where the service gathers the report.
int RunReport(const CString& attachment, int seconds) {
  CArchive ar;
  for (const CString& s : {CString(u"report title"), CString(u"user@example.org"), CString(u"report message"), attachment})
    ar.WriteString(s);
  if (!ar.StoreToFile(mod::GetModuleFolder() + u"Log\\UserFile\\ReportTmp")) {
    std::fprintf(stderr, "TovAgent: cannot write the report record\n");
    return 1;
  }
  tovagent::UpdateGuiClient gui;
  if (!gui.Open() || !gui.RequestReport()) {
    std::fprintf(stderr, "TovAgent: TovUpdateService does not listen\n");
    return 1;
  }
  std::pair<int32_t, int32_t> status;
  const bool answered = gui.WaitForReportStatus(static_cast<uint32_t>(seconds) * 1000, &status);
  gui.Disconnect();
  if (!answered) {
    std::fprintf(stderr, "TovAgent: no report status\n");
    return 1;
  }
  std::printf("report %d %d\n", status.first, status.second);
  std::fflush(stdout);
  return 0;
}

int RunAgentUpdate(const std::u16string& user, int seconds) {
  tovagent::UpdateAgentClient agent;
  if (!agent.Open() || !agent.Login(user) || !agent.RequestUpdate()) {
    std::fprintf(stderr, "TovAgent: TovUpdateService does not listen\n");
    return 1;
  }
  // The notices come only while the update runs; wait for the patcher's, or the time.
  agent.WaitNotice(tovagent::UpdateAgentClient::kPatchStart, static_cast<uint32_t>(seconds) * 1000);
  agent.Disconnect();
  for (int32_t id : agent.Notices())
    std::printf("notice %d (%s)\n", id, id == tovagent::UpdateAgentClient::kPatchStart ? "patcher started"
                                                                                       : "proxy authentication required");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::u16string user = sess::SessionUserName(sess::ActiveConsoleSessionId());
  int answer = -1;
  int seconds = 60;
  int repeat = 1;
  std::u16string scanFolder, handBack, malwareName, restore;
  bool report = false;
  CString attachment;
  std::string update;
  CString param, start;
  bool schedules = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--schedule") schedules = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--schedule") {
      --i;
      continue;
    }
    if (a == "--user") user = text::FromUtf8(argv[i + 1]);
    else if (a == "--answer") answer = std::atoi(argv[i + 1]);
    else if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (a == "--scan") scanFolder = text::FromUtf8(argv[i + 1]);
    else if (a == "--param") param = text::FromUtf8(argv[i + 1]);
    else if (a == "--start") start = text::FromUtf8(argv[i + 1]);
    else if (a == "--update") update = argv[i + 1];
    else if (a == "--handback") handBack = text::FromUtf8(argv[i + 1]);
    else if (a == "--name") malwareName = text::FromUtf8(argv[i + 1]);
    else if (a == "--repeat") repeat = std::atoi(argv[i + 1]);
    else if (a == "--restore") restore = text::FromUtf8(argv[i + 1]);
    else if (a == "--report") {
      report = true;
      attachment = text::FromUtf8(argv[i + 1]);
    }
  }
  if (update == "gui") return RunGuiUpdate(seconds);
  if (update == "agent") return RunAgentUpdate(user, seconds);
  if (update == "cancel") return RunGuiCancel(seconds);
  if (report) return RunReport(attachment, seconds);
  if (!update.empty()) {
    std::fprintf(stderr, "TovAgent: --update takes gui, agent or cancel\n");
    return 2;
  }
  if (schedules) return RunSchedules(user, answer, seconds);
  if (!handBack.empty()) return RunHandBack(handBack, malwareName, answer, repeat);
  if (!restore.empty()) return RunRestore(restore);
  if (!scanFolder.empty()) return RunScan(2, {{true, false, scanFolder}}, param, answer, seconds);
  if (!start.empty()) return RunScan(0, {}, start, answer, seconds);
  PrintingAgent agent;
  agent.SetAutoAnswer(answer);
  if (!agent.Open() || !agent.Login(user)) {
    std::fprintf(stderr, "TovAgent: TovService does not listen\n");
    return 1;
  }
  std::printf(agent.WaitLoggedIn(5000) ? "logged in\n" : "login refused\n");
  std::fflush(stdout);
  for (int i = 0; i < seconds * 10 && !agent.gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  agent.Disconnect();
  return 0;
}
