// Pipe round trips and one-way throughput between two processes, through
// CPipeServer/CPipeClient and, for comparison, on a raw AF_UNIX SOCK_SEQPACKET
// socket pair, so the cost of our layer (threads, queue, framing) is known.
//
//   build/release/bench/bench_pipes [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/PipeClient.h"
#include "common/PipeServer.h"

// Measures message latency and throughput to a second process, once through the pipe classes and
// once on a bare socket. The program plays three roles: main starts a copy of itself as the pipe
// server, forks the raw peer, then runs the benchmarks as the client of both. Both paths use the
// same message bytes and ids, so their figures compare directly. The benchmarks reach their
// connections through two globals, which main must set before running them.
extern char** environ;

namespace {

const char16_t kPipe[] = u"\\\\.\\pipe\\tov_bench_pipe";
// Has to exceed the largest benchmark message, 10240 bytes, because a SOCK_SEQPACKET receive cuts
// off whatever does not fit.
constexpr int kBuffer = 16384;
// Message ids: 5 one-way (no answer), 6 sync (answered when all before it were read), 7 echo.
constexpr int32_t kOneWay = 5, kSync = 6, kEcho = 7;

class BenchServer : public CPipeServer {
 public:
  int OnReceive(int nPipeId, const PipeMessage& msg) override {
    if (msg.Id() == kEcho) {
      SendTo(msg.Data(), nPipeId);
    } else if (msg.Id() == kSync) {
      auto ack = MakePipeMessage(kSync);
      SendTo(ack.data(), nPipeId);
    }
    return 0;
  }
};

// Does not return: the process sleeps in pause() until main kills it.
int RunPipeServer() {
  BenchServer server;
  PipeConfig cfg;
  cfg.nMaxConnections = 2;
  cfg.nInBufferSize = cfg.nOutBufferSize = kBuffer;
  cfg.strPipeName = kPipe;
  server.Start(cfg);
  for (;;) ::pause();
}

class BenchClient : public CPipeClient {
 public:
  int OnReceive(const PipeMessage&) override {
    std::lock_guard<std::mutex> g(m);
    ++answers;
    cv.notify_one();
    return 0;
  }
  // Waits for a running total, not for n further answers. The count is never reset, so callers
  // start from its current value and add one for each answer they expect.
  void WaitAnswers(long n) {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return answers >= n; });
  }
  std::mutex m;
  std::condition_variable cv;
  long answers = 0;
};

BenchClient* g_client = nullptr;
int g_rawFd = -1;

// size is the whole message, header included: 64 gives 56 bytes of payload after 8 of header. It
// must be at least 8, or the unsigned subtraction wraps.
std::vector<uint8_t> Message(int32_t id, size_t size) {
  std::vector<uint8_t> m = MakePipeMessage(id, std::string(size - 8, 'x').data(), size - 8);
  return m;
}

void BM_PipeRoundTrip(benchmark::State& state) {
  const auto msg = Message(kEcho, static_cast<size_t>(state.range(0)));
  long expected = g_client->answers;
  for (auto _ : state) {
    if (!g_client->Send(msg.data())) state.SkipWithError("send failed");
    g_client->WaitAnswers(++expected);
  }
  // Counts both directions: a 1024-byte message adds 2048 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(msg.size()) * 2);
}

void BM_PipeOneWay(benchmark::State& state) {
  const auto msg = Message(kOneWay, static_cast<size_t>(state.range(0)));
  const auto sync = MakePipeMessage(kSync);
  constexpr int kBatch = 256;
  long expected = g_client->answers;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      if (!g_client->Send(msg.data())) state.SkipWithError("send failed");
    // One answer closes the batch, so the time covers the server reading all 256 messages and not
    // just their being sent. The sync message is left out of the totals.
    g_client->Send(sync.data());
    g_client->WaitAnswers(++expected);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(msg.size()));
}

// The raw peer: the same protocol straight on the socket, no threads or queue.
int RunRawPeer(int fd) {
  std::vector<uint8_t> buf(kBuffer);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // Zero means the parent closed its end, which is how this child is told to finish.
    if (n <= 0) return 0;
    int32_t id;
    std::memcpy(&id, buf.data(), 4);
    if (id == kEcho) ::send(fd, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
    else if (id == kSync) ::send(fd, buf.data(), 8, MSG_NOSIGNAL);
  }
}

void BM_RawRoundTrip(benchmark::State& state) {
  const auto msg = Message(kEcho, static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> buf(kBuffer);
  for (auto _ : state) {
    ::send(g_rawFd, msg.data(), msg.size(), MSG_NOSIGNAL);
    if (::recv(g_rawFd, buf.data(), buf.size(), 0) <= 0) state.SkipWithError("recv failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(msg.size()) * 2);
}

void BM_RawOneWay(benchmark::State& state) {
  const auto msg = Message(kOneWay, static_cast<size_t>(state.range(0)));
  const auto sync = MakePipeMessage(kSync);
  std::vector<uint8_t> buf(kBuffer);
  constexpr int kBatch = 256;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) ::send(g_rawFd, msg.data(), msg.size(), MSG_NOSIGNAL);
    ::send(g_rawFd, sync.data(), sync.size(), MSG_NOSIGNAL);
    if (::recv(g_rawFd, buf.data(), buf.size(), 0) <= 0) state.SkipWithError("recv failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(msg.size()));
}

// Wall time is needed since much of the work happens in the peer process, which this thread's CPU
// time would miss.
BENCHMARK(BM_PipeRoundTrip)->Arg(64)->Arg(1024)->Arg(10240)->UseRealTime();
BENCHMARK(BM_RawRoundTrip)->Arg(64)->Arg(1024)->Arg(10240)->UseRealTime();
BENCHMARK(BM_PipeOneWay)->Arg(64)->Arg(1024)->Arg(10240)->UseRealTime();
BENCHMARK(BM_RawOneWay)->Arg(64)->Arg(1024)->Arg(10240)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Tested first, so that the spawned copy makes no root or children of its own.
  if (argc >= 2 && std::strcmp(argv[1], "--pipe-server") == 0) return RunPipeServer();

  char tmpl[] = "/tmp/tovbench.XXXXXX";
  const char* root = ::mkdtemp(tmpl);
  if (!root) return 1;
  ::setenv("TOV_MACHINE_ROOT", root, 1);

  // The pipe server: this program again, in its own process.
  char self[4096];
  // readlink writes no terminator, hence the byte kept free for it.
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (len <= 0) return 1;
  self[len] = 0;
  char arg1[] = "--pipe-server";
  char* sargv[] = {self, arg1, nullptr};
  pid_t server = -1;
  // Spawned after setenv, so the server inherits the same root, and before socketpair, so it holds
  // no copy of those descriptors.
  if (::posix_spawn(&server, self, nullptr, nullptr, sargv, environ) != 0) return 1;

  // The raw peer: a forked child on a socket pair.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return 1;
  const pid_t raw = ::fork();
  // The child drops its copy of the parent's end; otherwise its recv would never report the close.
  if (raw == 0) {
    ::close(sv[0]);
    ::_exit(RunRawPeer(sv[1]));
  }
  ::close(sv[1]);
  g_rawFd = sv[0];

  BenchClient client;
  PipeClientConfig cfg;
  cfg.strPipeName = kPipe;
  cfg.nRecvBufferSize = kBuffer;
  bool connected = false;
  // The server may still be starting, so connecting is retried for about 5 seconds (50 tries, 100
  // ms apart).
  for (int i = 0; i < 50 && !connected; ++i) {
    connected = client.Connect(cfg);
    if (!connected) ::usleep(100000);
  }
  int rc = 1;
  if (connected) {
    g_client = &client;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rc = 0;
  }
  client.Disconnect();
  ::close(g_rawFd);
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  ::waitpid(raw, nullptr, 0);
  std::filesystem::remove_all(root);
  return rc;
}
