// The network connection monitor in the running TovService: the driver installed from
// the program folder and started through its service, connections scripted into the
// simulator in its own process, the monitor's reaction, and its end with the service.
#include <gtest/gtest.h>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "FwFltSim.h"
#include "HostRig.h"
#include "MgmtServer.h"
#include "common/PipeClient.h"
#include "common/RegSettings.h"
#include "realtime/FwConnectionRecord.h"

namespace {

using hostrig::HostRig;

class FirewallE2E : public HostRig {
 protected:
  void SetUp() override {
    HostRig::SetUp();
    Place(TOV_BINARY_DIR "/tools/TovFwFltSim/TovFwFlt.sys", "TovFwFlt.sys");
    ASSERT_TRUE(machine::SetSetting("driver.simulator.tovfwflt", "1"));
  }
  void TearDown() override {
    HostRig::TearDown();  // the service first: it stops the monitor
    if (SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS)) {
      if (SC_HANDLE h = svc::OpenService(scm, u"TovFwFlt", svc::SERVICE_ALL_ACCESS)) {
        svc::SERVICE_STATUS_PROCESS p;
        if (svc::QueryServiceStatusEx(h, svc::SC_STATUS_PROCESS_INFO, &p) && p.dwProcessId) ::kill(p.dwProcessId, SIGKILL);
        svc::CloseServiceHandle(h);
      }
      svc::CloseServiceHandle(scm);
    }
  }
};

// The agent's end of the firewall result pipe.
class Agent : public CPipeClient {
 public:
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

TEST_F(FirewallE2E, SixtyRemoteDesktopConnectionsAreCountedOnceAndTheStopEndsTheMonitor) {
  // The management server's stand-in, and a gateway of the loopback block.
  mgmtfix::Server server;
  ASSERT_TRUE(server.Start());
  server.SetScript("/rizu6/clientConnection/fwDangerMail", mgmtfix::Script());
  const int gw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(60000);
  const std::string gwIp = "127.78." + std::to_string((::getpid() >> 8) & 0xFF) + "." + std::to_string((::getpid() & 0xFF) | 1);
  ::inet_pton(AF_INET, gwIp.c_str(), &a.sin_addr);
  const bool gwBound = ::bind(gw, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ASSERT_TRUE(machine::SetSetting("net.gateways", gwIp));
  ASSERT_TRUE(CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, hostrig::kProductKey, u"Server", u"127.0.0.1"));
  ASSERT_TRUE(CRegistry::SetDwordValue(hostrig::kProductKey, u"Port", static_cast<DWORD>(server.Port())));
  ASSERT_TRUE(CRegistry::SetDwordValue(hostrig::kProductKey, u"ProxyMode", 1));
  ASSERT_TRUE(CRegistry::SetDwordValue(hostrig::kProductKey, u"ConfigFwBlockMethod", 3));
  ASSERT_TRUE(CRegistry::SetDwordValue(hostrig::kProductKey, u"ConfigFwScanLevel", 2));
  ASSERT_EQ(RunConsole(u"-Install"), 0u);
  ASSERT_TRUE(WaitServiceState(svc::SERVICE_RUNNING));
  ASSERT_TRUE(WaitForLogLine("FW: Start FW Monitor "));
  EXPECT_TRUE(WaitForLogLine("FW: 'Tovin Vantrel FW Service' installed."));

  std::vector<std::vector<uint8_t>> answers;
  for (int i = 0; i < 60; ++i)
    answers.push_back(fwsim::MakeRecord(3389, u"C:\\Windows\\System32\\svchost.exe", u"203.0.113.9"));
  answers.push_back(fwsim::MakeRecord(80, u"C:\\web.exe", u"203.0.113.9"));  // never counted
  Agent agent;
  PipeClientConfig pc;
  pc.strPipeName = u"\\\\.\\pipe\\tov_proc_fw_result";
  ASSERT_TRUE(agent.Connect(pc));
  ASSERT_TRUE(fwsim::InjectAnswers(answers));
  ASSERT_TRUE(WaitForLogLine("FW: Limit Over 60 / 60 "));
  EXPECT_TRUE(WaitForLogLine("FW: Send log info (port 3389 / path C:\\Windows\\System32\\svchost.exe) "));
  ASSERT_TRUE(WaitForLogLine("FW: Log Update OK / FW Block OK"));

  // One report, its body as the server inflates it.
  const auto reqs = server.RequestsFor("/rizu6/clientConnection/fwDangerMail");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].inflated, "[{port:\"3389\",path:\"C:\\Windows\\System32\\svchost.exe\"}]");
  // "block" at the gateway, the block control with the server's address, the result for the agent.
  if (gwBound) {
    pollfd p{gw, POLLIN, 0};
    char buf[16] = {};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(::recv(gw, buf, sizeof buf, 0))), "block");
  }
  ::close(gw);
  bool blockSeen = false;
  for (const auto& c : fwsim::ReadControlLog())
    if (c.code == fwdrv::IOCTL_BLOCK_NETWORK && c.input.size() == 200)
      blockSeen = std::string(reinterpret_cast<const char*>(c.input.data())) == "127.0.0.1";
  EXPECT_TRUE(blockSeen);
  EXPECT_EQ(CRegistry::GetDwordValue(win::HKEY_LOCAL_MACHINE, hostrig::kProductKey, u"ConfigFwBlock", 0), 1u);
  EXPECT_EQ(CRegistry::GetStringValue(win::HKEY_LOCAL_MACHINE, hostrig::kProductKey, u"ConfigFwResult", u""),
            u"RDP|C:\\Windows\\System32\\svchost.exe");
  WaitFor([&] { return !agent.Got().empty(); });
  EXPECT_EQ(agent.Got(), (std::vector<std::pair<int, uint32_t>>{{1, 8}}));
  agent.Disconnect();

  ASSERT_EQ(RunConsole(u"/remove"), 0u);
  EXPECT_TRUE(WaitForLogLine("FW: CFwMgr::MainThread() end "));
  // The driver was told to start monitoring, read from, and told to stop.
  std::vector<uint32_t> codes;
  for (const auto& c : fwsim::ReadControlLog())
    if (codes.empty() || codes.back() != c.code) codes.push_back(c.code);
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(codes.front(), fwdrv::IOCTL_START_MONITOR);
  EXPECT_EQ(codes[1], fwdrv::IOCTL_READ_RECORD);
  EXPECT_EQ(codes.back(), fwdrv::IOCTL_STOP_MONITOR);
  server.Stop();
}

}  // namespace
