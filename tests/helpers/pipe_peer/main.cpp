// pipe_peer server <pipe name>
//   Echo server: greets each client with message 7 carrying its own process id,
//   answers message N with N + 1000 and the same payload followed by the
//   client's process id as the server saw it. Runs until killed.
// pipe_peer client <pipe name> <count>
//   Sends <count> messages of id 5 and waits for every answer; exit code 0 when
//   all came back in order.
// pipe_peer flood <pipe name> <bytes> <packet bytes> [uid] [id] [message bytes]
//   An abusive peer: <bytes> of 8-byte messages of id 4 (or of that id and size,
//   payload zero), packed into packets of <packet bytes>, as fast as the server
//   takes them; prints "sent" and exits 0 once all are written.
// pipe_peer forked <pipe name> <uid> login|exclude <user name|Windows path> <program> [args...]
//   A peer that shares its connection: connects, forks, and the process that
//   connected execs <program> (the agent's) while the forked one, once it sees that,
//   speaks on the connection: "login" sends the agent login with that user name and
//   keeps the connection until its input ends; "exclude" hands back an
//   "EICAR-Test-File" detection in that file on the on-demand pipe, answers it with
//   Exclude and prints "result R for N" with the service's answer.
// pipe_peer hold <pipe name> <count> <probe 0|1> [uid]
//   Opens <count> connections and keeps them until its input ends. Prints
//   "connected <n>" with those made, or with probe (for a server that answers
//   message 5) "held <n>" with those the server answered.
// pipe_peer update <pipe name>
//   The user interface on the update-service pipe (the name is the client's own):
//   prints "connected", then for each input line "gui", "cancel" or "report" asks for
//   a GUI update, cancels one or asks to send the report, and prints "sent <line>";
//   "become <uid>" makes the process that account from then on, on the connection it
//   made before, and prints "became <uid>". Prints "status <code> <arg>" for each
//   status heard and "report <code> <arg>" for each report status. Disconnects when
//   its input ends.
// With [uid] (when run as root) the peer first becomes that account.
#include <grp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/MalInfoMessage.h"
#include "common/OndemandMessages.h"
#include "common/PipeClient.h"
#include "common/PipeServer.h"
#include "common/WireBytes.h"
#include "UpdateClient.h"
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

int Flood(const CString& name, long bytes, long packet, int32_t id, uint32_t size) {
  npipe::Connection c;
  if (!ConnectSoon(name, c)) return 3;
  const long perPacket = std::max<long>(packet / size, 1);
  std::vector<uint8_t> buf(static_cast<size_t>(perPacket) * size, 0);
  for (long i = 0; i < perPacket; ++i) PipeMessageHeader{id, size}.Write(buf.data() + size * i);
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

class PrintingUpdateClient : public tovagent::UpdateGuiClient {
 public:
  int OnReceive(const PipeMessage& msg) override {
    if ((msg.Id() == kStatus || msg.Id() == kReportStatus) && msg.Size() >= 16) {
      std::printf("%s %d %d\n", msg.Id() == kStatus ? "status" : "report", wire::LoadI32(msg.Data() + 8),
                  wire::LoadI32(msg.Data() + 12));
      std::fflush(stdout);
    }
    return UpdateGuiClient::OnReceive(msg);
  }
};

int Update() {
  PrintingUpdateClient client;
  if (!client.Open()) return 3;
  std::printf("connected\n");
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    const std::string what = std::string(line).substr(0, std::strcspn(line, "\r\n"));
    if (what.rfind("become ", 0) == 0) {
      const uid_t uid = static_cast<uid_t>(std::atoi(what.c_str() + 7));
      const bool became =
          ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
      std::printf("%s %u\n", became ? "became" : "stayed", uid);
      std::fflush(stdout);
      continue;
    }
    bool sent = false;
    if (what == "gui") sent = client.RequestUpdate(1);
    else if (what == "cancel") sent = client.Cancel();
    else if (what == "report") sent = client.RequestReport();
    std::printf("%s %s\n", sent ? "sent" : "unsent", what.c_str());
    std::fflush(stdout);
  }
  client.Disconnect();
  return 0;
}

std::string ExeOf(pid_t pid) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The forked side: waits (bounded) until the process that connected runs the other
// program, then speaks in its place.
int SpeakForked(npipe::Connection& c, pid_t connector, const std::string& mine, const std::string& what,
                const std::string& arg) {
  for (int i = 0; i < 2000 && (ExeOf(connector).empty() || ExeOf(connector) == mine); ++i) ::usleep(5000);
  if (what == "login") {
    std::vector<uint8_t> payload;
    for (char16_t u : text::FromUtf8(arg)) {
      payload.push_back(static_cast<uint8_t>(u));
      payload.push_back(static_cast<uint8_t>(u >> 8));
    }
    payload.push_back(0);
    payload.push_back(0);
    const auto m = MakePipeMessage(0x10000000, payload.data(), payload.size());
    if (!c.Send(m.data(), m.size(), 5000)) return 4;
    std::printf("sent\n");
    std::fflush(stdout);
    char b;
    while (::read(0, &b, 1) > 0) {
    }
    return 0;
  }
  MalInfoMessage info;
  info.no = 1;
  info.malwareName = u"EICAR-Test-File";
  info.path = text::FromUtf8(arg);
  const auto handBack = info.Encode();
  ScanTreatMessage treat;
  treat.no = 1;
  treat.treatType = 4;
  const auto answer = treat.Encode();
  if (!c.Send(handBack.data(), handBack.size(), 5000) || !c.Send(answer.data(), answer.size(), 5000)) return 4;
  for (;;) {
    uint8_t buf[2048];
    size_t got = 0;
    if (!c.Recv(buf, sizeof buf, &got)) return 5;
    TreatResultMessage r;
    if (got >= 8 && PipeMessage(buf, 8).Id() == 17 && TreatResultMessage::Decode(buf, got, r)) {
      std::printf("result %d for %d\n", r.result, r.no);
      std::fflush(stdout);
      return 0;
    }
  }
}

int Forked(const CString& name, int argc, char** argv) {
  npipe::Connection c;
  if (!ConnectSoon(name, c)) return 3;
  const pid_t connector = ::getpid();
  const std::string mine = ExeOf(connector);
  const pid_t child = ::fork();
  if (child < 0) return 7;
  if (child == 0) ::_exit(SpeakForked(c, connector, mine, argv[4], argv[5]));
  ::execv(argv[6], argv + 6);
  return 8;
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
    const int32_t id = argc > 6 ? static_cast<int32_t>(std::strtol(argv[6], nullptr, 0)) : 4;
    const uint32_t size = argc > 7 ? static_cast<uint32_t>(std::atol(argv[7])) : 8;
    if (size < 8) return 2;
    return Flood(name, std::atol(argv[3]), std::atol(argv[4]), id, size);
  }
  if (mode == "forked" && argc >= 7) {
    if (!BecomeUser(argc, argv, 3)) return 6;
    return Forked(name, argc, argv);
  }
  if (mode == "update") return Update();
  if (mode == "hold" && argc >= 5) {
    if (!BecomeUser(argc, argv, 5)) return 6;
    return Hold(name, std::atoi(argv[3]), std::atoi(argv[4]) != 0);
  }
  return 2;
}
