#include <algorithm>
#include <atomic>
#include <future>

#include "PipeTestSupport.h"

namespace {

using namespace pipetest;

class PipeClientTest : public PipeFixture {};

TEST_F(PipeClientTest, ConnectOnceWithoutServerFails) {
  RecordingClient client;
  EXPECT_FALSE(client.Connect(RecordingClient::Config(0)));
  EXPECT_FALSE(client.IsConnected());
  EXPECT_FALSE(client.SendMsg(1));
  EXPECT_EQ(client.GetConnectCount(), 0);
  client.Disconnect();  // never connected: returns at once
}

TEST_F(PipeClientTest, ReconnectingClientFindsALateServerAndComesBackAfterARestart) {
  RecordingClient client;
  ASSERT_TRUE(client.Connect(RecordingClient::Config(1, 50)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(client.IsConnected());

  auto server = std::make_unique<RecordingServer>();
  ASSERT_TRUE(server->StartOn());
  ASSERT_TRUE(client.Wait([&] { return client.connects == 1; }));
  ASSERT_TRUE(client.SendMsg(1));
  ASSERT_TRUE(server->Wait([&] { return server->received.size() == 1; }));

  server->Stop();
  server.reset();
  ASSERT_TRUE(client.Wait([&] { return client.disconnects == 1; }));

  server = std::make_unique<RecordingServer>();
  ASSERT_TRUE(server->StartOn());
  ASSERT_TRUE(client.Wait([&] { return client.connects == 2; }));
  ASSERT_TRUE(client.SendMsg(2));
  ASSERT_TRUE(server->Wait([&] { return server->received.size() == 1; }));
  EXPECT_EQ(server->received[0].id, 2);
  EXPECT_EQ(client.GetConnectCount(), 2);
  client.Disconnect();
  EXPECT_FALSE(client.IsConnected());
}

TEST_F(PipeClientTest, DisconnectStopsReconnectingForGood) {
  RecordingClient client;
  ASSERT_TRUE(client.Connect(RecordingClient::Config(1, 10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  client.Disconnect();
  // A server that comes up afterwards is never connected to.
  RecordingServer server;
  ASSERT_TRUE(server.StartOn());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(client.GetConnectCount(), 0);
  EXPECT_TRUE(server.connects.empty());
}

TEST_F(PipeClientTest, DisconnectWaitsForAConnectInFlight) {
  RecordingServer server;
  ASSERT_TRUE(server.StartOn());
  RecordingClient client;
  // Connect from another thread while Disconnect runs here: afterwards the
  // client is disconnected and its threads are gone, whichever came first.
  std::thread t([&] { client.Connect(RecordingClient::Config(0)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  client.Disconnect();
  t.join();
  client.Disconnect();
  EXPECT_FALSE(client.IsConnected());
  ASSERT_TRUE(server.Wait([&] { return server.disconnects.size() == server.connects.size(); }));
}

TEST_F(PipeClientTest, MinusOneEndsDispatchingButTheClientStaysConnected) {
  RecordingServer server;
  ASSERT_TRUE(server.StartOn());
  RecordingClient client;
  ASSERT_TRUE(client.Connect(RecordingClient::Config(0)));
  ASSERT_TRUE(server.Wait([&] { return server.connects.size() == 1; }));
  for (int32_t id : {1, -1, 2}) {
    auto m = Msg(id);
    ASSERT_TRUE(server.SendTo(m.data(), 0));
  }
  ASSERT_TRUE(client.Wait([&] { return client.received.size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(client.received.size(), 2u);  // 1 and the -1 itself; nothing after
  EXPECT_EQ(client.received[1].id, -1);
  EXPECT_TRUE(client.IsConnected());
  EXPECT_TRUE(client.SendMsg(3));
  ASSERT_TRUE(server.Wait([&] { return server.received.size() == 1; }));
}

TEST_F(PipeClientTest, BlockedHandlerOfALostConnectionNeverDrainsTheNextOne) {
  RecordingClient client;
  // Shared with the handler, which may outlive its wait.
  auto release = std::make_shared<thr::Event>(true, false);
  auto entered = std::make_shared<thr::Event>(true, false);
  auto blocked = std::make_shared<std::atomic<int>>(0);
  client.handler = [release, entered, blocked](const PipeMessage& m) {
    if (m.Id() == 1) {
      ++*blocked;
      entered->Set();
      release->Wait(120000);
    }
  };
  ASSERT_TRUE(client.Connect(RecordingClient::Config(1, 10)));
  auto server = std::make_unique<RecordingServer>();
  ASSERT_TRUE(server->StartOn());
  ASSERT_TRUE(server->Wait([&] { return server->connects.size() == 1; }));
  for (int32_t id : {1, 100}) {
    auto m = Msg(id);
    ASSERT_TRUE(server->SendTo(m.data(), 0));
  }
  ASSERT_TRUE(entered->Wait(60000));
  server.reset();  // the server goes while the handler is blocked

  server = std::make_unique<RecordingServer>();
  ASSERT_TRUE(server->StartOn());
  ASSERT_TRUE(client.Wait([&] { return client.connects == 2; }));
  ASSERT_TRUE(server->Wait([&] { return server->connects.size() == 1; }));
  auto m = Msg(2);
  ASSERT_TRUE(server->SendTo(m.data(), 0));
  ASSERT_TRUE(client.Wait([&] { return client.received.size() == 2; }));
  EXPECT_EQ(client.received[1].id, 2);
  release->Set();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The message queued behind the blocked handler belonged to the lost connection.
  EXPECT_EQ(client.received.size(), 2u);
  EXPECT_EQ(blocked->load(), 1);
  client.Disconnect();
}

TEST_F(PipeClientTest, ReceivedMessagesHoldExactlyTheirOwnBytes) {
  RecordingServer server;
  ASSERT_TRUE(server.StartOn());
  RecordingClient client;  // receive buffer 256
  ASSERT_TRUE(client.Connect(RecordingClient::Config(0)));
  ASSERT_TRUE(server.Wait([&] { return server.connects.size() == 1; }));
  // A long message first: a later short one must not show its bytes.
  for (const std::string& payload : {std::string(200, 'L'), std::string("abcd")}) {
    auto m = Msg(3, payload);
    ASSERT_TRUE(server.SendTo(m.data(), 0));
  }
  ASSERT_TRUE(client.Wait([&] { return client.received.size() == 2; }));
  EXPECT_EQ(client.received[1].payload, "abcd");
  for (const Received& r : client.received) {
    const size_t size = 8 + r.payload.size();
    ASSERT_EQ(r.whole.size(), size);
    EXPECT_EQ(std::string(r.whole.begin() + 8, r.whole.end()), r.payload);
  }
}

// Runs f on a thread of its own and tells whether it returned within the bound
// (a client that deadlocks fails the test instead of hanging it).
bool ReturnsWithin(std::function<void()> f, int ms = 60000) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> fut = done->get_future();
  std::thread([f = std::move(f), done] {
    f();
    done->set_value();
  }).detach();
  return fut.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

TEST_F(PipeClientTest, DisconnectInsideOnConnectEndsThatConnectionWithoutDeadlock) {
  RecordingServer server;
  ASSERT_TRUE(server.StartOn());
  size_t seen = 0;  // connections the server has had so far
  for (const int reconnect : {0, 1}) {
    SCOPED_TRACE(reconnect ? "from the connect thread" : "from the caller of Connect");
    auto client = std::make_shared<RecordingClient>();
    client->connectHook = [c = client.get()] { c->Disconnect(); };
    ASSERT_TRUE(ReturnsWithin([client, reconnect] { client->Connect(RecordingClient::Config(reconnect, 10)); }));
    ASSERT_TRUE(client->Wait([&] { return client->connects == 1; }));
    ++seen;
    ASSERT_TRUE(server.Wait([&] { return server.connects.size() == seen && server.disconnects.size() == seen; }));
    ASSERT_TRUE(ReturnsWithin([client] { client->Disconnect(); }));
    EXPECT_FALSE(client->IsConnected());
    EXPECT_EQ(client->disconnects, 0);  // ended by its owner
    // Nothing keeps reconnecting; the client connects again when asked.
    client->connectHook = nullptr;
    ASSERT_TRUE(client->Connect(RecordingClient::Config(0)));
    EXPECT_TRUE(client->SendMsg(7));
    ASSERT_TRUE(server.Wait([&] { return !server.received.empty() && server.received.back().id == 7; }));
    EXPECT_EQ(client->GetConnectCount(), 2);
    ASSERT_TRUE(ReturnsWithin([client] { client->Disconnect(); }));
    ++seen;
    ASSERT_TRUE(server.Wait([&] { return server.disconnects.size() == seen; }));
  }
}

TEST_F(PipeClientTest, ConnectOnAConnectedClientReplacesTheConnectionCleanly) {
  RecordingServer server;
  ASSERT_TRUE(server.StartOn());
  RecordingClient client;
  ASSERT_TRUE(client.Connect(RecordingClient::Config(0)));
  ASSERT_TRUE(server.Wait([&] { return server.connects.size() == 1; }));
  ASSERT_TRUE(ReturnsWithin([&] { EXPECT_TRUE(client.Connect(RecordingClient::Config(0))); }));
  // The first connection is gone, ended by the owner: the server sees it go, the
  // client reports nothing of it.
  ASSERT_TRUE(server.Wait([&] { return server.connects.size() == 2 && server.disconnects.size() == 1; }));
  EXPECT_EQ(server.disconnects[0], 0);
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(client.disconnects, 0);
  // The new one works both ways.
  ASSERT_TRUE(client.SendMsg(5));
  ASSERT_TRUE(server.Wait([&] { return server.received.size() == 1; }));
  EXPECT_EQ(server.received[0].pipeId, server.connects[1]);
  auto m = Msg(6);
  ASSERT_TRUE(server.SendTo(m.data(), server.connects[1]));
  ASSERT_TRUE(client.Wait([&] { return client.received.size() == 1; }));
  // Its end is reported once.
  server.Stop();
  ASSERT_TRUE(client.Wait([&] { return client.disconnects == 1; }));
  EXPECT_FALSE(client.IsConnected());
  client.Disconnect();
  EXPECT_EQ(client.disconnects, 1);
}

// A handler caught past Disconnect's bounded waits: the owners let the client go, and
// the handler, once released, still works on a live client; the last holder frees it.
TEST_F(PipeClientTest, HandlerOutlivingTheDisconnectKeepsTheClientUntilItIsDone) {
  struct Shared {
    thr::Event entered{true, false}, release{true, false}, destroyed{true, false};
  };
  enum class HeldIn { OnReceive, OnDisconnect };
  class HeldClient : public CPipeClient {
   public:
    HeldClient(std::shared_ptr<Shared> s, HeldIn at) : s_(std::move(s)), at_(at) {
      m_waits.nDispatchThreadMs = 50;
      m_waits.nRecvThreadMs = 50;
      m_waits.nConnectThreadMs = 50;
    }
    ~HeldClient() override {
      Disconnect();
      s_->destroyed.Set();
    }
    int OnReceive(const PipeMessage& msg) override {
      if (at_ == HeldIn::OnReceive) Block();
      return 0;
    }
    void OnDisconnect() override {
      if (at_ == HeldIn::OnDisconnect) Block();
      CPipeClient::OnDisconnect();
    }

   private:
    void Block() {
      s_->entered.Set();
      s_->release.Wait(120000);
      handled_.push_back(IsConnected());  // the client's own state, after its Disconnect
    }
    std::shared_ptr<Shared> s_;
    const HeldIn at_;
    std::vector<bool> handled_;
  };
  for (const HeldIn at : {HeldIn::OnReceive, HeldIn::OnDisconnect}) {
    SCOPED_TRACE(at == HeldIn::OnReceive ? "OnReceive" : "OnDisconnect");
    auto shared = std::make_shared<Shared>();
    auto server = std::make_unique<RecordingServer>();
    ASSERT_TRUE(server->StartOn());
    auto client = std::make_shared<HeldClient>(shared, at);
    ASSERT_TRUE(client->Connect(RecordingClient::Config(0)));
    ASSERT_TRUE(server->Wait([&] { return server->connects.size() == 1; }));
    if (at == HeldIn::OnReceive) {
      const auto m = Msg(1);
      ASSERT_TRUE(server->SendTo(m.data(), 0));
    } else {
      server.reset();  // the server goes away: the receive thread reports it
    }
    ASSERT_TRUE(shared->entered.Wait(60000));

    client->Disconnect();
    client.reset();
    EXPECT_FALSE(shared->destroyed.IsSet());  // the handler still has it

    shared->release.Set();
    EXPECT_TRUE(shared->destroyed.Wait(60000));
  }
}

}  // namespace
