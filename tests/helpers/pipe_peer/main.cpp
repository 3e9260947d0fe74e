// pipe_peer server <pipe name>
//   Echo server: greets each client with message 7 carrying its own process id,
//   answers message N with N + 1000 and the same payload followed by the
//   client's process id as the server saw it. Runs until killed.
// pipe_peer client <pipe name> <count>
//   Sends <count> messages of id 5 and waits for every answer; exit code 0 when
//   all came back in order.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/PipeClient.h"
#include "common/PipeServer.h"
#include "platform/text/Text.h"

namespace {

class EchoServer : public CPipeServer {
 public:
  void OnConnect(PipeConnection* c) override {
    const int32_t pid = ::getpid();
    auto hello = MakePipeMessage(7, &pid, sizeof(pid));
    SendTo(hello.data(), c->PipeId());
  }
  int OnReceive(int nPipeId, const PipeMessage& msg) override {
    npipe::PeerCred peer;
    GetPeer(nPipeId, peer);
    std::string payload(reinterpret_cast<const char*>(msg.Payload()), msg.PayloadSize());
    payload.append(reinterpret_cast<const char*>(&peer.pid), sizeof(peer.pid));
    auto reply = MakePipeMessage(msg.Id() + 1000, payload.data(), payload.size());
    SendTo(reply.data(), nPipeId);
    return CPipeServer::OnReceive(nPipeId, msg);
  }
};

class CountingClient : public CPipeClient {
 public:
  int OnReceive(const PipeMessage& msg) override {
    std::lock_guard<std::mutex> g(m);
    if (msg.Id() == 1005) {
      int32_t seq = -1;
      if (msg.PayloadSize() >= 4) std::memcpy(&seq, msg.Payload(), 4);
      if (seq == answers) ++answers;
      else bad = true;
    }
    cv.notify_all();
    return CPipeClient::OnReceive(msg);
  }
  std::mutex m;
  std::condition_variable cv;
  int answers = 0;
  bool bad = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const CString name = text::FromUtf8(argv[2]);
  if (mode == "server") {
    EchoServer server;
    PipeConfig cfg;
    cfg.nMaxConnections = 4;
    cfg.nInBufferSize = cfg.nOutBufferSize = 1024;
    cfg.strPipeName = name;
    server.Start(cfg);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (mode == "client" && argc >= 4) {
    const int count = std::atoi(argv[3]);
    CountingClient client;
    PipeClientConfig cfg;
    cfg.strPipeName = name;
    cfg.nRecvBufferSize = 1024;
    if (!client.Connect(cfg)) return 3;
    for (int32_t i = 0; i < count; ++i) {
      auto m = MakePipeMessage(5, &i, sizeof(i));
      if (!client.Send(m.data())) return 4;
    }
    std::unique_lock<std::mutex> g(client.m);
    const bool all = client.cv.wait_for(g, std::chrono::seconds(20), [&] { return client.answers == count || client.bad; });
    const bool ok = all && !client.bad;
    g.unlock();
    client.Disconnect();
    return ok ? 0 : 5;
  }
  return 2;
}
