#include "common/PipeClient.h"

#include "common/ClockWait.h"
#include "common/LogFile.h"
#include "common/SharedGlobal.h"

// One connection: its pipe, queue and dispatch thread, shared by the client and
// the connection's two threads. A dispatch thread left behind by a reconnect
// only ever drains its own connection's queue.
struct CPipeClient::Session {
  explicit Session(uint32_t bufferSize) : bufferSize(bufferSize), queue(PipeQueue::LimitFor(bufferSize)) {}
  const uint32_t bufferSize;
  npipe::Connection pipe;
  PipeQueue queue;
  thr::WorkerThread dispatch;
  std::atomic<bool> closedByOwner{false};  // Disconnect: no OnDisconnect, no more handlers
  std::atomic<bool> abandoned{false};      // its dispatch thread outlived its wait
  std::atomic<uint32_t> dispatchTid{0};    // the dispatch thread's id once it runs
};

// One round of the client, from Connect to Disconnect, shared with the round's
// threads; a Connect after a Disconnect starts the next.
struct CPipeClient::Core {
  std::mutex gate;
  bool disconnected = false;       // under gate: the round's threads take no more holds
  thr::Event cancel{true, false};  // set by Disconnect: connect waits end at once
};

namespace {
// The connection whose receive thread is running OnDisconnect on this thread: the
// base OnDisconnect ends that one, never a connection made since.
thread_local const void* t_endedSession = nullptr;
}  // namespace

CPipeClient::CPipeClient() : m_core(std::make_shared<Core>()) {}

CPipeClient::~CPipeClient() {
  // Threads still running would call into freed memory.
  Disconnect();
}

// The client for one handler call or one connect, held when it is shared-owned; null
// once its Disconnect has begun or its owners have let it go, and then the thread
// touches it no more.
CPipeClient* CPipeClient::Hold(const Self& self, Core& core, std::shared_ptr<CPipeClient>& hold) {
  std::lock_guard<std::mutex> g(core.gate);
  if (core.disconnected) return nullptr;
  bool gone = false;
  hold = HoldIfShared(self.weak, gone);
  return gone ? nullptr : self.raw;
}

int CPipeClient::OnReceive(const PipeMessage& msg) { return msg.Id() == -1 ? -1 : 0; }

void CPipeClient::OnConnect() {}

PipeClientConfig CPipeClient::GetConfig() {
  std::lock_guard<std::mutex> g(m_stateLock);
  return m_config;
}

bool CPipeClient::GetServerPeer(npipe::PeerCred& out) {
  std::lock_guard<std::mutex> g(m_stateLock);
  if (!m_session) return false;
  out = m_session->pipe.Peer();
  return true;
}

bool CPipeClient::OnConnectingThread() const { return m_connectingTid.load() == thr::CurrentThreadId(); }

void CPipeClient::CloseSession() {
  std::shared_ptr<Session> s;
  std::unique_ptr<thr::WorkerThread> rt;
  const uint32_t self = thr::CurrentThreadId();
  {
    std::lock_guard<std::mutex> g(m_stateLock);
    s = std::move(m_session);
    if (s) s->closedByOwner = true;  // decided with the session taken: its receive thread reports nothing
    m_bConnected = false;
    // Inside OnConnect the new connection's receive thread has not started yet:
    // the connect resumes it, and whoever connects or disconnects next awaits it.
    if (!OnConnectingThread()) rt = std::move(m_recvThread);
  }
  if (s) s->pipe.Shutdown();
  if (!rt) return;
  // Called from that connection's own handler: its threads end once it returns.
  if ((s && s->dispatchTid.load() == self) || rt->Id() == self) {
    rt->Detach();
    return;
  }
  // The receive thread ends because its read fails, without OnDisconnect.
  if (!rt->Join(m_waits.nRecvThreadMs)) rt->Detach();
}

bool CPipeClient::Connect(const PipeClientConfig& config) {
  CorePtr core;
  {
    std::lock_guard<std::mutex> g(m_stateLock);
    m_config = config;
    m_bReconnect = config.nReconnect != 0;
    bool ended;
    {
      std::lock_guard<std::mutex> gate(m_core->gate);
      ended = m_core->disconnected;
    }
    if (ended) m_core = std::make_shared<Core>();  // the threads of the last round keep theirs
    core = m_core;
  }
  if (config.nReconnect == 0) return TryConnect(core, config);
  StartConnectThread();
  return true;
}

void CPipeClient::StartConnectThread() {
  std::lock_guard<std::mutex> g(m_stateLock);
  if (!m_bReconnect) return;
  if (m_connectThread && m_connectThread->IsRunning()) return;  // already trying
  m_connectThread.reset();  // its thread has ended: this joins it
  m_connectThread = std::make_unique<thr::WorkerThread>();
  const Self self{this, weak_from_this()};
  m_connectThread->Create([self, core = m_core] { ConnectThread(self, core); }, true);
  m_connectThread->Resume();
}

void CPipeClient::ConnectThread(const Self& self, const CorePtr& core) {
  for (;;) {
    // Held for one step at a time, never across a pause, so that its owners can let
    // it go meanwhile.
    std::shared_ptr<CPipeClient> hold;
    CPipeClient* c = Hold(self, *core, hold);
    if (!c) return;
    const bool justLost = c->m_bReconnectPending.exchange(false);
    hold.reset();
    if (justLost && clkwait::Wait(core->cancel, 1000)) return;
    c = Hold(self, *core, hold);
    if (!c || !c->m_bReconnect) return;
    const PipeClientConfig cfg = c->GetConfig();
    if (c->TryConnect(core, cfg)) return;
    hold.reset();
    const uint32_t retry = cfg.nRetryInterval > 0 ? static_cast<uint32_t>(cfg.nRetryInterval) : 0;
    if (clkwait::Wait(core->cancel, retry)) return;
  }
}

bool CPipeClient::TryConnect(const CorePtr& core, const PipeClientConfig& config) {
  std::lock_guard<std::mutex> cl(m_connectLock);
  {
    std::lock_guard<std::mutex> g(m_stateLock);
    m_config = config;
  }
  // A client already connected ends that connection first, as Disconnect would
  // (without OnDisconnect): its threads would otherwise outlive it and report
  // its end against the new one.
  CloseSession();
  if (core->cancel.IsSet()) return false;
  auto s = std::make_shared<Session>(config.nRecvBufferSize > 0 ? static_cast<uint32_t>(config.nRecvBufferSize) : 0);
  if (!npipe::Connect(config.strPipeName, s->pipe)) return false;  // missing or busy: not waited for
  // The "_R" direction is opened a second after "_S", as the server expects.
  if (clkwait::Wait(core->cancel, 1000)) return false;

  auto rt = std::make_unique<thr::WorkerThread>();
  thr::WorkerThread* pRecv = rt.get();
  const Self self{this, weak_from_this()};
  const uint32_t dispatchWait = m_waits.nDispatchThreadMs;
  if (!rt->Create([self, core, s, dispatchWait] { RecvThread(self, core, s, dispatchWait); }, true)) return false;
  {
    std::lock_guard<std::mutex> g(m_stateLock);
    m_recvThread = std::move(rt);
    m_session = s;
    m_bConnected = true;
  }
  // OnConnect may call Disconnect: it ends this connection without waiting for
  // the connect that is running it.
  m_connectingTid = thr::CurrentThreadId();
  OnConnect();  // before any message of the connection is read
  m_connectingTid = 0;
  ++m_nConnectCount;
  pRecv->Resume();
  return true;
}

void CPipeClient::RecvThread(const Self& self, const CorePtr& core, const SessionPtr& s, uint32_t dispatchWait) {
  std::vector<uint8_t> buf(s->bufferSize);
  s->dispatch.Create([self, core, s] { DispatchThread(self, core, s); }, true);
  s->dispatch.Resume();

  std::vector<std::pair<size_t, uint32_t>> parts;
  for (;;) {
    size_t got = 0;
    if (!s->pipe.Recv(buf.data(), buf.size(), &got)) break;
    if (got > buf.size() || !SplitPipeMessages(buf.data(), got, parts)) continue;  // not whole: dropped
    s->queue.Push(buf.data(), got);  // waits while full; dropped once the dispatching has ended
  }
  buf.clear();
  s->queue.Close();
  if (!s->dispatch.Join(dispatchWait)) {
    CLogFile::Print(u"Error!! : CPipeClient::RecvThread() dispatch thread did not end \n");
    s->abandoned = true;  // it finishes its current handler and calls no other
    s->dispatch.Detach();
  }
  // The owner's Disconnect or Connect marks the connection first; anything else
  // means the server went away. Once per connection.
  std::shared_ptr<CPipeClient> hold;
  CPipeClient* c = Hold(self, *core, hold);
  if (!c) return;
  bool lost;
  {
    std::lock_guard<std::mutex> g(c->m_stateLock);
    lost = !s->closedByOwner && c->m_session == s;
  }
  if (!lost) return;
  t_endedSession = s.get();
  c->OnDisconnect();
  t_endedSession = nullptr;
}

void CPipeClient::DispatchThread(const Self& self, const CorePtr& core, const SessionPtr& s) {
  s->dispatchTid = thr::CurrentThreadId();
  std::vector<uint8_t> batch;
  bool ended = false;
  while (!ended && s->queue.TakeAll(batch)) {
    for (size_t off = 0; off < batch.size() && !ended;) {
      const PipeMessage msg = NextPipeMessage(batch, off);
      std::shared_ptr<CPipeClient> hold;
      CPipeClient* c = s->closedByOwner || s->abandoned ? nullptr : Hold(self, *core, hold);
      ended = !c || c->OnReceive(msg) == -1;
    }
  }
  s->queue.EndDispatch();
}

void CPipeClient::OnDisconnect() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> g(m_stateLock);
    if (m_session && (!t_endedSession || m_session.get() == t_endedSession)) {
      s = std::move(m_session);
      m_bConnected = false;
    }
  }
  if (s) s->pipe.Shutdown();
  std::unique_ptr<thr::WorkerThread> ct;
  {
    std::lock_guard<std::mutex> g(m_stateLock);
    ct = std::move(m_connectThread);
  }
  if (ct && !ct->Join(m_waits.nConnectThreadMs)) ct->Detach();
  if (m_bReconnect) {
    m_bReconnectPending = true;
    StartConnectThread();
  }
}

bool CPipeClient::Send(const void* pMsg) {
  PipeMessageHeader h;
  if (!PipeMessageHeader::Read(pMsg, PipeMessageHeader::kSize, h) || h.size < PipeMessageHeader::kSize) return false;
  thr::ScopedLock g(m_sendLock);
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> sg(m_stateLock);
    s = m_session;
  }
  if (!s || !m_bConnected) return false;
  return s->pipe.Send(pMsg, h.size, m_waits.nSendMs);
}

void CPipeClient::Disconnect() {
  CorePtr core;
  {
    std::lock_guard<std::mutex> g(m_stateLock);
    m_bReconnect = false;  // no connect thread starts after this
    core = m_core;
  }
  {
    std::lock_guard<std::mutex> g(core->gate);
    core->disconnected = true;
  }
  core->cancel.Set();
  // Wait for a connect in flight, in the connect thread or on another thread,
  // unless this is that connect, calling from OnConnect.
  const uint32_t self = thr::CurrentThreadId();
  std::unique_ptr<thr::WorkerThread> ct;
  {
    std::lock_guard<std::mutex> g(m_stateLock);
    if (m_connectThread && m_connectThread->Id() != self) ct = std::move(m_connectThread);
  }
  if (ct && !ct->Join(m_waits.nConnectThreadMs)) ct->Detach();
  if (!OnConnectingThread()) {
    std::lock_guard<std::mutex> cl(m_connectLock);
  }
  CloseSession();
}
