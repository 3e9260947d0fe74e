#include <atomic>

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
      release->Wait(20000);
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
  ASSERT_TRUE(entered->Wait(10000));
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

}  // namespace
