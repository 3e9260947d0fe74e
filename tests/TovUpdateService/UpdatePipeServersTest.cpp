// The update service's pipe servers: the login-user connection of the agent pipe,
// who may hand over a detection log on the update-service pipe, and where a
// handed-over log stays listed until the server has it.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "UpdateHostFixture.h"
#include "common/PipeClient.h"
#include "common/SysUtil.h"
#include "platform/fs/FileSystem.h"
#include "protection/LogUpdateRequest.h"
#include "common/WireBytes.h"
#include "host/UpdateMgr.h"
#include "host/UpdatePipeServers.h"
#include "platform/machine/Machine.h"
#include "platform/pipe/Pipe.h"
#include "platform/process/Session.h"
#include "support/SessionQueryCases.h"

namespace {

using updtest::Eventually;

std::vector<uint8_t> UserNameMessage(const std::u16string& name) {
  std::vector<uint8_t> payload;
  for (char16_t c : name) payload.push_back(static_cast<uint8_t>(c)), payload.push_back(static_cast<uint8_t>(c >> 8));
  payload.push_back(0);
  payload.push_back(0);
  return MakePipeMessage(DEF_PMID_USER_NAME, payload.data(), payload.size());
}

class UpdatePipeServersTest : public updtest::UpdateHostFixture {};

TEST_F(UpdatePipeServersTest, OnlyTheConsoleUsersAgentReceivesNotices) {
  ASSERT_TRUE(machine::SetSetting("console.user", "alice"));
  CAgentServer server;
  ASSERT_TRUE(server.Initialize());
  PipeClientConfig c;
  c.strPipeName = kAgentPipeName;
  CPipeClient bob, alice;
  ASSERT_TRUE(bob.Connect(c));
  ASSERT_TRUE(alice.Connect(c));
  ASSERT_TRUE(Eventually([&] { return server.GetConnectionCount() == 2; }));

  // Another user's name while alice is at the console changes nothing.
  const auto bobName = UserNameMessage(u"bob");
  ASSERT_TRUE(bob.Send(bobName.data()));
  const auto aliceName = UserNameMessage(u"alice");
  ASSERT_TRUE(alice.Send(aliceName.data()));
  ASSERT_TRUE(Eventually([&] { return server.GetLoginUserPipeId() != -1; }));
  const int chosen = server.GetLoginUserPipeId();
  // The name compare is exact: "Alice" does not take over.
  const auto upper = UserNameMessage(u"Alice");
  ASSERT_TRUE(bob.Send(upper.data()));
  ASSERT_TRUE(bob.Send(bobName.data()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server.GetLoginUserPipeId(), chosen);

  // When alice's agent goes, notices are dropped until a new one names her.
  alice.Disconnect();
  ASSERT_TRUE(Eventually([&] { return server.GetLoginUserPipeId() == -1; }));
  bob.Disconnect();
  server.Stop();
}

// The session query's line stands for a failed query, not for nobody at the console.
TEST_F(UpdatePipeServersTest, SessionQueryLineOnlyWhenTheQueryFails) {
  const std::string line = "Error!! : WTSQuerySessionInformation(CAgentServer)";
  for (const testsupport::SessionQueryCase& c : testsupport::kSessionQueryCases) {
    SCOPED_TRACE(c.console);
    ASSERT_TRUE(machine::SetSetting("console.user", c.console));
    sess::InjectSessionQueryFailure(c.failure);
    CAgentServer server;
    ASSERT_TRUE(server.Initialize());
    PipeClientConfig pc;
    pc.strPipeName = kAgentPipeName;
    CPipeClient agent;
    ASSERT_TRUE(agent.Connect(pc));
    const auto name = UserNameMessage(u"alice");
    ASSERT_TRUE(agent.Send(name.data()));
    ASSERT_TRUE(Eventually([&] { return server.GetLoginUserPipeId() != -1; }));  // an empty name takes the first
    EXPECT_EQ(Log().find(line) != std::string::npos, c.logged) << Log();
    sess::InjectSessionQueryFailure(0);
    agent.Disconnect();
    server.Stop();
  }
}

// Uploads wait until the test lets them end, failed or done.
struct HeldUploads : IUpdateExchanges {
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  int released = 0;
  int result = 9999;
  bool IsNetworkAlive() override { return true; }
  void UpdateUserKey(UserKeyInfo&) override {}
  bool SendSysInfo(const SysInfoRequestSettings&, int&) override { return true; }
  bool FetchPolicy(const ClientRequestSettings&, CPolicyUpdate&) override { return false; }
  bool WritePolicy(CPolicyUpdate&) override { return false; }
  int UploadLogs(const LogUploadSettings&, int& error) override {
    std::unique_lock<std::mutex> g(m);
    const int mine = ++started;
    cv.notify_all();
    cv.wait(g, [&] { return released >= mine; });
    error = 1;
    return result;
  }
  bool UpdateFileset(CFilesetUpdate&, const EndpointSettings&) override { return true; }
  bool SendDbInfo(const ClientRequestSettings&) override { return true; }
  bool SendUninstallInfo(const ClientRequestSettings&) override { return true; }
  bool WaitStarted(int n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(30), [&] { return started >= n; });
  }
  void Release(int r) {
    std::lock_guard<std::mutex> g(m);
    result = r;
    ++released;
    cv.notify_all();
  }
};

// The sender hears that the log is held before the upload ends; while it runs the
// log is listed in the service's own record, not in the cache a pass would send
// again; a failed upload moves it to the cache; a log already listed is answered and
// not sent twice; a record a killed instance left goes to the cache at the start.
TEST_F(UpdatePipeServersTest, AHandedOverLogStaysListedUntilTheServerHasIt) {
  auto uploads = std::make_shared<HeldUploads>();
  auto mgr = std::make_shared<CUpdateMgr>(uploads);
  CUpdaterServer server;
  server.SetUpdateMgr(mgr);
  ASSERT_TRUE(server.Initialize());
  const std::string cache = HostC("Prog/Log/LogBuf.dat");
  std::ofstream(HostC("Prog/Log/2026-12-18_090000.log")) << "batch";
  const CString log = u"C:\\Prog\\Log\\2026-12-18_090000.log";
  const std::string record = HostC("Prog/Log/LogHeld_2026-12-18_090000.log");

  ASSERT_TRUE(SendLogUpdateRequest(log));  // answered while the upload is held
  ASSERT_TRUE(uploads->WaitStarted(1));
  EXPECT_TRUE(std::filesystem::exists(record));
  EXPECT_FALSE(std::filesystem::exists(cache));
  uploads->Release(9999);
  ASSERT_TRUE(Eventually([&] { return Log().find("** Log Update End") != std::string::npos; })) << Log();
  EXPECT_NE(Log().find("Add log cache file (path=C:\\Prog\\Log\\2026-12-18_090000.log) "), std::string::npos);
  std::vector<CString> listed;
  ASSERT_TRUE(ReadLogBuf(SysUtil::GetLogDir() + kLogBufName, listed));
  EXPECT_EQ(listed.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(record));

  // A sender that heard no answer asks again: answered, not uploaded a second time.
  ASSERT_TRUE(SendLogUpdateRequest(log));
  EXPECT_NE(Log().find("** Log already held (C:\\Prog\\Log\\2026-12-18_090000.log) "), std::string::npos);
  server.Stop();
  {
    std::lock_guard<std::mutex> g(uploads->m);
    EXPECT_EQ(uploads->started, 1);
  }

  // What a killed instance still held.
  std::ofstream(HostC("Prog/Log/2026-12-18_100000.log")) << "batch";
  std::ofstream(HostC("Prog/Log/LogHeld_2026-12-18_100000.log"));
  std::ofstream(HostC("Prog/Log/LogHeld_2026-12-18_110000.log"));  // its log is gone
  CUpdateMgr::CacheHeldLogs();
  ASSERT_TRUE(ReadLogBuf(SysUtil::GetLogDir() + kLogBufName, listed));
  EXPECT_EQ(listed.size(), 2u);
  for (const auto& e : std::filesystem::directory_iterator(HostC("Prog/Log")))
    EXPECT_NE(e.path().filename().string().rfind("LogHeld_", 0), 0u) << e.path();
}

// A peer under another account: the log it names is not taken, wherever it lies.
TEST_F(UpdatePipeServersTest, LogHandOverNeedsAPrivilegedPeerAndAPathInTheLogFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another account";
  auto mgr = std::make_shared<CUpdateMgr>();
  CUpdaterServer server;
  server.SetUpdateMgr(mgr);
  ASSERT_TRUE(server.Initialize());

  std::vector<uint8_t> inside, outside;
  ASSERT_TRUE(LogUpdateRequest::Encode(u"C:\\Prog\\Log\\2024-01-01_det.log", inside));
  ASSERT_TRUE(LogUpdateRequest::Encode(u"C:\\Prog\\Log\\..\\..\\Windows\\secret.txt", outside));

  // The unprivileged peer needs a way to the pipe folder.
  for (std::string d = HostC(""); d.size() > 1; d = d.substr(0, d.find_last_of('/'))) {
    struct stat st{};
    if (::stat(d.c_str(), &st) == 0) ::chmod(d.c_str(), st.st_mode | 0011);
    if (d == "/tmp") break;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setgroups(0, nullptr);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    npipe::Connection conn;
    if (!npipe::Connect(kUpdateServicePipeName, conn)) ::_exit(3);
    if (!conn.Send(inside.data(), inside.size(), 2000)) ::_exit(4);
    uint8_t buf[64];
    size_t n = 0;
    conn.Recv(buf, sizeof buf, &n);  // the server closes when the test ends
    ::_exit(0);
  }
  ASSERT_TRUE(Eventually([&] { return Log().find("unprivileged client") != std::string::npos; }));

  // The privileged peer (this process) is heard, but only for the log folder.
  CPipeClient self;
  PipeClientConfig c;
  c.strPipeName = kUpdateServicePipeName;
  ASSERT_TRUE(self.Connect(c));
  ASSERT_TRUE(self.Send(outside.data()));
  ASSERT_TRUE(Eventually([&] { return Log().find("Log path outside the log folder") != std::string::npos; }));
  ASSERT_TRUE(self.Send(inside.data()));
  ASSERT_TRUE(Eventually([&] { return Log().find("** Log Update End") != std::string::npos; })) << Log();
  self.Disconnect();
  server.Stop();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string log = Log();
  // One log reached the manager: the privileged one inside the folder.
  size_t count = 0;
  for (size_t at = log.find("Log path = "); at != std::string::npos; at = log.find("Log path = ", at + 1)) ++count;
  EXPECT_EQ(count, 1u);
}

}  // namespace
