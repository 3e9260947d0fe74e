// pipe_peer server <pipe name>
//   Echo server: greets each client with message 7 carrying its own process id,
//   answers message N with N + 1000 and the same payload followed by the
//   client's process id as the server saw it. Runs until killed.
// pipe_peer client <pipe name> <count>
//   Sends <count> messages of id 5 and waits for every answer; exit code 0 when
//   all came back in order.
// pipe_peer flood <pipe name> <bytes> <packet bytes> [uid]
//   An abusive peer: <bytes> of 8-byte messages of id 4, packed into packets of
//   <packet bytes>, as fast as the server takes them; prints "sent" and exits 0
//   once all are written.
// pipe_peer hold <pipe name> <count> <probe 0|1> [uid]
//   Opens <count> connections and keeps them until its input ends. Prints
//   "connected <n>" with those made, or with probe (for a server that answers
//   message 5) "held <n>" with those the server answered.
// With [uid] (when run as root) the peer first becomes that account.
#include <grp.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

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

// Becomes the account; true when there is nothing to do.
bool BecomeUser(int argc, char** argv, int at) {
  if (argc <= at) return true;
  const uid_t uid = static_cast<uid_t>(std::atoi(argv[at]));
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// Connects within a bound: the server may still be starting.
bool ConnectSoon(const CString& name, npipe::Connection& c) {
  // Bounded at a minute: the server may come up late on a busy machine.
  for (int i = 0; i < 6000; ++i) {
    if (npipe::Connect(name, c)) return true;
    ::usleep(10000);
  }
  return false;
}

int Flood(const CString& name, long bytes, long packet) {
  npipe::Connection c;
  if (!ConnectSoon(name, c)) return 3;
  const long perPacket = packet / 8;
  std::vector<uint8_t> buf(static_cast<size_t>(perPacket) * 8);
  for (long i = 0; i < perPacket; ++i) PipeMessageHeader{4, 8}.Write(buf.data() + 8 * i);
  for (long sent = 0; sent < bytes; sent += static_cast<long>(buf.size()))
    if (!c.Send(buf.data(), buf.size(), 60000)) return 4;
  std::printf("sent\n");
  std::fflush(stdout);
  return 0;
}

// Opens the connections one after another (a busy pipe is tried again for a
// while). With probe, a message goes out on each and only those answered count.
int Hold(const CString& name, int count, bool probe) {
  std::vector<npipe::Connection> held(static_cast<size_t>(count));
  int open = 0;
  for (auto& c : held) {
    for (int i = 0; i < 200 && !npipe::Connect(name, c); ++i) ::usleep(10000);
    open += c.IsOpen();
  }
  if (probe) {
    open = 0;
    const auto ping = MakePipeMessage(5);
    for (auto& c : held) {
      if (!c.IsOpen() || !c.Send(ping.data(), ping.size(), 5000)) continue;
      pollfd p{c.Fd(), POLLIN, 0};
      uint8_t buf[64];
      size_t got = 0;
      // A refused connection ends; an answer comes once the listener got to it.
      if (::poll(&p, 1, 20000) == 1 && c.Recv(buf, sizeof buf, &got)) ++open;
    }
  }
  std::printf("%s %d\n", probe ? "held" : "connected", open);
  std::fflush(stdout);
  char b;
  while (::read(0, &b, 1) > 0) {
  }
  return 0;
}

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
  if (mode == "flood" && argc >= 5) {
    if (!BecomeUser(argc, argv, 5)) return 6;
    return Flood(name, std::atol(argv[3]), std::atol(argv[4]));
  }
  if (mode == "hold" && argc >= 5) {
    if (!BecomeUser(argc, argv, 5)) return 6;
    return Hold(name, std::atoi(argv[3]), std::atoi(argv[4]) != 0);
  }
  return 2;
}
