// A GUI update over the update-service pipe: progress and heartbeats to its
// requester, and "busy" (80) to a second requester while it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "UiPipeClient.h"
#include "UpdateHostFixture.h"
#include "common/PipeClient.h"
#include "common/WireBytes.h"
#include "host/UpdateMgr.h"
#include "host/UpdatePipeServers.h"
#include "platform/machine/Machine.h"
#include "server/PolicyUpdate.h"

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
  void WritePolicy(CPolicyUpdate&) override {}
  int UploadLogs(const LogUploadSettings&, int&) override { return 0; }
  bool UpdateFileset(CFilesetUpdate&, const EndpointSettings&) override { return true; }
  bool SendDbInfo(const ClientRequestSettings&) override { return true; }
  bool SendUninstallInfo(const ClientRequestSettings&) override { return true; }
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

class GuiUpdateTest : public updtest::UpdateHostFixture {};

TEST_F(GuiUpdateTest, RequesterHearsProgressAndHeartbeatsAndASecondOneHearsBusy) {
  ASSERT_TRUE(machine::SetSetting("tovupdateservice.tick_ms", "10"));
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
  for (int i = 0; i < 5000 && mgr->IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_FALSE(mgr->IsRunning());
  second.Request();
  ASSERT_TRUE(second.WaitUntil([&] { return !second.statuses.empty() && second.statuses.back().first == 2; }));
  EXPECT_EQ(second.statuses.front(), std::make_pair(1, 0));
  EXPECT_TRUE(first.statuses.empty());

  first.Disconnect();
  second.Disconnect();
  mgr->StopThreads();
  server->Stop();
}

}  // namespace
