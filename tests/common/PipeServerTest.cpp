#include <unistd.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>

#include "PipeTestSupport.h"
#include "platform/pipe/Pipe.h"
#include "support/Wait.h"

namespace {

using namespace pipetest;

class PipeServerTest : public PipeFixture {};

// A raw client: bytes exactly as given, one packet per write.
npipe::Connection RawConnect() {
  npipe::Connection c;
  testsupport::WaitUntil([&] { return npipe::Connect(kPipe, c); });
  return c;
}

bool RawSend(npipe::Connection& c, const std::vector<uint8_t>& bytes) { return c.Send(bytes.data(), bytes.size(), 1000); }

// OnDisconnect comes before the connection leaves the list.
bool WaitForCount(CPipeServer& s, int n) {
  return testsupport::WaitUntil([&] { return s.GetConnectionCount() == n; });
}

std::vector<uint8_t> Header(int32_t id, uint32_t size) {
  std::vector<uint8_t> h(8);
  PipeMessageHeader{id, size}.Write(h.data());
  return h;
}

TEST(PipeMessageFraming, SplitsOnlyWholeConsistentMessages) {
  auto cat = [](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  auto withTail = [](std::vector<uint8_t> h, size_t tail) {
    h.resize(h.size() + tail, 'x');
    return h;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t messages;  // 0 = rejected
  } cases[] = {
      {"header only", Header(1, 8), 1},
      {"with payload", withTail(Header(1, 12), 4), 1},
      {"two back to back", cat({Msg(1, "ab"), Msg(2, "cde")}), 2},
      {"short of a header", {1, 0, 0, 0}, 0},
      {"size below the header", withTail(Header(1, 4), 4), 0},
      {"size larger than what arrived", withTail(Header(1, 100), 12), 0},
      {"size smaller than what arrived", withTail(Header(1, 10), 12), 0},
      {"whole message then a torn one", cat({Msg(1, "ab"), Header(2, 50)}), 0},
      {"nothing", {}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<size_t, uint32_t>> out;
    const bool ok = SplitPipeMessages(c.bytes.data(), c.bytes.size(), out);
    EXPECT_EQ(ok, c.messages != 0) << c.what;
    EXPECT_EQ(out.size(), c.messages) << c.what;
  }
}

TEST_F(PipeServerTest, RoundTripRecordsThePeerAndCallsConnectAndDisconnectOnce) {
  RecordingServer server;
  server.handler = [&](int id, const PipeMessage& m) {
    auto reply = Msg(m.Id() + 1000, std::string(reinterpret_cast<const char*>(m.Payload()), m.PayloadSize()));
    EXPECT_TRUE(server.SendTo(reply.data(), id));
  };
  ASSERT_TRUE(server.StartOn());
  RecordingClient client;
  ASSERT_TRUE(client.Connect(RecordingClient::Config(0)));
  ASSERT_TRUE(client.SendMsg(5, "hello"));
  ASSERT_TRUE(client.Wait([&] { return client.received.size() == 1; }));
  EXPECT_EQ(client.received[0].id, 1005);
  EXPECT_EQ(client.received[0].payload, "hello");
  ASSERT_EQ(server.received.size(), 1u);
  EXPECT_EQ(server.received[0].pipeId, 0);

  ASSERT_EQ(server.peers.size(), 1u);
  EXPECT_EQ(server.peers[0].pid, ::getpid());
  EXPECT_TRUE(server.IsPeerPrivileged(0));
  npipe::PeerCred cred;
  EXPECT_FALSE(server.GetPeer(7, cred));
  EXPECT_TRUE(client.GetServerPeer(cred));
  EXPECT_EQ(cred.pid, ::getpid());

  client.Disconnect();
  ASSERT_TRUE(server.Wait([&] { return server.disconnects.size() == 1; }));
  EXPECT_TRUE(WaitForCount(server, 0));
  server.Stop();
  EXPECT_EQ(server.connects, std::vector<int>{0});
  EXPECT_EQ(server.disconnects, std::vector<int>{0});
}

TEST_F(PipeServerTest, InconsistentMessagesAreRejectedAndWholeOnesAllDelivered) {
  RecordingServer server;
  ASSERT_TRUE(server.StartOn(4, 64));
  npipe::Connection c = RawConnect();
  ASSERT_TRUE(c.IsOpen());
  // A long message leaves bytes in the read buffer that a later short one must not show.
  const std::string longPayload(40, 'L');
  ASSERT_TRUE(RawSend(c, Msg(1, longPayload)));
  ASSERT_TRUE(RawSend(c, {1, 0, 0, 0}));                 // 4 bytes
  auto torn = Header(2, 40);
  torn.resize(20, 'T');
  ASSERT_TRUE(RawSend(c, torn));                          // says 40, 20 arrived
  auto tiny = Header(3, 4);
  ASSERT_TRUE(RawSend(c, tiny));                          // size below the header
  ASSERT_TRUE(RawSend(c, Msg(4, std::string(100, 'B'))));  // larger than the buffer
  auto two = Msg(5, "x");
  auto second = Msg(6, "yz");
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(RawSend(c, two));                           // two whole messages in one write
  ASSERT_TRUE(RawSend(c, Msg(7, "s")));
  ASSERT_TRUE(server.Wait([&] { return server.received.size() >= 4; }));
  ASSERT_TRUE(server.Wait([&] { return server.received.back().id == 7; }));
  std::vector<int32_t> ids;
  for (const auto& r : server.received) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 5, 6, 7}));
  const Received& last = server.received.back();
  EXPECT_EQ(last.payload, "s");
  EXPECT_EQ(last.whole, Msg(7, "s"));  // nothing of the longer message before it
  EXPECT_EQ(server.GetConnectionCount(), 1);  // the connection stays open

  // A client that dies after a torn message: nothing more is dispatched, one disconnect.
  ASSERT_TRUE(RawSend(c, torn));
  c.Close();
  ASSERT_TRUE(server.Wait([&] { return server.disconnects.size() == 1; }));
  EXPECT_EQ(server.Count(), 4u);
}

TEST_F(PipeServerTest, MinusOneEndsDispatchingButNotTheConnection) {
  RecordingServer server;
  ASSERT_TRUE(server.StartOn());
  RecordingClient client;
  ASSERT_TRUE(client.Connect(RecordingClient::Config(0)));
  ASSERT_TRUE(client.SendMsg(1));
  ASSERT_TRUE(client.SendMsg(-1));
  ASSERT_TRUE(client.SendMsg(2));
  ASSERT_TRUE(server.Wait([&] { return server.received.size() == 1; }));
  // The -1 goes no further than PreCheck and nothing after it is dispatched.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.Count(), 1u);
  EXPECT_EQ(server.received[0].id, 1);
  // The connection is still there both ways.
  auto hello = Msg(9);
  EXPECT_TRUE(server.SendTo(hello.data(), 0));
  ASSERT_TRUE(client.Wait([&] { return client.received.size() == 1; }));
  EXPECT_TRUE(client.SendMsg(3));
  EXPECT_EQ(server.GetConnectionCount(), 1);
}

TEST_F(PipeServerTest, ConnectionLimitHoldsAndIdsStayUnique) {
  RecordingServer server;
  ASSERT_TRUE(server.StartOn(2));
  npipe::Connection a = RawConnect();
  ASSERT_TRUE(server.Wait([&] { return server.connects.size() == 1; }));
  npipe::Connection b = RawConnect();
  ASSERT_TRUE(server.Wait([&] { return server.connects.size() == 2; }));
  // A third client waits: its message is not dispatched while two are connected.
  npipe::Connection c = RawConnect();
  ASSERT_TRUE(c.IsOpen());
  ASSERT_TRUE(RawSend(c, Msg(3)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.Count(), 0u);
  EXPECT_EQ(server.GetConnectionCount(), 2);
  // A (id 0) leaves: C is accepted and gets an id that B (id 1) does not have.
  a.Close();
  ASSERT_TRUE(server.Wait([&] { return server.received.size() == 1; }));
  EXPECT_EQ(server.connects, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(server.received[0].pipeId, 0);
  EXPECT_EQ(server.GetConnectionCount(), 2);
}

TEST_F(PipeServerTest, SendToUnknownIdAndBroadcastWithoutClientsFail) {
  RecordingServer server;
  ASSERT_TRUE(server.StartOn());
  auto m = Msg(1);
  EXPECT_FALSE(server.Broadcast(m.data()));
  EXPECT_FALSE(server.SendTo(m.data(), 0));
  npipe::Connection a = RawConnect();
  npipe::Connection b = RawConnect();
  ASSERT_TRUE(server.Wait([&] { return server.connects.size() == 2; }));
  EXPECT_FALSE(server.SendTo(m.data(), 5));
  EXPECT_TRUE(server.Broadcast(m.data()));
  char buf[16];
  size_t n = 0;
  ASSERT_TRUE(a.Recv(buf, sizeof(buf), &n));
  EXPECT_EQ(n, 8u);
  ASSERT_TRUE(b.Recv(buf, sizeof(buf), &n));
  auto bad = Header(1, 4);
  EXPECT_FALSE(server.Broadcast(bad.data()));
}

TEST_F(PipeServerTest, ClientThatNeverReadsIsDroppedInsteadOfStallingSends) {
  RecordingServer server;
  ASSERT_TRUE(server.StartOn(4, 1024));
  npipe::Connection stuck = RawConnect();
  ASSERT_TRUE(server.Wait([&] { return server.connects.size() == 1; }));
  auto big = Msg(1, std::string(1000, 'z'));
  bool failed = false;
  for (int i = 0; i < 100000 && !failed; ++i) failed = !server.SendTo(big.data(), 0);
  ASSERT_TRUE(failed);
  ASSERT_TRUE(server.Wait([&] { return server.disconnects.size() == 1; }));
  EXPECT_TRUE(WaitForCount(server, 0));
  // Others are served as before.
  RecordingClient client;
  ASSERT_TRUE(client.Connect(RecordingClient::Config(0)));
  ASSERT_TRUE(server.Wait([&] { return server.connects.size() == 2; }));
  EXPECT_TRUE(server.Broadcast(big.data()));
}

TEST_F(PipeServerTest, StopWithAHandlerBlockedReturnsAndCallsNothingMore) {
  RecordingServer server;
  // Shared with the handler, which outlives Stop.
  auto entered = std::make_shared<thr::Event>(true, false);
  auto release = std::make_shared<thr::Event>(true, false);
  auto returned = std::make_shared<thr::Event>(true, false);
  server.handler = [entered, release, returned](int, const PipeMessage& m) {
    if (m.Id() == 1) {
      entered->Set();
      release->Wait(120000);
      returned->Set();
    }
  };
  ASSERT_TRUE(server.StartOn());
  RecordingClient client;
  ASSERT_TRUE(client.Connect(RecordingClient::Config(0)));
  ASSERT_TRUE(client.SendMsg(1));
  ASSERT_TRUE(entered->Wait(60000));
  ASSERT_TRUE(client.SendMsg(2));  // queued behind the blocked handler

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server.Stop();
    stopped = true;
  });
  // Stop gives up on the receive thread after its bound and returns with the handler still blocked.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return stopped.load(); }));
  EXPECT_FALSE(returned->IsSet());
  // The owner hears of the connection's end before Stop returns, handler or not.
  {
    std::lock_guard<std::mutex> g(server.m);
    EXPECT_EQ(server.disconnects, std::vector<int>{0});
  }
  release->Set();
  stopper.join();
  ASSERT_TRUE(returned->Wait(60000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.Count(), 1u);  // the queued message is not dispatched after Stop
  EXPECT_EQ(server.GetConnectionCount(), 0);
  std::lock_guard<std::mutex> g(server.m);
  EXPECT_EQ(server.disconnects, std::vector<int>{0});  // and only once
}

// A client leaves while a handler of its connection blocks past the receive thread's
// wait: its OnDisconnect comes once, when the handler returns or from Stop,
// whichever is first, and never again.
TEST_F(PipeServerTest, ClientGoneDuringALongHandlerIsDisconnectedExactlyOnce) {
  for (const bool stopFirst : {false, true}) {
    SCOPED_TRACE(stopFirst ? "Stop before the handler returns" : "handler returns first");
    RecordingServer server;
    auto entered = std::make_shared<thr::Event>(true, false);
    auto release = std::make_shared<thr::Event>(true, false);
    auto returned = std::make_shared<thr::Event>(true, false);
    server.handler = [entered, release, returned](int, const PipeMessage& m) {
      if (m.Id() != 1) return;
      entered->Set();
      release->Wait(120000);
      returned->Set();
    };
    ASSERT_TRUE(server.StartOn());
    {
      RecordingClient client;
      ASSERT_TRUE(client.Connect(RecordingClient::Config(0)));
      ASSERT_TRUE(client.SendMsg(1));
      ASSERT_TRUE(entered->Wait(60000));
    }
    // The receive thread gives up on the blocked dispatch thread and unlists the connection.
    ASSERT_TRUE(WaitForCount(server, 0));
    {
      std::lock_guard<std::mutex> g(server.m);
      EXPECT_TRUE(server.disconnects.empty());  // never under its own running handler
    }
    if (stopFirst) {
      server.Stop();  // waits its bound for the handler, then reports the end
      std::lock_guard<std::mutex> g(server.m);
      EXPECT_EQ(server.disconnects, std::vector<int>{0});
    }
    release->Set();
    ASSERT_TRUE(returned->Wait(60000));
    ASSERT_TRUE(server.Wait([&] { return server.disconnects.size() == 1; }));
    server.Stop();
    std::lock_guard<std::mutex> g(server.m);
    EXPECT_EQ(server.disconnects, std::vector<int>{0});
  }
}

TEST_F(PipeServerTest, StopWithIdleClientsDisconnectsEachOnce) {
  RecordingServer server;
  ASSERT_TRUE(server.StartOn());
  RecordingClient c1, c2;
  ASSERT_TRUE(c1.Connect(RecordingClient::Config(0)));
  ASSERT_TRUE(c2.Connect(RecordingClient::Config(0)));
  ASSERT_TRUE(server.Wait([&] { return server.connects.size() == 2; }));
  server.Stop();
  EXPECT_EQ(server.disconnects.size(), 2u);
  EXPECT_EQ(server.GetConnectionCount(), 0);
  // The clients see the server go (without reconnect they stay disconnected).
  ASSERT_TRUE(c1.Wait([&] { return c1.disconnects == 1; }));
  EXPECT_FALSE(c1.IsConnected());
  // Nobody listens any more.
  npipe::Connection none;
  EXPECT_FALSE(npipe::Connect(kPipe, none));
}

}  // namespace

namespace {

// Rights go by each message's writer: messages that a forked process writes between
// those of the process that connected are each handed on with their own writer,
// also within one batch of the queue.
TEST_F(PipeServerTest, EachMessageIsHandedOnWithTheProcessThatWroteIt) {
  RecordingServer server;
  std::mutex m;
  std::vector<std::pair<int32_t, int32_t>> seen;  // message id, writer's process id
  std::atomic<bool> release{false};
  server.handler = [&](int, const PipeMessage& msg) {
    {
      std::lock_guard<std::mutex> g(m);
      seen.emplace_back(msg.Id(), msg.Sender().valid ? msg.Sender().pid : -1);
    }
    // The first handler waits, so the others queue up behind it as one batch.
    for (int i = 0; msg.Id() == 1 && !release && i < 2000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  ASSERT_TRUE(server.StartOn());
  npipe::Connection c = RawConnect();
  ASSERT_TRUE(c.IsOpen());
  ASSERT_TRUE(RawSend(c, Msg(1, "a")));
  ASSERT_TRUE(server.Wait([&] { return server.received.size() == 1; }));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(RawSend(c, Msg(2, "b")) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(RawSend(c, Msg(3, "c")));
  release = true;
  ASSERT_TRUE(server.Wait([&] { return server.received.size() == 3; }));
  server.Stop();
  const std::vector<std::pair<int32_t, int32_t>> want = {{1, ::getpid()}, {2, child}, {3, ::getpid()}};
  EXPECT_EQ(seen, want);
}

// The listener is caught inside a connection's OnConnect when the stop comes: the stop
// returns after its bound, the owners let the server go, and the listener, once it
// goes on, still works on a live server; the last holder frees it.
TEST_F(PipeServerTest, ListenerOutlivingTheStopKeepsTheServerUntilItIsDone) {
  struct Shared {
    thr::Event entered{true, false}, release{true, false}, destroyed{true, false};
  };
  class SlowConnectServer : public CPipeServer {
   public:
    explicit SlowConnectServer(std::shared_ptr<Shared> s) : s_(std::move(s)) {
      m_waits.nListenerMs = 50;
      m_waits.nRecvThreadMs = 50;
    }
    ~SlowConnectServer() override {
      Stop();
      s_->destroyed.Set();
    }
    void OnConnect(PipeConnection* c) override {
      s_->entered.Set();
      s_->release.Wait(120000);
      lastConnected_ = c->PipeId();  // the server's own state, after the stop
    }

   private:
    std::shared_ptr<Shared> s_;
    int lastConnected_ = -1;
  };
  auto shared = std::make_shared<Shared>();
  auto server = std::make_shared<SlowConnectServer>(shared);
  PipeConfig c;
  c.nMaxConnections = 4;
  c.nInBufferSize = c.nOutBufferSize = 256;
  c.strPipeName = kPipe;
  ASSERT_TRUE(server->Start(c));
  RecordingClient client;
  ASSERT_TRUE(client.Connect(RecordingClient::Config(0)));
  ASSERT_TRUE(shared->entered.Wait(60000));

  server->Stop();
  server.reset();
  EXPECT_FALSE(shared->destroyed.IsSet());  // the listener still has it

  shared->release.Set();
  EXPECT_TRUE(shared->destroyed.Wait(60000));
}

}  // namespace
