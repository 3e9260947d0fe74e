#include <gtest/gtest.h>

#include "HostFixture.h"
#include "common/RegSettings.h"
#include "common/SigDirLock.h"
#include "host/MainInitialize.h"
#include "host/TovServiceMain.h"
#include "platform/clock/Clock.h"
#include "platform/machine/Machine.h"

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include "host/ServiceGlobals.h"
#include "host/VtEngineRef.h"
#include "host/ServiceTimerProcess.h"
#include "ondemand/OndemandScanServer.h"
#include "ondemand/ScheduleScanServer.h"
#include "realtime/FwMgr.h"
#include "realtime/OnAccessMgr.h"
#include "realtime/OptionChangeMgr.h"
#include "support/ScopedClock.h"
#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;

class MainInitializeTest : public hosttest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    InstallEngineAndConfig();
  }
  // A failed start-up leaves its managers for the process's end; the test ends them.
  void TearDown() override {
    clk::Set(nullptr);  // the stop counts its bounds on the real clock
    if (initialized_) {
      MainUninitialize();
    } else {
      TearDownManagers();
    }
    HostFixture::TearDown();
  }
  void TearDownManagers() {
    g_pOnAccessMgr.Take();
    g_pOptionChangeMgr.Take();
    g_pOndemandScanServer.Take();
    g_pScheduleScanServer.Take();
    g_pServiceTimerProcess.Take();
    g_pFwMgr.Take();
    g_pVtEngine.Take();
  }
  bool Init() { return initialized_ = MainInitialize(); }
  bool initialized_ = false;
};

TEST_F(MainInitializeTest, MissingConfigurationEndsTheStartUpBeforeAnyLibraryLoads) {
  fs::remove(HostC("Prog/TovConfig.dat"));
  EXPECT_FALSE(Init());
  EXPECT_TRUE(Logged("Error!! : Read TovConfig.dat NG NG "));
  EXPECT_FALSE(Logged("** Load TovScan.dll OK "));
  EXPECT_EQ(CurrentVtEngine(), nullptr);
}

TEST_F(MainInitializeTest, MissingEngineLibraryEndsTheStartUp) {
  fs::remove(HostC("Prog/TovScan.dll"));
  EXPECT_FALSE(Init());
  EXPECT_TRUE(Logged("Error!! : TovScan.dll Load NG "));
}

TEST_F(MainInitializeTest, InactiveSlotIsDeletedAfterAGoodStartUnlessItIsBeingFilled) {
  Put("Prog/BD/Sig1/partial.bin", "being written");
  {
    SigDirLock writer;  // the update service fills the inactive slot right now
    ASSERT_TRUE(writer.TryAcquire(u"C:\\Prog\\BD\\Sig1"));
    ASSERT_TRUE(Init());
    EXPECT_TRUE(fs::exists(HostC("Prog/BD/Sig1/partial.bin")));
    EXPECT_TRUE(Logged("BD Dir in use, kept = C:\\Prog\\BD\\Sig1 "));
    MainUninitialize();
    initialized_ = false;
  }
  ASSERT_TRUE(Init());
  EXPECT_FALSE(fs::exists(HostC("Prog/BD/Sig1")));
  EXPECT_TRUE(Logged("Delete BD Dir = C:\\Prog\\BD\\Sig1 "));
  EXPECT_EQ(CRegSettings::GetBdDirNo(), 0u);
  EXPECT_TRUE(fs::exists(HostC("Prog/BD/Sig0/TovScan.sig")));
}

TEST_F(MainInitializeTest, FailedStartWaitsThenStartsThePatcherExceptInSafeMode) {
  fs::copy_file(TOV_BINARY_DIR "/tools/TovPatch/TovPatch.exe", HostC("Prog/TovPatch.exe"));
  fs::remove(HostC("Prog/TovConfig.dat"));
  for (const bool safeMode : {true, false}) {
    ASSERT_TRUE(machine::SetSetting("os.cleanboot", safeMode ? "1" : "0"));
    g_nInitResult = 0;
    {
      // The pause before the retry comes from the injectable clock: no real wait.
      testsupport::ScopedClock fake(std::make_shared<clk::FakeClock>(1700000000));
      MainInitializeThread(nullptr);
    }
    EXPECT_EQ(g_nInitResult, -1);
    EXPECT_TRUE(Logged("Error!! : Main Initialize NG "));
    EXPECT_EQ(Logged("!!! Tov Service Retry After 5 Second !!!"), !safeMode);
    std::string calls;
    if (!safeMode) {
      testsupport::WaitUntil([&] {
        std::ifstream in(HostC("Prog/TovPatch.calls"));
        std::getline(in, calls);
        return !calls.empty();
      });
    }
    EXPECT_EQ(calls, safeMode ? "" : "/svc_start");
    EXPECT_EQ(fs::exists(HostC("Prog/TovPatch.calls")), !safeMode);
    TearDownManagers();
  }
}

// Runs the service loop's watch on a thread of its own; true when it ended within
// the bound. A watch that missed its stop is ended here, so the test fails instead
// of hanging.
bool WatchEnds(const std::function<void()>& whileWatching) {
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::thread watch([&] {
    RunRealTimeWatch();
    ended.set_value();
  });
  whileWatching();
  const bool ok = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) TerminateRealTimeWatch();
  watch.join();
  return ok;
}

TEST_F(MainInitializeTest, StopBeforeTheWatchStartsIsNotLost) {
  ASSERT_TRUE(Init());
  // The control handler's request arrives before the service loop runs the watch.
  TerminateRealTimeWatch();
  EXPECT_TRUE(WatchEnds([] {}));
}

TEST_F(MainInitializeTest, StopWhileTheWatchStartsEndsIt) {
  ASSERT_TRUE(Init());
  EXPECT_TRUE(WatchEnds([&] {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Logged("** COnAccessMgr::Run() start "); }));
    TerminateRealTimeWatch();
  }));
}

TEST_F(MainInitializeTest, StopDuringStartUpMeetsTheManagerWholeOrNotAtAll) {
  // The control handler may run on its own thread while the start-up creates the
  // real-time manager; it reads the manager under the same lock.
  std::atomic<bool> starting{true};
  std::thread handler([&] {
    while (starting) {
      TerminateRealTimeWatch();
      std::this_thread::yield();
    }
  });
  const bool ok = Init();
  starting = false;
  handler.join();
  ASSERT_TRUE(ok);
  TerminateRealTimeWatch();  // the last of the handler's requests
  EXPECT_TRUE(WatchEnds([] {}));
}

}  // namespace
