// The real-time manager's own checks: the slow-scan warning on the process clock,
// the daily log's size limit, and the restart request to the agent.
#include "AgentClient.h"
#include "RtFixture.h"
#include "common/DateUtil.h"
#include "platform/clock/Clock.h"
#include "platform/machine/Machine.h"

namespace {

using rttest::RtFixture;
namespace fs = std::filesystem;

// A scanner that takes as long as it is told, on the process clock.
class SlowScanner final : public CVtScanner {
 public:
  explicit SlowScanner(uint32_t ms) : m_ms(ms) {}
  void SetOptions(const VtScanOption*) override {}
  void GetOptions(VtScanOption*) override {}
  // Sleeps on the same process clock the manager measures with, so the scan's duration is exactly
  // m_ms under a fake clock; 0 is the clean verdict the test expects back.
  int Scan(VtFileHandle, const CString&, CString*) override {
    clk::SleepMs(m_ms);
    return 0;
  }
  int ScanFile(const CString&, int) override { return 0; }
  int ScanFileBuffer(const CString&, int) override { return 0; }
  int ScanRegistry(uintptr_t, const CString&, const CString&, uint8_t, int) override { return 0; }
  void ScanHostsFile(const CString&) override {}
  void ScanCookies() override {}
  void Reserved1() override {}
  int SystemScan() override { return 0; }
  void Abort() override {}
  void EndScan() override {}
  void Reserved2() override {}
  void SetCallback(VtScanCallback, void*) override {}

 private:
  uint32_t m_ms;
};

class RtManagerTest : public RtFixture {
 protected:
  void TearDown() override {
    clk::Set(nullptr);
    RtFixture::TearDown();
  }
};

// The bound is exclusive: a scan of 19000 ms gives no warning, one of 19001 ms does.
TEST_F(RtManagerTest, ScanSlowerThanNineteenSecondsIsReported) {
  // A real sleep overruns by an unpredictable amount, which would push the 19000 ms case over the
  // bound and spoil the exact tm values matched below.
  clk::Set(std::make_shared<clk::FakeClock>(1800000000));
  Put("Data/slow.bin", "x");
  struct Case {
    uint32_t ms;
    bool warned;
  } cases[] = {{19000, false}, {19001, true}};
  for (const Case& c : cases) {
    SlowScanner scanner(c.ms);
    RtScanRequest req;
    req.openByPath = 1;
    req.path = u"C:\\Data\\slow.bin";
    req.processId = 55;
    EXPECT_EQ(mgr_->RtScanFile(req, &scanner), 0);
    // The log keeps the lines of earlier cases, so each case looks for its own duration: 19001 ms
    // is printed as 19.001000 seconds.
    const std::string want = c.ms == 19000 ? "(tm=19.000000)" : "(tm=19.001000)";
    bool warned = false;
    for (const auto& l : LogLines())
      warned |= l.rfind("  TimeOut(warning!!) : 0055, ", 0) == 0 && l.find(want) != std::string::npos;
    EXPECT_EQ(warned, c.warned) << c.ms;
  }
  EXPECT_TRUE(Logged("    Process Path =  "));  // the process has ended: no path
}

TEST_F(RtManagerTest, DailyLogOfTwoMegabytesIsOverTheLimit) {
  // 2 * 1024 * 1024 = 2097152 bytes already counts as over; one byte less is still under.
  struct Case {
    uintmax_t size;
    bool under;
    const char* line;
  } cases[] = {{2097152, false, "TovService.dat 2MB Limit Over"}, {2097151, true, "TovService.dat 2MB Limit Under"}};
  const std::string name = "Prog/ApLog/" + text::ToUtf8(DateUtil::FormatNow(u"%Y-%m-%d")) + "_TovService.dat";
  for (const Case& c : cases) {
    // resize_file needs an existing file, so an empty one is put there first and then stretched to
    // the size.
    Put(name, "");
    fs::resize_file(HostC(name), c.size);
    EXPECT_EQ(mgr_->CheckLogSize(), c.under) << c.size;
  }
  // The manager logs a change of state only; it stores what it computed itself.
  ASSERT_TRUE(CRegSettings::SetDword(u"DebugMode", 1));
  EXPECT_TRUE(mgr_->CheckLogSize());
}

TEST_F(RtManagerTest, RestartRequestGoesToTheLoggedInAgent) {
  ASSERT_TRUE(machine::SetSetting("console.user", "alice"));
  ASSERT_TRUE(mgr_->Initialize());
  tovagent::AgentClient agent;
  ASSERT_TRUE(agent.Open());
  ASSERT_TRUE(agent.Login(u"alice"));
  // The request goes to the logged-in agent, so the login must have been accepted before it is
  // sent.
  ASSERT_TRUE(agent.WaitLoggedIn(60000));
  mgr_->SendRestartRequest();
  // The request arrives over the agent's connection some time after the call returns, hence the
  // bounded polling.
  ASSERT_TRUE(WaitFor([&] { return agent.RestartRequests() == 1; }));
  agent.Disconnect();
}

}  // namespace

namespace {

// Makes the scanner registration callable from the test; Watch does nothing because the settings
// are applied by direct calls.
class ScannerWatcher : public COnAccessBase {
 public:
  ScannerWatcher() : COnAccessBase(2) {}
  void Watch() override {}
  using COnAccessBase::AddScanner;
  using COnAccessBase::RemoveScanner;
};

TEST_F(RtManagerTest, SizeLimitAndLevelReachEveryScannerWithoutWrapping) {
  ScannerWatcher w;
  const VtScannerRef heldA = CreateVtScannerRef(CurrentVtEngine());
  const VtScannerRef heldB = CreateVtScannerRef(CurrentVtEngine());
  CVtScanner* a = heldA.get();
  CVtScanner* b = heldB.get();
  w.AddScanner(a);
  w.AddScanner(b);
  WatcherSetting s;
  s.type = 4;
  s.number = 4096;  // 4 GiB: 32 bits would make it no limit at all
  w.ChangeSetting(&s);
  // The same struct is reused: type 4 carried the size limit, type 5 carries the level, and the
  // second change must leave the first in place.
  s.type = 5;
  s.number = 3;
  w.ChangeSetting(&s);
  for (CVtScanner* sc : {a, b}) {
    VtScanOption o;
    sc->GetOptions(&o);
    // The setting counts MiB: 4096 << 20 = 4294967296, which is 2^32 and would wrap to 0 in 32
    // bits.
    EXPECT_EQ(o.maxFileSize, 4096ull << 20);
    EXPECT_EQ(o.level, 3);
  }
  // The references are declared after w and so are destroyed before it; removing the scanners
  // first keeps w from holding pointers to released ones.
  w.RemoveScanner(a);
  w.RemoveScanner(b);
}

}  // namespace
