// The policy pipe client against a stand-in for TovService's option-change pipe:
// the exclusion on connect, and the scan query that holds back a periodic pass.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "OptionPipeStandIn.h"
#include "UpdateHostFixture.h"
#include "host/UpdateMgr.h"
#include "host/UsPolicyPipeClient.h"
#include "platform/clock/Clock.h"
#include "server/PolicyUpdate.h"

namespace {

using updtest::Eventually;
using updtest::OptionPipeStandIn;

struct CountingExchanges : IUpdateExchanges {
  std::atomic<int> passes{0};
  bool IsNetworkAlive() override { return true; }
  void UpdateUserKey(UserKeyInfo&) override {}
  bool SendSysInfo(const SysInfoRequestSettings&, int& e) override {
    ++passes;
    return e = 1, false;
  }
  bool FetchPolicy(const ClientRequestSettings&, CPolicyUpdate&) override { return false; }
  bool WritePolicy(CPolicyUpdate&) override { return true; }
  int UploadLogs(const LogUploadSettings&, int&) override { return 0; }
  bool UpdateFileset(CFilesetUpdate&, const EndpointSettings&) override { return true; }
  bool SendDbInfo(const ClientRequestSettings&) override { return true; }
  bool SendUninstallInfo(const ClientRequestSettings&) override { return true; }
};

class PolicyPipeClientTest : public updtest::UpdateHostFixture {};

TEST_F(PolicyPipeClientTest, ScanReplyDecidesWhetherAPeriodicPassRuns) {
  OptionPipeStandIn server;
  ASSERT_TRUE(server.Serve());
  auto client = std::make_shared<CUsPolicyPipeClient>();
  ASSERT_TRUE(client->OpenPolicyPipe());
  ASSERT_TRUE(Eventually([&] { return client->IsConnected(); }));
  // Every connect registers this process for exclusion.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(server.lock);
    return !server.options.empty();
  }));
  {
    std::lock_guard<std::mutex> g(server.lock);
    EXPECT_EQ(server.options[0], std::make_pair(8, static_cast<uint32_t>(::getpid())));
  }

  auto fake = std::make_shared<CountingExchanges>();
  auto mgr = std::make_shared<CUpdateMgr>(fake);
  mgr->SetPolicyClient(client);
  client->SetUpdateMgr(mgr);

  struct Case {
    int reply;  // -1: no answer
    bool runs;
  };
  // A scan running holds the pass back; no scan, or no answer in time, lets it run.
  // The answers come at once; the 3-second wait for a missing one passes on the
  // simulated clock.
  const Case cases[] = {{0, false}, {1, true}, {0, false}, {-1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    server.reply = c.reply;
    if (c.reply < 0) clk::Set(std::make_shared<clk::FakeClock>(1700000000));
    fake->passes = 0;
    mgr->RunUpdate(false, false);
    EXPECT_EQ(fake->passes > 0, c.runs);
  }
  clk::Set(nullptr);

  // Closing ends the exclusion.
  client->ClosePolicyPipe();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(server.lock);
    return server.options.back().first == 9;
  }));
  client->SetUpdateMgr({});
  server.Stop();
}

}  // namespace
