#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "PipeTestSupport.h"
#include "common/LogFile.h"
#include "platform/clock/Clock.h"
#include "support/PipePeer.h"
#include "support/Wait.h"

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
    ASSERT_TRUE(client.Wait([&] { return client.disconnects == round + 1; }, 60000)) << round;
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

// A server whose handler holds the first message until released and counts the rest.
class SlowServer : public CPipeServer {
 public:
  explicit SlowServer(int bufSize) {
    PipeConfig c;
    c.nMaxConnections = 4;
    c.nInBufferSize = c.nOutBufferSize = bufSize;
    c.strPipeName = kPipe;
    Start(c);
  }
  ~SlowServer() {
    release.Set();
    Stop();
  }
  int OnReceive(int, const PipeMessage& msg) override {
    if (count++ == 0) release.Wait(60000);
    if (msg.Id() != 4 || msg.Size() != 8) bad = true;
    return 0;
  }
  thr::Event release{true, false};
  std::atomic<long> count{0};
  std::atomic<bool> bad{false};
};

TEST_F(PipeProcessTest, PeerFasterThanItsHandlerIsHeldWithinTheQueueLimitAndLosesNothing) {
  constexpr int kBuffer = 10240;
  constexpr long kBytes = 1024 * 1024;
  SlowServer server(kBuffer);
  testsupport::PipePeer flood;
  ASSERT_TRUE(flood.Start({"flood", kPipeName, std::to_string(kBytes), "8192"}));
  // The handler holds the first message: the queue fills to its limit and the
  // server stops reading, so the peer waits in its writes.
  const size_t limit = PipeQueue::LimitFor(kBuffer);
  for (int i = 0; i < 6000 && server.GetPeakQueuedBytes() < limit; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.GetPeakQueuedBytes(), limit);
  EXPECT_LT(limit, static_cast<size_t>(kBytes) / 4);
  server.release.Set();
  EXPECT_EQ(flood.ReadLine(), "sent");
  EXPECT_EQ(flood.Finish(), 0);
  for (int i = 0; i < 6000 && server.count < kBytes / 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.count, kBytes / 8);  // every message, each at its own 8 bytes
  EXPECT_FALSE(server.bad);
  EXPECT_EQ(server.GetPeakQueuedBytes(), limit);
}

TEST_F(PipeProcessTest, AnUnprivilegedAccountHoldsFewInstancesAndOneStaysForPrivilegedPeers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  testsupport::PipePeer::OpenPathForOthers(root_);
  RecordingServer server;
  server.handler = [&](int id, const PipeMessage& m) {
    auto reply = Msg(m.Id() + 1000);
    server.SendTo(reply.data(), id);
  };
  constexpr int kMax = 10;
  ASSERT_TRUE(server.StartOn(kMax, 256));
  testsupport::PipePeer::OpenPathForOthers(root_);  // the pipe folder exists now
  struct Case {
    const char* uid;
    int held;  // what the account gets of 40
  } cases[] = {
      {testsupport::kNobodyUid, CPipeServer::kMaxConnectionsPerAccount},
      {"65533", CPipeServer::kMaxConnectionsPerAccount},
      {"65532", kMax - 1 - 2 * CPipeServer::kMaxConnectionsPerAccount},  // the rest, the last one kept back
  };
  std::vector<std::unique_ptr<testsupport::PipePeer>> peers;
  int total = 0;
  for (const Case& c : cases) {
    peers.push_back(std::make_unique<testsupport::PipePeer>());
    ASSERT_TRUE(peers.back()->Start({"hold", kPipeName, "40", "1", c.uid}));
    EXPECT_EQ(peers.back()->ReadLine(), "held " + std::to_string(c.held)) << c.uid;
    total += c.held;
    ASSERT_TRUE(server.Wait([&] { return server.GetConnectionCount() == total; })) << c.uid;
  }
  // This process is privileged: it gets the instance kept back and is served.
  RecordingClient client;
  ASSERT_TRUE(client.Connect(RecordingClient::Config(0)));
  ASSERT_TRUE(client.SendMsg(5));
  ASSERT_TRUE(client.Wait([&] { return client.received.size() == 1; }));
  EXPECT_EQ(client.received[0].id, 1005);
  EXPECT_EQ(server.GetConnectionCount(), kMax);
  for (auto& p : peers) EXPECT_EQ(p->Finish(), 0);
  client.Disconnect();
}

// Waits take their real time, while the time the log budget reads moves only when
// the test moves it.
class HeldClock : public clk::Clock {
 public:
  int64_t Now() override { return 1700000000 + static_cast<int64_t>(tick_.load() / 1000); }
  uint64_t TickMs() override { return tick_.load(); }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  void Advance(uint64_t ms) { tick_ += ms; }

 private:
  std::atomic<uint64_t> tick_{1000000};
};

// A server that logs each connect and disconnect, as the services' servers do.
class LoggingServer : public RecordingServer {
 public:
  void OnConnect(PipeConnection* c) override {
    CLogFile::Print(u"Pipe Connect Test (PipeID=%d) \n", c->PipeId());
    RecordingServer::OnConnect(c);
  }
  void OnDisconnect(PipeConnection* c) override {
    CLogFile::Print(u"Pipe Close Test (PipeID=%d) \n", c->PipeId());
    RecordingServer::OnDisconnect(c);
  }
};

// An account that reconnects over and over grows the log by its budget in a window,
// across all of its connections; the rest is one count line once the window has passed,
// and a privileged client's lines are never held back.
TEST_F(PipeProcessTest, AReconnectFloodOfOneAccountStaysWithinItsLogBudget) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  auto clock = std::make_shared<HeldClock>();
  clk::Set(clock);
  std::filesystem::create_directories(HostC("Prog/ApLog"));
  LogFileSettings ls;
  ls.path = u"C:\\Prog\\ApLog\\TovService.dat";
  ls.invert = false;
  ls.flags = 0;
  ASSERT_TRUE(CLogFile::GetInstance()->Open(ls));
  const auto lines = [&] {
    std::ifstream in(HostC("Prog/ApLog/TovService.dat"), std::ios::binary);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  const auto count = [&](const std::string& part) {
    int n = 0;
    for (const auto& l : lines()) n += l.find(part) != std::string::npos;
    return n;
  };
  testsupport::PipePeer::OpenPathForOthers(root_);
  LoggingServer server;
  ASSERT_TRUE(server.StartOn(10, 256));
  testsupport::PipePeer::OpenPathForOthers(root_);
  // Each connection writes three lines: connect, close and the end of its receive thread.
  constexpr int kRounds = 30, kPerRound = CPipeServer::kMaxConnectionsPerAccount;
  constexpr int kLines = 3 * kRounds * kPerRound;
  static_assert(kLines > static_cast<int>(LogBudget::kSourceLines));
  const auto reconnect = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      testsupport::PipePeer peer;
      ASSERT_TRUE(peer.Start({"hold", kPipeName, std::to_string(kPerRound), "0", testsupport::kNobodyUid}));
      EXPECT_EQ(peer.ReadLine(), "connected " + std::to_string(kPerRound));
      EXPECT_EQ(peer.Finish(), 0);
      // Its instances are free again before the next round asks for them.
      ASSERT_TRUE(testsupport::WaitUntil([&] { return server.GetConnectionCount() == 0; }));
    }
  };
  const size_t before = lines().size();
  reconnect(kRounds);
  const std::shared_ptr<LogBudget> budget = LogBudget::ForSource(u"uid=" + text::FromUtf8(testsupport::kNobodyUid));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return budget->Dropped() == kLines - LogBudget::kSourceLines; }))
      << budget->Dropped();
  EXPECT_EQ(lines().size() - before, LogBudget::kSourceLines);
  EXPECT_EQ(count("left out"), 0);

  // The privileged test process is served and logged as before.
  const int connectsBefore = count("Pipe Connect Test");
  RecordingClient client;
  ASSERT_TRUE(client.Connect(RecordingClient::Config(0)));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return count("Pipe Connect Test") == connectsBefore + 1; }));
  client.Disconnect();

  // The next window: the account's next connection first writes the count.
  clock->Advance(LogBudget::kSourceWindowMs);
  reconnect(1);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return count("left out") == 1; }));
  EXPECT_EQ(count("Error!! : " + std::to_string(kLines - LogBudget::kSourceLines) +
                  " log lines caused by the client were left out (uid=" + testsupport::kNobodyUid + ") "),
            1);
  server.Stop();
  CLogFile::GetInstance()->Close();
  clk::Set(nullptr);
}

}  // namespace
