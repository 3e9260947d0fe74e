// A GUI update over the update-service pipe: progress and heartbeats to its
// requester, and "busy" (80) to a second requester while it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "UiPipeClient.h"
#include "OptionPipeStandIn.h"
#include "UpdateHostFixture.h"
#include "common/PipeClient.h"
#include "common/PipeServer.h"
#include "common/RegSettings.h"
#include "host/UsPolicyPipeClient.h"
#include "common/WireBytes.h"
#include "host/UpdateMgr.h"
#include "host/UpdatePipeServers.h"
#include "platform/clock/Clock.h"
#include "platform/machine/Machine.h"
#include "server/PolicyUpdate.h"
#include "support/ShortPauseClock.h"
#include "support/Wait.h"

namespace {

// System information waits until the test lets it go.
struct GatedExchanges : IUpdateExchanges {
  std::mutex lock;
  std::condition_variable cv;
  bool entered = false, released = false;
  bool IsNetworkAlive() override { return true; }
  void UpdateUserKey(UserKeyInfo&) override {}
  bool SendSysInfo(const SysInfoRequestSettings&, int& e) override {
    std::unique_lock<std::mutex> g(lock);
    entered = true;
    cv.notify_all();
    cv.wait_for(g, std::chrono::seconds(60), [&] { return released; });
    e = 1;
    return false;
  }
  bool FetchPolicy(const ClientRequestSettings&, CPolicyUpdate&) override { return false; }
  bool WritePolicy(CPolicyUpdate&) override { return true; }
  int UploadLogs(const LogUploadSettings&, int&) override { return 0; }
  bool UpdateFileset(CFilesetUpdate&, const EndpointSettings&) override { return true; }
  bool SendDbInfo(const ClientRequestSettings&) override { return true; }
  bool SendUninstallInfo(const ClientRequestSettings&) override { return true; }
};

// Scripted results, for the end statuses of a GUI pass.
struct ScriptedExchanges : IUpdateExchanges {
  bool network = true;
  int sysInfoError = 0;  // 0: system information succeeds
  bool policyOk = true;
  bool writeOk = true;
  int logResult = 0;
  bool filesetOk = true;
  bool dbInfoOk = true;
  bool IsNetworkAlive() override { return network; }
  void UpdateUserKey(UserKeyInfo&) override {}
  bool SendSysInfo(const SysInfoRequestSettings&, int& e) override {
    e = sysInfoError;
    return sysInfoError == 0;
  }
  bool FetchPolicy(const ClientRequestSettings&, CPolicyUpdate& p) override {
    p.m_nError = policyOk ? 0 : 1;
    p.m_nReceivedSize = 500;
    return policyOk;
  }
  bool WritePolicy(CPolicyUpdate&) override { return writeOk; }
  int UploadLogs(const LogUploadSettings&, int& e) override { return e = 1, logResult; }
  bool UpdateFileset(CFilesetUpdate&, const EndpointSettings&) override { return filesetOk; }
  bool SendDbInfo(const ClientRequestSettings&) override { return dbInfoOk; }
  bool SendUninstallInfo(const ClientRequestSettings&) override { return true; }
};

// System information waits until a stop reaches it through the abort flag.
struct StopAwareExchanges : ScriptedExchanges {
  const std::atomic<bool>* abort = nullptr;
  std::atomic<bool> entered{false};
  void SetAbortFlag(const std::atomic<bool>* flag) override { abort = flag; }
  bool SendSysInfo(const SysInfoRequestSettings&, int& e) override {
    entered = true;
    // Longer than the stop's join bound: only the abort flag ends it in time.
    for (int i = 0; i < 4000 && !(abort && abort->load()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    e = 1;
    return false;
  }
};

class Gui : public updtest::UiPipeClient {
 public:
  Gui() : UiPipeClient(DEF_PMID_UPDATE_STATUS, kUpdateStatusMessageSize) {}
  void Request() {
    uint8_t sub[4];
    wire::StoreI32(sub, kUpdateRequestGui);
    const auto m = MakePipeMessage(DEF_PMID_UPDATE_REQUEST, sub, sizeof sub);
    Send(m.data());
  }
};

class GuiUpdateTest : public updtest::UpdateHostFixture {
 protected:
  void SetUp() override {
    UpdateHostFixture::SetUp();
    ASSERT_TRUE(machine::SetSetting("tovupdateservice.tick_ms", "10"));
    // Each pass connects a requester, whose connect pauses; the pauses pass at once.
    clk::Set(std::make_shared<testsupport::ShortPauseClock>());
  }
  // A manager with these exchanges behind a running update-service pipe.
  void Serve(std::shared_ptr<IUpdateExchanges> exchanges) {
    mgr = std::make_shared<CUpdateMgr>(std::move(exchanges));
    server = std::make_shared<CUpdaterServer>();
    server->SetUpdateMgr(mgr);
    mgr->SetServers(server, nullptr);
    ASSERT_TRUE(server->Initialize());
  }
  void TearDown() override {
    clk::Set(nullptr);  // the stops count their bounds on the real clock
    if (mgr) mgr->StopThreads();
    if (server) server->Stop();
    UpdateHostFixture::TearDown();
  }
  // Runs one GUI pass over the pipe; the statuses it heard.
  std::vector<std::pair<int, int>> GuiPass(const std::function<bool(int code)>& last) {
    PipeClientConfig c;
    c.strPipeName = kUpdateServicePipeName;
    Gui gui;
    if (!gui.Connect(c)) return {};
    gui.Request();
    gui.WaitUntil([&] { return !gui.statuses.empty() && last(gui.statuses.back().first); });
    testsupport::WaitUntil([&] { return !mgr->IsRunning(); });
    gui.Disconnect();
    return gui.Statuses();
  }
  std::shared_ptr<CUpdateMgr> mgr;
  std::shared_ptr<CUpdaterServer> server;
};

// Every way a GUI pass ends, as its requester hears it.
TEST_F(GuiUpdateTest, EndStatusesOfAFailedPass) {
  using S = std::vector<std::pair<int, int>>;
  const S start = {{1, 0}, {17, 0}};
  const S policy = {{1, 0}, {17, 0}, {18, 0}, {64, 0}};
  const S toLog = {{1, 0}, {17, 0}, {18, 0}, {64, 0}, {65, 0}, {48, 0}, {49, 0}, {32, 0}};
  auto with = [](S s, std::initializer_list<std::pair<int, int>> more) {
    s.insert(s.end(), more);
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(ScriptedExchanges&)> script;
    bool filesetUrl;
    S want;
  };
  const Case cases[] = {
      {"no network", [](ScriptedExchanges& x) { x.network = false; }, true, {{2, 2}}},
      {"proxy authentication", [](ScriptedExchanges& x) { x.sysInfoError = 3; }, true, with(start, {{112, 0}})},
      {"user key, third attempt", [](ScriptedExchanges& x) { x.sysInfoError = 6; }, true,
       with(with(with(start, {{1, 0}, {17, 0}}), {{1, 0}, {17, 0}}), {{2, 5}})},
      {"user account", [](ScriptedExchanges& x) { x.sysInfoError = 8; }, true, with(start, {{2, 7}})},
      {"nothing to update", [](ScriptedExchanges&) {}, true, with(toLog, {{37, 0}, {2, 1}})},
      {"system information", [](ScriptedExchanges& x) { x.sysInfoError = 1; }, true,
       with(start, {{32, 0}, {37, 0}, {2, 0x1001}})},
      {"system information, no fileset URL", [](ScriptedExchanges& x) { x.sysInfoError = 1; }, false,
       with(start, {{2, 2}})},
      {"policy", [](ScriptedExchanges& x) { x.policyOk = false; }, true, with(policy, {{32, 0}, {37, 0}, {2, 0x1002}})},
      // Not written is not applied: no 65.
      {"policy not written", [](ScriptedExchanges& x) { x.writeOk = false; }, true,
       with(policy, {{32, 0}, {37, 0}, {2, 0x1002}})},
      {"log upload", [](ScriptedExchanges& x) { x.logResult = 9999; }, true, with(toLog, {{37, 0}, {2, 0x1003}})},
      {"version report", [](ScriptedExchanges& x) { x.dbInfoOk = false; }, true, with(toLog, {{2, 0x1004}})},
      {"fileset", [](ScriptedExchanges& x) { x.filesetOk = false; }, true, with(toLog, {{2, 2}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CRegSettings::SetServerFile(c.filesetUrl ? u"http://files.example/fs" : u"");
    auto fake = std::make_shared<ScriptedExchanges>();
    c.script(*fake);
    Serve(fake);
    EXPECT_EQ(GuiPass([](int code) { return code == 2 || code == 112; }), c.want);
    mgr->StopThreads();
    server->Stop();
  }
}

// TovService answers that a scan runs: the GUI requester hears 81 and nothing runs.
TEST_F(GuiUpdateTest, AScanInTovServiceRefusesTheGuiPassWith81) {
  updtest::OptionPipeStandIn options;
  options.reply = 0;  // a scan runs
  ASSERT_TRUE(options.Serve());
  auto client = std::make_shared<CUsPolicyPipeClient>();
  ASSERT_TRUE(client->OpenPolicyPipe());
  ASSERT_TRUE(updtest::Eventually([&] { return client->IsConnected(); }));
  auto fake = std::make_shared<ScriptedExchanges>();
  Serve(fake);
  mgr->SetPolicyClient(client);
  client->SetUpdateMgr(mgr);
  EXPECT_EQ(GuiPass([](int code) { return code == 81; }), (std::vector<std::pair<int, int>>{{81, 0}}));
  client->SetUpdateMgr({});
  client->ClosePolicyPipe();
  options.Stop();
}

// Message 0x60 while the pass waits in system information: the pass ends at its next
// cancel point, without an end status.
TEST_F(GuiUpdateTest, ACancelRequestEndsTheRunningPass) {
  auto fake = std::make_shared<GatedExchanges>();
  Serve(fake);
  CRegSettings::SetServerFile(u"http://files.example/fs");
  PipeClientConfig c;
  c.strPipeName = kUpdateServicePipeName;
  Gui gui;
  ASSERT_TRUE(gui.Connect(c));
  gui.Request();
  {
    std::unique_lock<std::mutex> g(fake->lock);
    ASSERT_TRUE(fake->cv.wait_for(g, std::chrono::seconds(60), [&] { return fake->entered; }));
  }
  uint8_t sub[4];
  wire::StoreI32(sub, kUpdateRequestCancel);
  const auto cancel = MakePipeMessage(DEF_PMID_UPDATE_REQUEST, sub, sizeof sub);
  gui.Send(cancel.data());
  ASSERT_TRUE(updtest::Eventually([&] { return mgr->Fileset().IsCancelled(); }));
  {
    std::lock_guard<std::mutex> g(fake->lock);
    fake->released = true;
    fake->cv.notify_all();
  }
  ASSERT_TRUE(updtest::Eventually([&] { return !mgr->IsRunning(); }));
  // The pass's last status is read by the client's own thread, maybe after the pass ended.
  gui.WaitUntil([&] { return !gui.statuses.empty() && gui.statuses.back().first == 17; });
  EXPECT_EQ(gui.Statuses(), (std::vector<std::pair<int, int>>{{1, 0}, {17, 0}}));
  EXPECT_EQ(Log().find("** Update End"), std::string::npos);
  gui.Disconnect();
}

// A stop reaches the pass in its exchange: the threads end well within the join
// bound and nothing is left detached.
TEST_F(GuiUpdateTest, AStopEndsAPassWaitingInAnExchange) {
  auto fake = std::make_shared<StopAwareExchanges>();
  Serve(fake);
  mgr->RequestAgentUpdate(true, false, true);
  ASSERT_TRUE(updtest::Eventually([&] { return fake->entered.load(); }));
  mgr->StopThreads();
  EXPECT_FALSE(mgr->IsRunning());
  EXPECT_EQ(Log().find("did not end"), std::string::npos);
  // Once stopping, no request starts a thread.
  mgr->RequestAgentUpdate(true, false, true);
  PipeClientConfig c;
  c.strPipeName = kUpdateServicePipeName;
  Gui gui;
  ASSERT_TRUE(gui.Connect(c));
  gui.Request();
  mgr->StopThreads();
  EXPECT_FALSE(mgr->IsRunning());
  gui.Disconnect();
}

TEST_F(GuiUpdateTest, RequesterHearsProgressAndHeartbeatsAndASecondOneHearsBusy) {
  auto fake = std::make_shared<GatedExchanges>();
  auto mgr = std::make_shared<CUpdateMgr>(fake);
  auto server = std::make_shared<CUpdaterServer>();
  server->SetUpdateMgr(mgr);
  mgr->SetServers(server, nullptr);
  ASSERT_TRUE(server->Initialize());

  PipeClientConfig c;
  c.strPipeName = kUpdateServicePipeName;
  Gui first, second;
  ASSERT_TRUE(first.Connect(c));
  ASSERT_TRUE(second.Connect(c));
  first.Request();
  {
    std::unique_lock<std::mutex> g(fake->lock);
    ASSERT_TRUE(fake->cv.wait_for(g, std::chrono::seconds(60), [&] { return fake->entered; }));
  }
  second.Request();
  ASSERT_TRUE(second.WaitUntil([&] { return !second.statuses.empty(); }));
  EXPECT_EQ(second.statuses, (std::vector<std::pair<int, int>>{{80, 0}}));
  ASSERT_TRUE(first.WaitUntil([&] { return first.heartbeats > 0; }));
  {
    std::lock_guard<std::mutex> g(fake->lock);
    fake->released = true;
    fake->cv.notify_all();
  }
  // System information failed and no fileset URL exists: the pass ends with 2.
  ASSERT_TRUE(first.WaitUntil([&] { return !first.statuses.empty() && first.statuses.back().first == 2; }));
  EXPECT_EQ(first.statuses, (std::vector<std::pair<int, int>>{{1, 0}, {17, 0}, {2, 2}}));

  // Once it is over, the second requester's update runs and answers to it alone.
  second.statuses.clear();
  first.statuses.clear();
  // The final status goes out just before the pass lets go of its lock.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !mgr->IsRunning(); }));
  second.Request();
  ASSERT_TRUE(second.WaitUntil([&] { return !second.statuses.empty() && second.statuses.back().first == 2; }));
  EXPECT_EQ(second.statuses.front(), std::make_pair(1, 0));
  EXPECT_TRUE(first.statuses.empty());

  first.Disconnect();
  second.Disconnect();
  mgr->StopThreads();
  server->Stop();
}

// Passes asked for by other accounts' writers: one a minute on the process clock, so
// a flood of their requests is not a flood of passes.
TEST_F(GuiUpdateTest, OtherAccountsStartAtMostOnePassAMinute) {
  auto clock = std::make_shared<clk::FakeClock>(1797498000);
  clk::Set(clock);
  auto m = std::make_shared<CUpdateMgr>(std::make_shared<ScriptedExchanges>());
  const struct {
    uint64_t advanceMs;
    bool taken;
  } steps[] = {{0, true}, {0, false}, {CUpdateMgr::kUntrustedPassEveryMs - 1, false}, {1, true}, {1000, false}};
  for (const auto& s : steps) {
    clock->Advance(s.advanceMs);
    EXPECT_EQ(m->TakeUntrustedPass(), s.taken);
  }
  clk::Set(nullptr);
}

}  // namespace
