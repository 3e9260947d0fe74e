#pragma once
// Small pipe endpoints that record what reaches them, for the pipe tests.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/PipeClient.h"
#include "common/PipeServer.h"
#include "platform/clock/Clock.h"
#include "support/MachineRoot.h"
#include "support/ShortPauseClock.h"

namespace pipetest {

constexpr char16_t kPipe[] = u"\\\\.\\pipe\\tov_proc_test_pipe";

struct Received {
  int pipeId;
  int32_t id;
  std::string payload;
  std::vector<uint8_t> whole;  // the bytes the handler saw
};

// Waits (real time) until pred holds; a test never waits for ever.
template <typename Pred>
bool WaitUntil(std::mutex& m, std::condition_variable& cv, Pred pred, int ms = 60000) {
  std::unique_lock<std::mutex> g(m);
  return cv.wait_for(g, std::chrono::milliseconds(ms), pred);
}

inline std::vector<uint8_t> Msg(int32_t id, const std::string& payload = {}) {
  return MakePipeMessage(id, payload.data(), payload.size());
}

class RecordingServer : public CPipeServer {
 public:
  RecordingServer() {
    m_waits.nRecvThreadMs = 300;
    m_waits.nDispatchThreadMs = 600;
    m_waits.nListenerMs = 2000;
    m_waits.nSendMs = 200;
  }
  ~RecordingServer() { Stop(); }
  bool StartOn(int maxConn = 4, int bufSize = 256) {
    PipeConfig c;
    c.nMaxConnections = maxConn;
    c.nInBufferSize = c.nOutBufferSize = bufSize;
    c.strPipeName = kPipe;
    return Start(c);
  }
  // Records first: a handler that blocks past the test's end touches nothing of the test afterwards.
  int OnReceive(int nPipeId, const PipeMessage& msg) override {
    {
      std::lock_guard<std::mutex> g(m);
      received.push_back({nPipeId, msg.Id(), std::string(reinterpret_cast<const char*>(msg.Payload()), msg.PayloadSize()),
                          std::vector<uint8_t>(msg.Data(), msg.Data() + msg.Size())});
      cv.notify_all();
    }
    if (auto h = handler) h(nPipeId, msg);  // a copy: the handler's thread owns it
    return msg.Id() == -1 ? -1 : 0;
  }
  void OnConnect(PipeConnection* c) override {
    std::lock_guard<std::mutex> g(m);
    connects.push_back(c->PipeId());
    peers.push_back(c->Peer());
    cv.notify_all();
  }
  void OnDisconnect(PipeConnection* c) override {
    std::lock_guard<std::mutex> g(m);
    disconnects.push_back(c->PipeId());
    cv.notify_all();
  }
  template <typename Pred>
  bool Wait(Pred p, int ms = 60000) {
    return WaitUntil(m, cv, [&] { return p(); }, ms);
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(m);
    return received.size();
  }

  std::function<void(int, const PipeMessage&)> handler;
  std::mutex m;
  std::condition_variable cv;
  std::vector<Received> received;
  std::vector<int> connects, disconnects;
  std::vector<npipe::PeerCred> peers;
};

class RecordingClient : public CPipeClient {
 public:
  RecordingClient() {
    m_waits.nDispatchThreadMs = 300;
    m_waits.nRecvThreadMs = 2000;
    m_waits.nConnectThreadMs = 2000;
    m_waits.nSendMs = 200;
  }
  ~RecordingClient() { Disconnect(); }
  static PipeClientConfig Config(int reconnect, int retryMs = 1000) {
    PipeClientConfig c;
    c.strPipeName = kPipe;
    c.nRecvBufferSize = 256;
    c.nReconnect = reconnect;
    c.nRetryInterval = retryMs;
    return c;
  }
  int OnReceive(const PipeMessage& msg) override {
    {
      std::lock_guard<std::mutex> g(m);
      received.push_back({0, msg.Id(), std::string(reinterpret_cast<const char*>(msg.Payload()), msg.PayloadSize()),
                          std::vector<uint8_t>(msg.Data(), msg.Data() + msg.Size())});
      cv.notify_all();
    }
    if (auto h = handler) h(msg);
    return msg.Id() == -1 ? -1 : 0;
  }
  void OnConnect() override {
    {
      std::lock_guard<std::mutex> g(m);
      ++connects;
      cv.notify_all();
    }
    if (auto h = connectHook) h();
  }
  void OnDisconnect() override {
    CPipeClient::OnDisconnect();  // first: a test that sees the count sees the client disconnected
    {
      std::lock_guard<std::mutex> g(m);
      ++disconnects;
    }
    cv.notify_all();
  }
  template <typename Pred>
  bool Wait(Pred p, int ms = 60000) {
    return WaitUntil(m, cv, [&] { return p(); }, ms);
  }
  bool SendMsg(int32_t id, const std::string& payload = {}) { return Send(Msg(id, payload).data()); }

  std::function<void(const PipeMessage&)> handler;
  std::function<void()> connectHook;  // runs inside OnConnect
  std::mutex m;
  std::condition_variable cv;
  std::vector<Received> received;
  int connects = 0, disconnects = 0;
};

// A fresh machine root on a clock that lets the pipes' one-second pauses pass at once,
// while the stops' bounded joins keep their real time: a thread that takes a while to
// see its stop on a loaded machine is still awaited.
class PipeFixture : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    clk::Set(std::make_shared<testsupport::ShortPauseClock>());
  }
  void TearDown() override {
    clk::Set(nullptr);
    MachineRootTest::TearDown();
  }
};

}  // namespace pipetest
