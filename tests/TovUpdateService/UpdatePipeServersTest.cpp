// The update service's pipe servers: the login-user connection of the agent pipe,
// and who may hand over a detection log on the update-service pipe.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "UpdateHostFixture.h"
#include "common/PipeClient.h"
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
