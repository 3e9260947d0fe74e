#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "PipeTestSupport.h"

extern char** environ;

namespace {

using namespace pipetest;

const char kPipeName[] = "\\\\.\\pipe\\tov_proc_test_pipe";

// The other process is a real program: tests/helpers/pipe_peer.
pid_t Spawn(std::vector<std::string> args) {
  const std::string exe = std::string(TOV_BINARY_DIR) + "/tests/helpers/pipe_peer/pipe_peer";
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Real time throughout: the other process runs on the system clock too.
class PipeProcessTest : public testsupport::MachineRootTest {};

int32_t Int(const std::string& s, size_t at) {
  int32_t v = -1;
  if (s.size() >= at + 4) std::memcpy(&v, s.data() + at, 4);
  return v;
}

TEST_F(PipeProcessTest, ClientGetsThroughToALateServerAndReconnectsAfterItIsKilled) {
  RecordingClient client;
  ASSERT_TRUE(client.Connect(RecordingClient::Config(1, 100)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(client.IsConnected());

  for (int round = 0; round < 2; ++round) {
    const pid_t server = Spawn({"server", kPipeName});
    ASSERT_GT(server, 0);
    // The server speaks first (its greeting carries its process id), then answers.
    ASSERT_TRUE(client.Wait([&] { return client.received.size() == size_t(2 * round + 1); }, 20000)) << round;
    EXPECT_EQ(client.received.back().id, 7);
    EXPECT_EQ(Int(client.received.back().payload, 0), server);
    npipe::PeerCred cred;
    ASSERT_TRUE(client.GetServerPeer(cred));
    EXPECT_EQ(cred.pid, server);

    ASSERT_TRUE(client.SendMsg(5, "ping"));
    ASSERT_TRUE(client.Wait([&] { return client.received.size() == size_t(2 * round + 2); }, 20000)) << round;
    const Received& answer = client.received.back();
    EXPECT_EQ(answer.id, 1005);
    EXPECT_EQ(answer.payload.substr(0, 4), "ping");
    EXPECT_EQ(Int(answer.payload, 4), ::getpid());  // the server saw who we are

    ::kill(server, SIGKILL);
    Reap(server);
    ASSERT_TRUE(client.Wait([&] { return client.disconnects == round + 1; }, 20000)) << round;
  }
  EXPECT_EQ(client.GetConnectCount(), 2);
  client.Disconnect();
}

TEST_F(PipeProcessTest, ServerAnswersAClientProcessInOrderAndKnowsItsProcessId) {
  RecordingServer server;
  server.handler = [&](int id, const PipeMessage& m) {
    auto reply = Msg(m.Id() + 1000, std::string(reinterpret_cast<const char*>(m.Payload()), m.PayloadSize()));
    server.SendTo(reply.data(), id);
  };
  ASSERT_TRUE(server.StartOn(4, 1024));
  const pid_t child = Spawn({"client", kPipeName, "200"});
  ASSERT_GT(child, 0);
  EXPECT_EQ(Reap(child), 0);
  ASSERT_TRUE(server.Wait([&] { return server.disconnects.size() == 1; }));
  ASSERT_EQ(server.peers.size(), 1u);
  EXPECT_EQ(server.peers[0].pid, child);
  EXPECT_EQ(server.Count(), 200u);
}

}  // namespace
