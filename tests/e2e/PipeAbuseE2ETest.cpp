// The services' pipes against unprivileged local peers, with the real programs: a
// peer that floods a pipe, one that holds every instance it can get, and one that
// claims the console user's agent login.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <algorithm>
#include <regex>

#include "HostRig.h"
#include "OndemandClient.h"
#include "UpdateServiceStandIn.h"
#include "common/PipeClient.h"
#include "common/PipeQueue.h"
#include "common/WireBytes.h"
#include "platform/console/ConsoleCtrl.h"
#include "support/PipePeer.h"

namespace {

using hostrig::HostRig;
using hostrig::kProg;
using testsupport::PipePeer;
namespace fs = std::filesystem;

constexpr const char* kScanPipe = "\\\\.\\pipe\\tov_proc_ondemand_scan";
constexpr const char* kOptionPipe = "\\\\.\\pipe\\tov_proc_option_chang";

// A privileged client that waits for one answer of a given id.
class AnswerClient : public CPipeClient {
 public:
  int OnReceive(const PipeMessage& msg) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_ids.push_back(msg.Id());
    m_cv.notify_all();
    return 0;
  }
  bool WaitFor(int32_t id) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, std::chrono::seconds(60), [&] { return std::find(m_ids.begin(), m_ids.end(), id) != m_ids.end(); });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<int32_t> m_ids;
};

class PipeAbuseE2E : public HostRig {
 protected:
  void SetUp() override {
    HostRig::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run peers as another account";
    ASSERT_TRUE(standIn_.Start());
  }
  void TearDown() override {
    if (started_) {
      con::GenerateConsoleCtrlEvent(con::CTRL_C_EVENT, service_.Id());
      EXPECT_EQ(service_.Wait(60000), win::WAIT_OBJECT_0);
    }
    standIn_.Stop();
    HostRig::TearDown();
  }
  void StartService() {
    ASSERT_TRUE(StartConsole(u"/debug_nort", service_));
    started_ = true;
    ASSERT_TRUE(WaitForLogLine("** Initialize OndemandScanServer OK "));
    PipePeer::OpenPathForOthers(root_);
  }
  bool ServiceRuns() { return service_.Wait(0) == win::WAIT_TIMEOUT; }
  std::string LogText() {
    std::string all;
    for (const auto& l : LogLines()) all += l + "\n";
    return all;
  }
  // The number each log line that matches caught.
  std::vector<size_t> Matches(const std::regex& re) {
    std::vector<size_t> out;
    for (const auto& l : LogLines()) {
      std::smatch m;
      if (std::regex_match(l, m, re)) out.push_back(std::stoul(m[1]));
    }
    return out;
  }

  proc::Process service_;
  bool started_ = false;
  tovupdatesim::UpdateServiceStandIn standIn_;
};

TEST_F(PipeAbuseE2E, FloodOfSmallMessagesIsHeldWithinTheQueueAndLoggedOnce) {
  StartService();
  const size_t linesBefore = LogLines().size();
  PipePeer flood;
  ASSERT_TRUE(flood.Start({"flood", kScanPipe, std::to_string(1024 * 1024), "8192", testsupport::kNobodyUid}));

  // Another agent is served meanwhile: its scan request is answered.
  tovagent::OndemandClient agent;
  ASSERT_TRUE(agent.Open());
  ASSERT_TRUE(agent.StartScan(kProg + u"NoSuchParam.dat"));
  EXPECT_TRUE(agent.WaitFor([](const auto& all) { return !all.empty(); }, 60000));

  EXPECT_EQ(flood.ReadLine(), "sent");
  EXPECT_EQ(flood.Finish(), 0);
  // 131072 refused messages make one line, once the peer has gone.
  const std::regex refused(R"(Error!! : COndemandScanServer refused (\d+) messages of the wrong size \(pipe=\d+\) )");
  const std::regex paused(R"(  CPipeServer::RecvThread\(\) reading paused \d+ times, at most (\d+) bytes queued \(PipeID=\d+\) )");
  std::vector<size_t> refusals, held;
  // A busy machine takes minutes over the flood's 131072 messages: a longer bound.
  ASSERT_TRUE(WaitFor(
      [&] {
        refusals = Matches(refused);
        held = Matches(paused);
        return !refusals.empty() && !held.empty();
      },
      240000))
      << LogText();
  EXPECT_EQ(refusals, std::vector<size_t>{1024 * 1024 / 8});
  EXPECT_TRUE(ServiceRuns());
  agent.Disconnect();

  // What the service held for the peer: never more than one connection's queue.
  ASSERT_EQ(held.size(), 1u);
  EXPECT_GT(held[0], 0u);
  EXPECT_LE(held[0], PipeQueue::LimitFor(10240));
  // No line per message: the service's own start-up lines and a few for the peer.
  EXPECT_LE(LogLines().size() - linesBefore, 60u) << LogText();
}

TEST_F(PipeAbuseE2E, OptionChangeIsServedWhileAPeerHoldsFortyConnections) {
  StartService();
  PipePeer holder;
  ASSERT_TRUE(holder.Start({"hold", kOptionPipe, "40", "0", testsupport::kNobodyUid}));
  EXPECT_EQ(holder.ReadLine(), "connected 40");  // made, but only four kept
  // The update service's question (a privileged peer) is still answered.
  AnswerClient client;
  PipeClientConfig c;
  c.strPipeName = text::FromUtf8(kOptionPipe);
  ASSERT_TRUE(client.Connect(c));
  const auto ask = MakePipeMessage(2);
  ASSERT_TRUE(client.Send(ask.data()));
  EXPECT_TRUE(client.WaitFor(3));
  client.Disconnect();
  EXPECT_EQ(holder.Finish(), 0);
  EXPECT_TRUE(ServiceRuns());
}

TEST_F(PipeAbuseE2E, OnlyTheConsoleUsersAgentProgramLogsInUnderItsName) {
  ASSERT_TRUE(machine::SetSetting("console.user", "nobody"));
  Place(TOV_BINARY_DIR "/tools/TovAgent/TovAgent.exe", "TovAgent.exe");
  // The same program elsewhere is another program.
  fs::create_directories(HostC("Temp"));
  fs::copy_file(HostProg("TovAgent.exe"), HostC("Temp/TovAgent.exe"));
  StartService();
  std::vector<std::string> path;
  for (fs::path d = HostProg(""); d.string().size() > root_.size(); d = d.parent_path()) path.push_back(d.string());
  path.push_back(HostC("Temp"));
  PipePeer::OpenPathForOthers(root_, path);
  for (const auto& e : fs::directory_iterator(root_))
    if (e.is_regular_file()) fs::permissions(e.path(), fs::perms::others_read, fs::perm_options::add);

  PipePeer impostor;
  ASSERT_TRUE(impostor.StartProgram(HostC("Temp/TovAgent.exe"), {"--user", "nobody", "--seconds", "1"},
                                    testsupport::kNobodyUid));
  EXPECT_EQ(impostor.ReadLine(), "login refused");
  EXPECT_EQ(impostor.Finish(), 0);

  PipePeer agent;
  ASSERT_TRUE(agent.StartProgram(HostProg("TovAgent.exe"), {"--user", "nobody", "--seconds", "1"},
                                 testsupport::kNobodyUid));
  EXPECT_EQ(agent.ReadLine(), "logged in");
  EXPECT_EQ(agent.Finish(), 0);
  int logins = 0;
  for (const auto& l : LogLines()) logins += l.rfind("Login User Pipe ID = ", 0) == 0 && l.find("(nobody, OnAccessMgr)") != std::string::npos;
  EXPECT_EQ(logins, 1);
}

// An unprivileged peer's flood of small messages on each pipe of the two services
// costs the service's daily log a few lines per connection, not a line or two per
// message.
TEST_F(PipeAbuseE2E, FloodOfSmallMessagesOnEachPipeGrowsTheDailyLogLittle) {
  StartService();
  auto logSize = [&](const std::string& logName) {
    uintmax_t size = 0;
    for (const auto& e : fs::directory_iterator(HostProg("ApLog")))
      if (e.path().filename().string().find("_" + logName) != std::string::npos) size += e.file_size();
    return size;
  };
  constexpr const char* kMain = "TovService.dat";
  constexpr const char* kUpdate = "TovUpdateService.dat";
  struct Case {
    const char* log;  // the daily log of the service that serves the pipe
    const char* pipe;
    const char* id;
    const char* size;
    const char* closed;  // the line that says every message of the connection was handled
  } cases[] = {
      {kMain, "\\\\.\\pipe\\tov_proc_rt_scan_result", "0x10000000", "16", "Pipe Close OnAccess Mgr (PipeID="},
      {kMain, kScanPipe, "5", "12", "Pipe Close Ondemand Scan Server (PipeID="},
      {kMain, "\\\\.\\pipe\\tov_proc_schedule_scan", "0x10000000", "16", "Pipe Close Schedule Scan Server (PipeID="},
      {kMain, kOptionPipe, "4", "8", "Pipe Close Option Change Mgr (PipeID="},
      {kMain, kOptionPipe, "1", "12", "Pipe Close Option Change Mgr (PipeID="},
      // A request only TovService may make (here its stop), refused to others.
      {kUpdate, "\\\\.\\pipe\\tov_proc_update_service", "16", "8", "  CPipeServer::RecvThread() end "},
      {kUpdate, "\\\\.\\pipe\\tov_proc_update_agent", "0x10000000", "16", "Pipe Close Agent Server (PipeID="},
      {kUpdate, "\\\\.\\pipe\\tov_proc_update_agent", "2", "8", "Pipe Close Agent Server (PipeID="},
  };
  constexpr long kBytes = 1024 * 1024;
  bool updateServiceRuns = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pipe) + " id " + c.id);
    if (c.log == kUpdate && !updateServiceRuns) {
      // The real update service takes its pipe from the stand-in.
      standIn_.Stop();
      ASSERT_EQ(RunConsole(u"/install", 120000, u"TovUpdateService.exe"), 0u);
      ASSERT_TRUE(WaitForLogLine("** Regular Update Thread Starts ", 60000, kUpdate));
      PipePeer::OpenPathForOthers(root_);
      updateServiceRuns = true;
    }
    const int closedBefore = LogCount(c.closed, true, c.log);
    const uintmax_t before = logSize(c.log);
    PipePeer flood;
    ASSERT_TRUE(flood.Start({"flood", c.pipe, std::to_string(kBytes), "960", testsupport::kNobodyUid, c.id, c.size}));
    EXPECT_EQ(flood.ReadLine(), "sent");
    EXPECT_EQ(flood.Finish(), 0);
    ASSERT_TRUE(WaitForLogCount(c.closed, closedBefore + 1, true, c.log)) << LogText();
    const uintmax_t grown = logSize(c.log) - before;
    // At most the 1 MB sent; in fact a few kilobytes.
    EXPECT_LE(grown, static_cast<uintmax_t>(kBytes));
    EXPECT_LE(grown, 32u * 1024) << grown;
  }
  EXPECT_TRUE(ServiceRuns());
}

}  // namespace
