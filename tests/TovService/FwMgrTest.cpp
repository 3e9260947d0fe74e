/*
 * Checks the firewall manager from the policy settings through counted connections to the report,
 * the block and the notice to the agent. A simulated driver supplies connection records and notes
 * each control it receives, a fake clock moves time, and TestFwMgr collects reports in place of
 * sending them. Most tests write a policy, call ApplyPolicy, feed records and call CheckLimit by
 * hand, so no thread decides the timing. Two further fixtures run on the real clock: one for the
 * manager's own threads and their stop, the other for installing the driver as a service.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "FwFltSim.h"
#include "HostFixture.h"
#include "common/LogFile.h"
#include "common/PipeClient.h"
#include "common/RegSettings.h"
#include "common/Registry.h"
#include "platform/clock/Clock.h"
#include "platform/machine/Machine.h"
#include "platform/service/Service.h"
#include "realtime/FwConnectionRecord.h"
#include "realtime/FwMgr.h"
#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1773144000;  // 2026-03-10 12:00:00 UTC
const CString kRdpHost = u"C:\\Windows\\System32\\svchost.exe";

// Reports go to a list instead of the server.
class TestFwMgr : public CFwMgr {
 public:
  // The thread tests append reports from the manager's thread while the test reads them, so
  // Reports() hands out a copy made under the lock.
  std::mutex m;
  std::vector<FwReportInfo> reports;
  bool accept = true;
  std::vector<FwReportInfo> Reports() {
    std::lock_guard<std::mutex> g(m);
    return reports;
  }

 protected:
  // The report is noted before the answer is given, so a test with accept = false still sees that
  // an attempt was made.
  bool SendReport(const FwReportInfo& info) override {
    std::lock_guard<std::mutex> g(m);
    reports.push_back(info);
    return accept;
  }
};

// Receives the firewall result notices.
class NoticeClient : public CPipeClient {
 public:
  // Called for incoming messages while the test thread polls Got(), hence the lock. Only the
  // message's number and size are kept.
  int OnReceive(const PipeMessage& msg) override {
    std::lock_guard<std::mutex> g(m);
    got.emplace_back(msg.Id(), msg.Size());
    return 0;
  }
  std::vector<std::pair<int, uint32_t>> Got() {
    std::lock_guard<std::mutex> g(m);
    return got;
  }
  std::mutex m;
  std::vector<std::pair<int, uint32_t>> got;
};

// A stand-in gateway on a loopback address of its own.
class Gateway {
 public:
  // Both low bytes of the pid go into the address: pid 4660 (0x1234) gives 127.77.18.53. The final
  // "| 1" keeps the last part from being 0. If the bind fails, Bound() reports it and the tests
  // skip themselves.
  explicit Gateway(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // An address of the 127/8 block picked from the pid keeps parallel runs apart.
    ip_ = "127.77." + std::to_string((::getpid() >> 8) & 0xFF) + "." + std::to_string((::getpid() & 0xFF) | 1);
    ::inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Gateway() { ::close(fd_); }
  // Loopback delivery is done when sendto returns: waiting only bounds a slow machine.
  std::string Receive(int waitMs = 60000) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and an error both give an empty string, so an expected "" means that no datagram
    // was there within waitMs.
    if (::poll(&p, 1, waitMs) <= 0) return "";
    char buf[64];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  const std::string& Ip() const { return ip_; }
  bool Bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string ip_;
};

class FwMgrTest : public hosttest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // The fake clock is put in before any manager exists, so the ticks the manager compares all
    // come from the same clock.
    clock_ = std::make_shared<clk::FakeClock>(kNow);
    clk::Set(clock_);
    CRegSettings::CreateInstance();
    ASSERT_TRUE(sim_.Start());
  }
  void TearDown() override {
    // The simulator stops first, then the real clock comes back, and only then does the base class
    // take its environment down.
    sim_.Stop();
    clk::Set(nullptr);
    HostFixture::TearDown();
  }
  // Only writes the settings. Nothing reaches the manager or the driver until ApplyPolicy is
  // called.
  void Policy(DWORD scanLevel, DWORD block = 0, DWORD method = 0, DWORD sendMail = 0) {
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigFwScanLevel", scanLevel));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigFwBlock", block));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigFwBlockMethod", method));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigFwSendMail", sendMail));
  }
  // Scripts n connections and lets the manager read them.
  void Connections(TestFwMgr& fw, int n, int32_t port, const CString& path = kRdpHost) {
    // All records are queued before the first read, and each read takes one. A failed assertion
    // here ends this helper only, not the calling test.
    for (int i = 0; i < n; ++i) sim_.Queue(fwsim::MakeRecord(port, path, u"192.0.2.7"));
    for (int i = 0; i < n; ++i) ASSERT_TRUE(fw.ReadConnectionRecord());
  }
  std::vector<uint32_t> Codes() {
    std::vector<uint32_t> codes;
    for (const auto& c : sim_.Controls()) codes.push_back(c.code);
    return codes;
  }
  std::shared_ptr<clk::FakeClock> clock_;
  fwsim::FwFltSim sim_;
};

TEST_F(FwMgrTest, ScanLevelGivesTheLimitAndStartsOrStopsTheMonitor) {
  const struct {
    DWORD level;
    int limit;
    bool monitoring;
    int state;
  } steps[] = {
      {2, 60, true, CFwMgr::kStateMonitoring},  {1, 240, true, CFwMgr::kStateMonitoring},
      {3, 15, true, CFwMgr::kStateMonitoring},  {0, -1, false, CFwMgr::kStateStopped},
      {7, 0, true, CFwMgr::kStateMonitoring},
  };
  // One manager goes through all the steps, since whether a control is sent depends on the state
  // the previous step left. An unknown level such as 7 gives limit 0 and still monitors.
  TestFwMgr fw;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.level);
    Policy(s.level);
    fw.ApplyPolicy();
    EXPECT_EQ(fw.GetLimit(), s.limit);
    EXPECT_EQ(sim_.Monitoring(), s.monitoring);
    EXPECT_EQ(fw.GetState(), s.state);
  }
  // The monitor is started only when it is not running: 2 starts, 1 and 3 do not.
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{fwdrv::IOCTL_START_MONITOR, fwdrv::IOCTL_STOP_MONITOR,
                                            fwdrv::IOCTL_START_MONITOR}));
}

TEST_F(FwMgrTest, ConnectionsWithinAMinuteAgainstTheLimit) {
  const struct {
    const char* what;
    int early;        // connections, then a pause
    int64_t pauseMs;  // before the later ones
    int late;
    bool report;
  } cases[] = {
      {"sixty at once", 60, 0, 0, true},
      {"fifty-nine", 59, 0, 0, false},
      {"sixty within the minute", 30, 59000, 30, true},
      {"half of them too old", 30, 61000, 30, false},
  };
  // Level 2 allows up to 59 connections a minute. After 59 s the first 30 still count and 30 + 30
  // reaches 60; after 61 s they have aged out and only the later 30 remain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestFwMgr fw;
    Policy(2);
    fw.ApplyPolicy();
    Connections(fw, c.early, 3389);
    clock_->Advance(static_cast<uint64_t>(c.pauseMs));
    Connections(fw, c.late, 3389);
    fw.CheckLimit();
    const auto reports = fw.Reports();
    ASSERT_EQ(reports.size(), c.report ? 1u : 0u);
    if (c.report) {
      EXPECT_EQ(reports[0].port, 3389);
      EXPECT_EQ(reports[0].path, kRdpHost);
      // A report empties the list, so the same connections cannot set off a second one.
      EXPECT_EQ(fw.ConnectionCount(), 0u);  // counting starts anew
    }
  }
}

// A network peer's connections share one log budget per window of the service's
// clock; what is over it becomes one count line in the next window.
TEST_F(FwMgrTest, APeersConnectionsAreLoggedWithinItsBudget) {
  TestFwMgr fw;
  Policy(2);
  fw.ApplyPolicy();
  const auto count = [&](const std::string& part) {
    // Counts the log lines that contain the text, not how often it occurs within a line.
    int n = 0;
    for (const auto& l : LogLines()) n += l.find(part) != std::string::npos;
    return n;
  };
  // Twice the budget arrives in one window, so half of the lines are written and half are held
  // back.
  constexpr int kFlood = 2 * static_cast<int>(LogBudget::kSourceLines);
  Connections(fw, kFlood, 3389);
  EXPECT_EQ(count("FW: conect(driver) :192.0.2.7"), static_cast<int>(LogBudget::kSourceLines));
  // Another peer has a budget of its own.
  sim_.Queue(fwsim::MakeRecord(3389, kRdpHost, u"192.0.2.8"));
  ASSERT_TRUE(fw.ReadConnectionRecord());
  EXPECT_EQ(count("FW: conect(driver) :192.0.2.8"), 1);
  // The held-back lines are not mentioned while their window is still running; the summary waits
  // for the peer's next connection after it.
  EXPECT_EQ(count("left out"), 0);
  clock_->Advance(LogBudget::kSourceWindowMs);
  Connections(fw, 1, 3389);
  EXPECT_EQ(count("Error!! : " + std::to_string(kFlood - LogBudget::kSourceLines) +
                  " log lines caused by the client were left out (remote=192.0.2.7) "),
            1);
  // The one extra line is the connection that opened the new window, logged under a fresh budget.
  EXPECT_EQ(count("FW: conect(driver) :192.0.2.7"), static_cast<int>(LogBudget::kSourceLines) + 1);
}

TEST_F(FwMgrTest, OnlyRemoteAccessPortsCount) {
  TestFwMgr fw;
  Policy(3);
  fw.ApplyPolicy();
  // The port is compared as the full signed number. 65536 + 3389 has the low 16 bits of 3389 and
  // would be counted if the value were cut to a port's width first.
  for (int32_t port : {80, 443, 0, -3389, 65536 + 3389, 3390, 20}) Connections(fw, 1, port);
  EXPECT_EQ(fw.ConnectionCount(), 0u);
  for (int32_t port : {21, 22, 23, 3389}) Connections(fw, 1, port);
  EXPECT_EQ(fw.ConnectionCount(), 4u);
}

TEST_F(FwMgrTest, TiesGoToWhatAppearedLast) {
  TestFwMgr fw;
  Policy(3);
  fw.ApplyPolicy();
  Connections(fw, 3, 22, u"C:\\ssh\\sshd.exe");
  Connections(fw, 2, 3389, u"C:\\a.exe");
  Connections(fw, 1, 3389, u"C:\\B.exe");
  Connections(fw, 1, 3389, u"c:\\b.EXE");  // the same program, another case
  // Port 22 and 3389 both 3; within 3389, a.exe and b.exe both 2.
  FwReportInfo info;
  // Paths are counted without regard to case, so the two spellings of b.exe add up to 2 and draw
  // level with a.exe. The one that appeared later wins, under the spelling seen first.
  ASSERT_TRUE(fw.FindTopPortPath(info));
  EXPECT_EQ(info.port, 3389);
  EXPECT_EQ(info.path, u"C:\\B.exe");
  TestFwMgr none;
  // With no connection kept there is no port to choose; the call returns false and logs the index
  // -1.
  EXPECT_FALSE(none.FindTopPortPath(info));
  EXPECT_TRUE(Logged("Error : FW: port index NG. nMaxIdx=-1 "));
}

TEST_F(FwMgrTest, MonitorOffReportsNothing) {
  TestFwMgr fw;
  Policy(2);
  fw.ApplyPolicy();
  Connections(fw, 70, 3389);
  // The 70 connections already read are over the limit of 60, so it is the switched-off monitor
  // alone that keeps CheckLimit quiet.
  Policy(0, 0, 3);
  fw.ApplyPolicy();
  fw.CheckLimit();
  EXPECT_TRUE(fw.Reports().empty());
  EXPECT_FALSE(sim_.Blocked());
}

TEST_F(FwMgrTest, LimitZeroReportsOnlyWhenThereIsAConnection) {
  TestFwMgr fw;
  Policy(9, 0, 1);  // an unknown level: limit 0; blocking asked for
  fw.ApplyPolicy();
  // Zero connections against a limit of zero would already count as reached, so an empty list
  // needs its own check to prevent a report and a block about nothing.
  fw.CheckLimit();
  EXPECT_TRUE(fw.Reports().empty());
  EXPECT_FALSE(sim_.Blocked());
  Connections(fw, 1, 21, u"C:\\ftp.exe");
  fw.CheckLimit();
  ASSERT_EQ(fw.Reports().size(), 1u);
  EXPECT_TRUE(sim_.Blocked());
}

TEST_F(FwMgrTest, ReportBlocksSendsToTheGatewaysAndTellsTheAgent) {
  Gateway gw(60000);
  if (!gw.Bound()) GTEST_SKIP() << "port 60000 is taken on " << gw.Ip();
  // The same gateway is listed twice, so that the single datagram below proves duplicates are
  // dropped.
  ASSERT_TRUE(machine::SetSetting("net.gateways", gw.Ip() + "," + gw.Ip()));
  ASSERT_TRUE(CRegSettings::SetString(u"Server", u"127.0.0.1"));
  TestFwMgr fw;
  ASSERT_TRUE(fw.Initialize());
  NoticeClient agent;
  PipeClientConfig pc;
  pc.strPipeName = kFwResultPipeName;
  ASSERT_TRUE(agent.Connect(pc));
  // The notice goes to the agents the manager has taken in by the time of the block.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fw.GetConnectionCount() == 1; }));
  // The policy asks for no block of its own (the 0); the block seen below comes from the report.
  Policy(2, 0, 3, 0);
  fw.ApplyPolicy();
  Connections(fw, 60, 3389);
  fw.CheckLimit();
  ASSERT_EQ(fw.Reports().size(), 1u);
  EXPECT_EQ(gw.Receive(), "block");
  // A wait of 0 is enough here, because the first datagram has already been received and a second
  // would have been sent along with it.
  EXPECT_EQ(gw.Receive(0), "");  // one datagram per distinct gateway
  EXPECT_TRUE(sim_.Blocked());
  EXPECT_TRUE(fw.IsBlocked());
  // The report also writes the block into the setting, which the policy had stored as 0.
  EXPECT_EQ(CRegSettings::GetDword(u"ConfigFwBlock", 0), 1u);
  EXPECT_EQ(CRegSettings::GetString(u"ConfigFwResult"), u"RDP|" + kRdpHost);
  // The block carries the server's address in its first field, the (empty) proxy's in the second.
  const auto controls = sim_.Controls();
  const auto block = std::find_if(controls.begin(), controls.end(),
                                  [](const auto& c) { return c.code == fwdrv::IOCTL_BLOCK_NETWORK; });
  // Has to stop the test, because the next lines dereference the iterator.
  ASSERT_NE(block, controls.end());
  // The input is two fields of 100 bytes, each holding a zero-terminated address: the server's at
  // 0, the proxy's at 100.
  ASSERT_EQ(block->input.size(), 200u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block->input.data())), "127.0.0.1");
  EXPECT_EQ(block->input[100], 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !agent.Got().empty(); }));
  // The whole list is compared, so a second notice would fail as well as a missing one: one
  // message with number 1 and 8 bytes.
  EXPECT_EQ(agent.Got(), (std::vector<std::pair<int, uint32_t>>{{1, 8}}));

  // A later policy without the block restores the network.
  Policy(2, 0, 3, 0);
  fw.ApplyPolicy();
  EXPECT_FALSE(sim_.Blocked());
  EXPECT_FALSE(fw.IsBlocked());
  EXPECT_EQ(Codes().back(), fwdrv::IOCTL_RESTORE_NETWORK);
  agent.Disconnect();
  fw.Uninitialize();
}

TEST_F(FwMgrTest, BlockSparesTheServerAndTheProxy) {
  ASSERT_TRUE(CRegSettings::SetString(u"Server", u"127.0.0.1"));
  ASSERT_TRUE(CRegSettings::SetDword(u"ProxyMode", 1));
  ASSERT_TRUE(CRegSettings::SetString(u"ProxyAddress", u"127.0.0.9"));
  ASSERT_TRUE(CRegSettings::SetDword(u"ProxyPort", 8080));
  const struct {
    DWORD productType;
    const char* server;
    const char* proxy;
  } cases[] = {{0, "127.0.0.1", "127.0.0.9"}, {1, "127.0.0.1", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.productType);
    ASSERT_TRUE(CRegSettings::SetDword(u"ProductType", c.productType));
    TestFwMgr fw;
    ASSERT_TRUE(fw.BlockNetwork());
    const auto controls = sim_.Controls();
    ASSERT_FALSE(controls.empty());
    // The block is the newest control, so it stands last in the list, which keeps growing over the
    // cases.
    const auto& in = controls.back().input;
    ASSERT_EQ(in.size(), 200u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.data())), c.server);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.data() + 100)), c.proxy);
    EXPECT_TRUE(Logged(std::string("FW: Proxy          : ") + c.proxy + " "));
  }
  EXPECT_TRUE(Logged("FW: Vantrel : 127.0.0.1 "));
  // A server that does not resolve leaves its field empty; the block still goes out.
  ASSERT_TRUE(CRegSettings::SetString(u"Server", u""));
  TestFwMgr fw;
  ASSERT_TRUE(fw.BlockNetwork());
  // A zero in the first byte is an empty string, so the field names no address.
  EXPECT_EQ(sim_.Controls().back().input[0], 0);
}

TEST_F(FwMgrTest, FirstPacketGoesOnceToPort60001) {
  Gateway gw(60001);
  if (!gw.Bound()) GTEST_SKIP() << "port 60001 is taken on " << gw.Ip();
  ASSERT_TRUE(machine::SetSetting("net.gateways", gw.Ip()));
  TestFwMgr fw;
  fw.SendFirstPacket();  // no flag: nothing
  // The flag in the registry is what asks for the packet.
  ASSERT_TRUE(CRegistry::SetDwordValue(CRegSettings::kKeyPath, u"FwFirstPacketFlg", 1));
  fw.SendFirstPacket();
  EXPECT_EQ(gw.Receive(), "block");
  // Sending removes the flag, and that makes it a one-time packet. It is therefore set again for
  // the case without a gateway.
  EXPECT_FALSE(CRegistry::ValueExists(CRegSettings::kKeyPath, u"FwFirstPacketFlg"));
  ASSERT_TRUE(machine::SetSetting("net.gateways", ""));
  ASSERT_TRUE(CRegistry::SetDwordValue(CRegSettings::kKeyPath, u"FwFirstPacketFlg", 1));
  fw.SendFirstPacket();
  EXPECT_TRUE(Logged("Error!! : FW: No Default Gateway address "));
}

TEST_F(FwMgrTest, FailedControlsChangeNothing) {
  const struct {
    uint32_t code;
    const char* what;
  } cases[] = {
      {fwdrv::IOCTL_START_MONITOR, "start"},
      {fwdrv::IOCTL_BLOCK_NETWORK, "block"},
      {fwdrv::IOCTL_RESTORE_NETWORK, "restore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char key[64];
    // The failure is configured per control code, written in hex in the setting's name, so each
    // case breaks one control and leaves the others working.
    std::snprintf(key, sizeof key, "tdifw.fail.0x%x", c.code);
    ASSERT_TRUE(machine::SetSetting(key, "31"));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigFwBlock", 0));
    TestFwMgr fw;
    Policy(2, 1);
    fw.ApplyPolicy();
    const bool startFails = c.code == fwdrv::IOCTL_START_MONITOR;
    const bool blockFails = c.code == fwdrv::IOCTL_BLOCK_NETWORK;
    // A failed start does not hold up the block: the state stays kStateInitial, yet the block is
    // still sent and IsBlocked() turns true. Only the failing block control leaves it false.
    EXPECT_EQ(fw.GetState(), startFails ? CFwMgr::kStateInitial : CFwMgr::kStateMonitoring);
    EXPECT_EQ(fw.IsBlocked(), !blockFails);
    EXPECT_EQ(CRegSettings::GetDword(u"ConfigFwBlock", 0), 1u);  // the policy's own value
    Policy(2, 0);
    fw.ApplyPolicy();
    // A restore that failed leaves the network blocked, and says so.
    EXPECT_EQ(fw.IsBlocked(), c.code == fwdrv::IOCTL_RESTORE_NETWORK);
    // The failure is lifted before the next case, which breaks another control and needs this one
    // to work.
    ASSERT_TRUE(machine::SetSetting(key, "0"));
    sim_.Queue({});  // keeps the simulator's state apart between cases
    fw.Uninitialize();
  }
  EXPECT_TRUE(Logged("Error!! : FW: BlockNetwork() "));
  EXPECT_TRUE(Logged("Error!! : FW: RestoreNetwork() "));
}

TEST_F(FwMgrTest, BlockedFlagFollowsOnlyABlockTheDriverCarriedOut) {
  TestFwMgr fw;
  sim_.Stop();  // no driver at all
  Policy(0, 1);
  fw.ApplyPolicy();
  EXPECT_FALSE(fw.IsBlocked());
  EXPECT_EQ(CRegSettings::GetDword(u"ConfigFwBlock", 0), 1u);
  EXPECT_TRUE(Logged("Error!! : FW: BlockNetwork() "));
  // With the monitor off the device is still opened for the block once a driver is there.
  ASSERT_TRUE(sim_.Start());
  // The same policy again is enough: as the first block failed, the manager does not take it as
  // done and sends it once more.
  fw.ApplyPolicy();
  EXPECT_TRUE(fw.IsBlocked());
  EXPECT_TRUE(sim_.Blocked());
}

TEST_F(FwMgrTest, SendMailReportsAtMostEveryHalfHourAndNeverBlocks) {
  TestFwMgr fw;
  Policy(3, 0, 3, 1);
  fw.ApplyPolicy();
  const struct {
    int64_t advanceSeconds;
    size_t reports;
  } steps[] = {{0, 1}, {1000, 1}, {799, 1}, {2, 2}};
  // The steps add up to 0, 1000, 1799 and 1801 seconds after the first report. Half an hour is
  // 1800, so the third stays silent and the fourth reports again.
  for (const auto& s : steps) {
    clock_->Advance(static_cast<uint64_t>(s.advanceSeconds) * 1000);
    // 15 new connections per step reach the limit of level 3 by themselves, so only the half-hour
    // pause can hold a report back.
    Connections(fw, 15, 23, u"C:\\telnetd.exe");
    fw.CheckLimit();
    EXPECT_EQ(fw.Reports().size(), s.reports) << s.advanceSeconds;
  }
  EXPECT_FALSE(sim_.Blocked());
  EXPECT_EQ(CRegSettings::GetString(u"ConfigFwResult"), u"");  // no notice with send-mail
}

TEST_F(FwMgrTest, FailedReportBlocksNothingAndCountingStartsAgain) {
  TestFwMgr fw;
  fw.accept = false;
  Policy(3, 0, 3, 0);
  fw.ApplyPolicy();
  Connections(fw, 15, 3389);
  fw.CheckLimit();
  EXPECT_EQ(fw.Reports().size(), 1u);
  EXPECT_FALSE(sim_.Blocked());
  // The list is emptied although the report failed, so the next attempt needs a full set of new
  // connections.
  EXPECT_EQ(fw.ConnectionCount(), 0u);
  EXPECT_TRUE(Logged("Error!! : FW: Log Update NG "));
}

TEST_F(FwMgrTest, TicksAcrossTheThirtyTwoBitWrapStillCount) {
  TestFwMgr fw;
  Policy(3);
  fw.ApplyPolicy();
  // 10 s before the tick count wraps.
  const uint64_t tick = clk::TickMs();
  clock_->Advance((uint64_t{1} << 32) - (tick & 0xFFFFFFFFu) - 10000);
  Connections(fw, 15, 3389);
  clock_->Advance(20000);
  fw.CheckLimit();
  EXPECT_EQ(fw.Reports().size(), 1u);
}

TEST_F(FwMgrTest, BadRecordsAreCutAtTheirFieldsOrDropped) {
  TestFwMgr fw;
  Policy(3);
  fw.ApplyPolicy();
  std::vector<uint8_t> unterminated = fwsim::MakeRecord(3389, u"", u"");
  // Bytes 4 to 523 are the path's 260 units and 528 to 727 the remote address's 100. Only the low
  // bytes are set, and the port between the two fields remains as it was.
  for (size_t i = 4; i < 524; i += 2) unterminated[i] = 'A';     // a path without its zero
  for (size_t i = 528; i < 728; i += 2) unterminated[i] = '9';   // a remote address without its zero
  std::vector<uint8_t> longer = fwsim::MakeRecord(22, u"C:\\long.exe", u"x");
  // The record is 728 bytes long; what lies beyond it is filled with EE and must be ignored.
  longer.resize(900, 0xEE);
  const struct {
    const char* what;
    std::vector<uint8_t> answer;
    bool read;
    size_t kept;
  } cases[] = {
      {"unterminated fields", unterminated, true, 1},
      {"short answer", std::vector<uint8_t>(unterminated.begin(), unterminated.begin() + 600), false, 0},
      {"empty answer", {}, false, 0},
      {"longer answer", longer, true, 1},
      {"odd port", fwsim::MakeRecord(-1, u"C:\\x.exe", u"y"), true, 0},
  };
  // Reading and keeping are checked apart: the record with port -1 is read successfully and then
  // not counted. The manager stays the same over the cases, so the growth of the count is
  // compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = fw.ConnectionCount();
    sim_.Queue(c.answer);
    EXPECT_EQ(fw.ReadConnectionRecord(), c.read);
    EXPECT_EQ(fw.ConnectionCount() - before, c.kept);
  }
  FwReportInfo info;
  ASSERT_TRUE(fw.FindTopPortPath(info));
  // Equal counts: the later port (22) wins; the unterminated path is cut at 260 units.
  EXPECT_EQ(info.port, 22);
  FwConnectionRecord r;
  ASSERT_TRUE(r.Decode(unterminated.data(), unterminated.size()));
  // Decoding uses the full width of a field when there is no zero: 260 units for the path, 100 for
  // the address.
  EXPECT_EQ(r.path, CString(260, u'A'));
  EXPECT_EQ(r.remote, CString(100, u'9'));
}

TEST_F(FwMgrTest, RecordCodecKeepsTheLayout) {
  FwConnectionRecord r;
  r.path = u"C:\\p.exe";
  r.port = 3389;
  r.remote = u"10.0.0.1";
  std::vector<uint8_t> b;
  r.Encode(b);
  ASSERT_EQ(b.size(), 728u);
  EXPECT_EQ(b[4], 'C');
  EXPECT_EQ(b[524] | b[525] << 8, 3389);
  EXPECT_EQ(b[528], '1');
  // Texts too long for their fields keep the terminating zero.
  r.path = CString(300, u'p');
  r.Encode(b);
  // Unit 259 is the last of the path's 260, so encoding keeps at most 259 characters and always
  // ends with a zero; the 300 letters come back as 259.
  EXPECT_EQ(b[4 + 259 * 2], 0);
  FwConnectionRecord back;
  ASSERT_TRUE(back.Decode(b.data(), b.size()));
  EXPECT_EQ(back.path, CString(259, u'p'));
}

// The threads, on the real clock: the record thread reads what the driver signals, the
// check thread reports at its first second, and the stop ends them all.
class FwMgrThreadTest : public hosttest::HostFixture {
 protected:
  // No fake clock is installed here, since the manager's threads need time that passes by itself.
  void SetUp() override {
    HostFixture::SetUp();
    CRegSettings::CreateInstance();
  }
};

TEST_F(FwMgrThreadTest, MainThreadWatchesReportsAndStops) {
  fwsim::FwFltSim sim;
  ASSERT_TRUE(sim.Start());
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigFwScanLevel", 2));
  // The 60 records are queued before the manager starts, so the limit of level 2 can be met as
  // soon as its threads run.
  for (int i = 0; i < 60; ++i) sim.Queue(fwsim::MakeRecord(3389, kRdpHost, u"198.51.100.4"));
  TestFwMgr fw;
  ASSERT_TRUE(fw.Initialize());
  fw.StartMainThread();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !fw.Reports().empty(); }));
  // The list is emptied by the first report and nothing more is queued, so it must remain the only
  // one.
  ASSERT_EQ(fw.Reports().size(), 1u);
  EXPECT_EQ(fw.Reports()[0].port, 3389);
  fw.Uninitialize();
  EXPECT_FALSE(sim.Monitoring());  // the main thread's last control
  EXPECT_TRUE(Logged("FW: CFwMgr::MainThread() end "));
  sim.Stop();
}

TEST_F(FwMgrThreadTest, WithoutADriverAStopEndsTheWaitingMainThread) {
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigFwScanLevel", 2));
  TestFwMgr fw;
  ASSERT_TRUE(fw.Initialize());
  fw.StartMainThread();
  // The policy found no device: the main thread now waits for a later notice.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Logged("Error!! : FW:LoadDriver CreateFile() NG (2) "); }));
  // Must return although no driver ever appeared; the log line below is the one for a main thread
  // that ends without having monitored.
  fw.Uninitialize();
  EXPECT_TRUE(Logged("FW: CFwMgr::MainThread() end (Not used Fw function) "));
}

TEST_F(FwMgrThreadTest, APolicyNoticeDuringTheStopDoesNotRestartTheMonitor) {
  fwsim::FwFltSim sim;
  ASSERT_TRUE(sim.Start());
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigFwScanLevel", 2));
  TestFwMgr fw;
  ASSERT_TRUE(fw.Initialize());
  fw.StartMainThread();
  // Waiting for the running monitor makes sure that the stop and the policy changes meet a manager
  // at work.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fw.GetState() == CFwMgr::kStateMonitoring; }));
  // Levels 0, 3, 0, 1 ask in turn for stopping and starting while Uninitialize runs on the test
  // thread. However the two interleave, the state must end as kStateEnding.
  std::thread notices([&] {
    for (DWORD level : {0u, 3u, 0u, 1u}) {
      CRegSettings::SetDword(u"ConfigFwScanLevel", level);
      fw.ApplyPolicy();
    }
  });
  fw.Uninitialize();
  notices.join();
  EXPECT_EQ(fw.GetState(), CFwMgr::kStateEnding);
  sim.Stop();
}

// A policy that an option-change handler left running applies after the manager's
// stop reaches nothing of the driver: no reopen, no monitor change, no block and no
// restore; the network stays as the stop left it, a block in force included.
TEST_F(FwMgrThreadTest, APolicyAfterTheStopSendsNothingToTheDriver) {
  const struct {
    const char* name;
    DWORD levelBefore, blockBefore, levelAfter, blockAfter;
  } cases[] = {
      {"block asked", 2, 0, 2, 1},
      {"restore asked", 2, 1, 2, 0},
      {"monitor off asked", 2, 0, 0, 0},
      {"monitor on asked", 0, 0, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fwsim::FwFltSim sim;
    ASSERT_TRUE(sim.Start());
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigFwScanLevel", c.levelBefore));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigFwBlock", c.blockBefore));
    // Shared ownership lets the late handler hold the manager by itself, whatever the test does
    // with its own pointer.
    const auto fw = std::make_shared<TestFwMgr>();
    ASSERT_TRUE(fw->Initialize());
    fw->StartMainThread();
    // Block and state must have arrived as the first policy asked. Otherwise the stop could
    // overtake that policy and the case would compare against the wrong starting point.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      return Logged("FW: CFwMgr::MainThread() start ") && sim.Blocked() == (c.blockBefore != 0) &&
             fw->GetState() == (c.levelBefore ? CFwMgr::kStateMonitoring : CFwMgr::kStateInitial);
    }));
    fw->Uninitialize();
    // Taken after the stop, so the controls that the stop itself sends are included and any later
    // growth comes from the late policy.
    const size_t controls = sim.Controls().size();
    const bool blocked = sim.Blocked(), monitoring = sim.Monitoring();

    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigFwScanLevel", c.levelAfter));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigFwBlock", c.blockAfter));
    std::thread handler([fw] { fw->ApplyPolicy(); });  // the late kind-10 handler
    handler.join();
    EXPECT_EQ(sim.Controls().size(), controls);
    EXPECT_EQ(sim.Blocked(), blocked);
    // Compared with the setting before the stop too: a block in force outlasts the stop, and the
    // late request to restore does not lift it.
    EXPECT_EQ(sim.Blocked(), c.blockBefore != 0);
    EXPECT_EQ(sim.Monitoring(), monitoring);
    EXPECT_EQ(fw->GetState(), CFwMgr::kStateEnding);
    sim.Stop();
  }
}

// The driver as the service manager runs it: Initialize installs "TovFwFlt" from the
// program folder, and the monitor's start starts the simulator through it.
class FwMgrDriverTest : public hosttest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    CRegSettings::CreateInstance();
    // The driver file must lie in the program folder before Initialize, which installs it from
    // there.
    fs::copy_file(TOV_BINARY_DIR "/tools/TovFwFltSim/TovFwFlt.sys", HostC("Prog/TovFwFlt.sys"));
  }
  void TearDown() override {
    // The simulator runs as a process of its own and would outlive the test. It is asked to stop
    // first, and if the service still names a process, that is killed before the base class
    // removes the environment.
    if (SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS)) {
      if (SC_HANDLE h = svc::OpenService(scm, u"TovFwFlt", svc::SERVICE_ALL_ACCESS)) {
        svc::SERVICE_STATUS st;
        svc::ControlService(h, svc::SERVICE_CONTROL_STOP, &st);
        svc::SERVICE_STATUS_PROCESS p;
        if (svc::QueryServiceStatusEx(h, svc::SC_STATUS_PROCESS_INFO, &p) && p.dwProcessId) ::kill(p.dwProcessId, SIGKILL);
        svc::CloseServiceHandle(h);
      }
      svc::CloseServiceHandle(scm);
    }
    HostFixture::TearDown();
  }
};

TEST_F(FwMgrDriverTest, InitializeInstallsTheDriverAndTheMonitorStartsIt) {
  ASSERT_TRUE(machine::SetSetting("driver.simulator.tovfwflt", "1"));
  {
    // The first manager only installs: it is taken down again without a policy, so the monitor's
    // start is left to the second one.
    TestFwMgr fw;
    ASSERT_TRUE(fw.Initialize());
    fw.Uninitialize();
  }
  EXPECT_TRUE(Logged("FW: TovFwFlt.sys is new file. (C:\\Windows\\system32\\drivers\\TovFwFlt.sys, strTovMd5) "));
  EXPECT_TRUE(Logged("FW: 'Tovin Vantrel FW Service' installed."));
  SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS);
  SC_HANDLE h = svc::OpenService(scm, u"TovFwFlt", svc::SERVICE_ALL_ACCESS);
  // The queries below need a valid handle, so a missing service ends the test here.
  ASSERT_NE(h, nullptr);
  svc::QUERY_SERVICE_CONFIG cfg;
  DWORD need = 0;
  ASSERT_TRUE(svc::QueryServiceConfig(h, &cfg, 8192, &need));
  EXPECT_EQ(cfg.dwServiceType, svc::SERVICE_KERNEL_DRIVER);
  EXPECT_EQ(cfg.dwStartType, svc::SERVICE_DEMAND_START);
  EXPECT_EQ(cfg.lpLoadOrderGroup, u"PNP_TDI");
  // The length of 6 is given explicitly because the list of dependencies carries a zero after the
  // five letters of "tcpip", which a plain literal would lose.
  EXPECT_EQ(cfg.lpDependencies, CString(u"tcpip\0", 6));
  EXPECT_EQ(cfg.lpDisplayName, u"TovFwFlt network-filter driver");
  svc::CloseServiceHandle(h);
  svc::CloseServiceHandle(scm);

  // The same file again: nothing copied, nothing installed twice.
  CLogFile::GetInstance()->Close();
  fs::remove(HostC("Prog/ApLog/TovService.dat"));
  LogFileSettings s;
  s.path = u"C:\\Prog\\ApLog\\TovService.dat";
  s.daily = false;
  s.invert = false;
  s.flags = 0;
  ASSERT_TRUE(CLogFile::GetInstance()->Open(s));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigFwScanLevel", 2));
  TestFwMgr fw;
  ASSERT_TRUE(fw.Initialize());
  EXPECT_FALSE(Logged("FW: TovFwFlt.sys is new file. (C:\\Windows\\system32\\drivers\\TovFwFlt.sys, strTovMd5) "));
  // The level was set to 2 above, so this call starts the installed driver's service and then the
  // monitor.
  fw.ApplyPolicy();
  EXPECT_EQ(fw.GetState(), CFwMgr::kStateMonitoring);
  EXPECT_TRUE(Logged("FW: Start FW Monitor ")) << testing::PrintToString(LogLines());
  // The simulator in its own process recorded the start.
  const auto controls = fwsim::ReadControlLog();
  // The simulator is in another process, so its controls are read from the log it wrote and not
  // from an object in the test. The newest one must be the start.
  ASSERT_FALSE(controls.empty());
  EXPECT_EQ(controls.back().code, fwdrv::IOCTL_START_MONITOR);
  fw.Uninitialize();
}

}  // namespace
