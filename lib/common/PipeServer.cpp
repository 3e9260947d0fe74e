#include "common/PipeServer.h"

#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "common/ClockWait.h"
#include "common/LogFile.h"
#include "common/SharedGlobal.h"

namespace {

uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

// ---- messages ----

bool PipeMessageHeader::Read(const void* data, size_t available, PipeMessageHeader& out) {
  if (!data || available < kSize) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  out.id = static_cast<int32_t>(LoadLe32(p));
  out.size = LoadLe32(p + 4);
  return true;
}

void PipeMessageHeader::Write(void* data) const {
  auto* p = static_cast<uint8_t*>(data);
  StoreLe32(p, static_cast<uint32_t>(id));
  StoreLe32(p + 4, size);
}

int32_t PipeMessage::Id() const { return static_cast<int32_t>(LoadLe32(m_data)); }

PipeMessage NextPipeMessage(const std::vector<uint8_t>& batch, size_t& offset) {
  const uint8_t* p = batch.data() + offset;
  const uint32_t size = LoadLe32(p + 4);
  offset += size;
  return PipeMessage(p, size);
}

std::vector<uint8_t> MakePipeMessage(int32_t id, const void* payload, size_t payloadSize) {
  std::vector<uint8_t> m(PipeMessageHeader::kSize + payloadSize);
  PipeMessageHeader h;
  h.id = id;
  h.size = static_cast<uint32_t>(m.size());
  h.Write(m.data());
  if (payloadSize) std::memcpy(m.data() + PipeMessageHeader::kSize, payload, payloadSize);
  return m;
}

bool SplitPipeMessages(const uint8_t* data, size_t size, std::vector<std::pair<size_t, uint32_t>>& out) {
  out.clear();
  size_t off = 0;
  while (off < size) {
    PipeMessageHeader h;
    if (!PipeMessageHeader::Read(data + off, size - off, h) || h.size < PipeMessageHeader::kSize ||
        h.size > size - off) {
      out.clear();
      return false;
    }
    out.emplace_back(off, h.size);
    off += h.size;
  }
  return !out.empty();
}

// ---- server ----

// What the server's threads share with it, so that a thread that outlives a
// bounded wait never reaches into a server that has gone.
struct CPipeServer::Core {
  std::mutex gate;           // guards stopping, the connections' call flags and `owed`
  bool stopping = false;
  // Connections already off the list whose OnDisconnect waits for a running
  // handler: Stop still owes them theirs.
  std::vector<std::shared_ptr<PipeConnection>> owed;
  thr::Event stopEvent{true, false};
  std::atomic<size_t> peakQueued{0};  // the most one connection ever had queued
  npipe::Listener listener;  // used by the listener thread only (Interrupt excepted)
};

CPipeServer::CPipeServer() : m_core(std::make_shared<Core>()) {}

CPipeServer::~CPipeServer() {
  // A server destroyed while running would leave its threads calling into freed memory.
  if (m_listenThread.Started()) Stop();
}

bool CPipeServer::Start(const PipeConfig& config) {
  if (m_listenThread.Started()) return true;
  m_config = config;
  auto core = m_core;
  // Listen at once, so a client can connect as soon as Start returns; the
  // listener thread retries when this fails.
  core->listener.Create(m_config.strPipeName, m_config.nMaxConnections > 0 ? m_config.nMaxConnections : 1);
  const Self self{this, weak_from_this()};
  m_listenThread.Create([self, core] { ListenThread(self, core); }, true);
  m_listenThread.Resume();
  return true;
}

int CPipeServer::OnReceive(int nPipeId, const PipeMessage& msg) { return msg.Id() == -1 ? -1 : 0; }

int CPipeServer::PreCheck(const PipeMessage& msg) { return msg.Id() == -1 ? -1 : 0; }

void CPipeServer::OnConnect(PipeConnection* pConn) {}

void CPipeServer::OnDisconnect(PipeConnection* pConn) {}

bool CPipeServer::IsTrustedSender(int nPipeId, const PipeMessage& msg) { return msg.Sender().IsPrivileged(); }

bool CPipeServer::FromConnector(int nPipeId, const PipeMessage& msg) {
  npipe::PeerCred peer;
  return GetPeer(nPipeId, peer) && peer.valid && msg.Sender().valid && msg.Sender().pid == peer.pid;
}

npipe::PeerCred CPipeServer::LoginWriter(int nPipeId, const PipeMessage& msg) {
  if (msg.Sender().IsPrivileged() || FromConnector(nPipeId, msg)) return msg.Sender();
  return {};
}

bool CPipeServer::IsStopping() const {
  std::lock_guard<std::mutex> g(m_core->gate);
  return m_core->stopping;
}

int CPipeServer::GetConnectionCount() {
  thr::ScopedLock g(m_sendLock);
  return static_cast<int>(m_connections.size());
}

bool CPipeServer::GetPeer(int nPipeId, npipe::PeerCred& out) {
  thr::ScopedLock g(m_sendLock);
  for (const auto& c : m_connections) {
    if (c->m_nPipeId == nPipeId) {
      out = c->Peer();
      return true;
    }
  }
  return false;
}

uint64_t CPipeServer::ConnectionSerial(int nPipeId) {
  thr::ScopedLock g(m_sendLock);
  for (const auto& c : m_connections)
    if (c->m_nPipeId == nPipeId) return c->m_nSerial;
  return 0;
}

bool CPipeServer::IsPeerPrivileged(int nPipeId) {
  npipe::PeerCred cred;
  return GetPeer(nPipeId, cred) && cred.IsPrivileged();
}

// The server for a stretch of a thread's work, held when it is shared-owned; null once
// the stop has begun or its owners have let it go, and then the thread touches it no
// more. Under the gate.
CPipeServer* CPipeServer::HoldLocked(const Self& self, const Core& core, std::shared_ptr<CPipeServer>& hold) {
  if (core.stopping) return nullptr;
  bool gone = false;
  hold = HoldIfShared(self.weak, gone);
  return gone ? nullptr : self.raw;
}

void CPipeServer::ListenThread(const Self& self, const std::shared_ptr<Core>& core) {
  for (;;) {
    // The server is held while the listener uses it, and never across the wait for a
    // client, so that its owners can still let it go.
    std::shared_ptr<CPipeServer> hold;
    CPipeServer* s;
    {
      std::lock_guard<std::mutex> g(core->gate);
      s = HoldLocked(self, *core, hold);
    }
    if (!s) break;
    const CString name = s->m_config.strPipeName;
    const int maxConn = s->m_config.nMaxConnections > 0 ? s->m_config.nMaxConnections : 1;
    const bool full = s->GetConnectionCount() >= maxConn;
    hold.reset();
    s = nullptr;
    if (full) {
      if (clkwait::Wait(core->stopEvent, 1000)) break;
      continue;
    }
    if (!core->listener.IsOpen() && !core->listener.Create(name, maxConn)) {
      if (clkwait::Wait(core->stopEvent, 1000)) break;
      continue;
    }
    npipe::Connection pipe;
    if (!core->listener.Accept(pipe, win::INFINITE)) {
      if (core->stopEvent.IsSet()) break;
      if (clkwait::Wait(core->stopEvent, 1000)) break;
      continue;
    }
    {
      std::lock_guard<std::mutex> g(core->gate);
      s = HoldLocked(self, *core, hold);
    }
    if (!s) break;  // the client sees its connection end
    const uint32_t bufSize = s->InBufferSize();
    auto conn = std::make_shared<PipeConnection>(PipeQueue::LimitFor(bufSize));
    conn->m_pipe = std::move(pipe);
    conn->m_logBudget = LogBudget::ForSource(u"uid=" + text::FromUtf8(std::to_string(conn->Peer().uid)));
    {
      thr::ScopedLock g(s->m_sendLock);
      if (!s->HasSlotFor(conn->Peer(), maxConn)) {
        conn->m_pipe.Close();  // the client sees its connection end
        continue;
      }
      // The smallest id no open connection has: 0, 1, 2 ... while none has gone.
      std::set<int> used;
      for (const auto& c : s->m_connections) used.insert(c->m_nPipeId);
      int id = 0;
      while (used.count(id)) ++id;
      conn->m_nPipeId = id;
      conn->m_nSerial = ++s->m_nLastSerial;
      s->m_connections.push_back(conn);
    }
    const uint32_t dispatchWait = s->m_waits.nDispatchThreadMs;
    conn->m_recvThread.Create([self, core, conn, bufSize, dispatchWait] {
      RecvThread(self, core, conn, bufSize, dispatchWait);
    }, true);
    bool connect;
    {
      std::lock_guard<std::mutex> g(core->gate);
      connect = !core->stopping;
      if (!connect) conn->m_bDisconnected = true;  // no OnConnect, so no OnDisconnect
    }
    if (connect) {
      // OnConnect comes before any message of the connection is read.
      LogBudget::Scope bounded(conn->m_logBudget.get(), [&] { return conn->Peer().IsPrivileged(); });
      s->OnConnect(conn.get());
    } else {
      // The stop may have missed it: it ends here, as the stop ends the others.
      conn->m_pipe.Shutdown();
      conn->m_queue.Close();
      s->Unlist(conn.get());
    }
    conn->m_recvThread.Resume();
  }
}

bool CPipeServer::HasSlotFor(const npipe::PeerCred& peer, int maxConn) const {
  if (peer.IsPrivileged()) return true;
  // One instance stays free for the services and their tools, and no one account
  // holds more than its agents need, so nobody can lock the others out.
  const int reserved = maxConn > 1 ? 1 : 0;
  int mine = 0;
  for (const auto& c : m_connections)
    if (!c->Peer().IsPrivileged() && c->Peer().uid == peer.uid) ++mine;
  return mine < kMaxConnectionsPerAccount && static_cast<int>(m_connections.size()) < maxConn - reserved;
}

uint32_t CPipeServer::InBufferSize() const {
  return m_config.nInBufferSize > 0 ? static_cast<uint32_t>(m_config.nInBufferSize) : 0;
}

void CPipeServer::RecvThread(const Self& self, const std::shared_ptr<Core>& core, const ConnPtr& conn,
                             uint32_t bufSize, uint32_t dispatchWait) {
  std::vector<uint8_t> buf(bufSize);
  conn->m_dispatchThread.Create([self, core, conn] { DispatchThread(self, core, conn); }, true);
  conn->m_dispatchThread.Resume();

  std::vector<std::pair<size_t, uint32_t>> parts;
  for (;;) {
    size_t got = 0;
    npipe::PeerCred sender;
    if (!conn->m_pipe.Recv(buf.data(), buf.size(), &got, &sender)) break;
    // Only whole, consistent messages count: a short one, one whose size
    // disagrees with what arrived, or one larger than the buffer is dropped.
    if (got > buf.size() || !SplitPipeMessages(buf.data(), got, parts)) continue;
    // Waits while the connection's queue is full; after the dispatching has
    // ended nobody takes them, and they are dropped.
    conn->m_queue.Push(buf.data(), got, sender);
  }
  conn->m_queue.Close();
  // A connection's own lines count against its account: reconnecting costs lines too.
  LogBudget::Scope bounded(conn->m_logBudget.get(), [&] { return conn->Peer().IsPrivileged(); });
  // A handler that does not return is left running; it keeps the connection alive.
  if (!clkwait::Join(conn->m_dispatchThread, dispatchWait)) {
    CLogFile::Print(u"Error!! : CPipeServer::RecvThread() dispatch thread did not end (PipeID=%d) \n", conn->m_nPipeId);
    conn->m_dispatchThread.Detach();
  }
  NotePeak(*core, *conn);
  if (const size_t pauses = conn->m_queue.Pauses())
    CLogFile::Print(u"  CPipeServer::RecvThread() reading paused %u times, at most %u bytes queued (PipeID=%d) \n",
                    static_cast<unsigned>(pauses), static_cast<unsigned>(conn->m_queue.PeakBytes()), conn->m_nPipeId);
  std::shared_ptr<CPipeServer> hold;
  CPipeServer* s;
  {
    std::lock_guard<std::mutex> g(core->gate);
    s = HoldLocked(self, *core, hold);  // once stopping, Stop takes over
  }
  if (s) {
    s->NotifyDisconnect(conn, false);
    s->RemoveConnection(conn.get());
  }
  CLogFile::Print(u"  CPipeServer::RecvThread() end \n");
}

void CPipeServer::DispatchThread(const Self& self, const std::shared_ptr<Core>& core, const ConnPtr& conn) {
  std::vector<uint8_t> batch;
  std::vector<PipeQueue::SenderMark> marks;
  npipe::PeerCred sender;  // the writer of the messages at hand
  bool ended = false;
  while (!ended && conn->m_queue.TakeAll(batch, &marks)) {
    size_t mark = 0;
    for (size_t off = 0; off < batch.size() && !ended;) {
      while (mark < marks.size() && marks[mark].offset <= off) sender = marks[mark++].sender;
      PipeMessage msg = NextPipeMessage(batch, off);
      ended = Dispatch(self, core, conn, PipeMessage(msg.Data(), msg.Size(), sender));
    }
  }
  conn->m_queue.EndDispatch();
}

bool CPipeServer::Dispatch(const Self& self, const std::shared_ptr<Core>& core, const ConnPtr& conn,
                           const PipeMessage& msg) {
  std::shared_ptr<CPipeServer> hold;
  CPipeServer* s;
  {
    std::lock_guard<std::mutex> g(core->gate);
    if (conn->m_bDisconnected) return true;
    // Taken before the call is marked, so its owners cannot have let it go while it runs.
    s = HoldLocked(self, *core, hold);
    if (!s) return true;
    conn->m_bInCall = true;
    conn->m_callDone.Reset();
  }
  int r;
  {
    // What a writer that answers for nothing makes the server log is bounded; who it
    // is is looked at only when the call writes a line.
    LogBudget::Scope bounded(
        conn->m_logBudget.get(), [&] { return s->IsTrustedSender(conn->m_nPipeId, msg); }, &conn->m_messageLines);
    r = s->PreCheck(msg);
    if (r != -1) r = s->OnReceive(conn->m_nPipeId, msg);
  }
  bool owed;
  {
    std::lock_guard<std::mutex> g(core->gate);
    // Once Stop has begun, the disconnect is Stop's to report.
    owed = conn->m_bDisconnectOwed && !conn->m_bDisconnected && !core->stopping;
    if (owed) {
      conn->m_bDisconnected = true;  // still in call: Stop waits for this OnDisconnect
    } else {
      conn->m_bInCall = false;
      conn->m_callDone.Set();
    }
  }
  if (owed) {
    {
      LogBudget::Scope bounded(conn->m_logBudget.get(), [&] { return conn->Peer().IsPrivileged(); });
      s->OnDisconnect(conn.get());
    }
    NoteDroppedLines(*conn);
    std::lock_guard<std::mutex> g(core->gate);
    conn->m_bInCall = false;
    conn->m_callDone.Set();
    std::erase(core->owed, conn);
    return true;
  }
  return r == -1;
}

void CPipeServer::NotePeak(Core& core, PipeConnection& conn) {
  const size_t peak = conn.m_queue.PeakBytes();
  size_t seen = core.peakQueued.load();
  while (peak > seen && !core.peakQueued.compare_exchange_weak(seen, peak)) {
  }
}

size_t CPipeServer::GetPeakQueuedBytes() {
  thr::ScopedLock g(m_sendLock);
  for (const auto& c : m_connections) NotePeak(*m_core, *c);
  return m_core->peakQueued.load();
}

void CPipeServer::NotifyDisconnect(const ConnPtr& conn, bool byStop) {
  {
    std::lock_guard<std::mutex> g(m_core->gate);
    if (conn->m_bDisconnected) return;
    if (m_core->stopping && !byStop) return;
    if (conn->m_bInCall && !byStop) {
      // Its handler still runs: the dispatch thread reports the disconnect when
      // the handler returns, or Stop does if it comes first.
      conn->m_bDisconnectOwed = true;
      m_core->owed.push_back(conn);
      return;
    }
    // From Stop, once its wait has ended, also beside a handler that still runs:
    // the owner hears of every connection's end before Stop returns.
    conn->m_bDisconnected = true;
  }
  {
    LogBudget::Scope bounded(conn->m_logBudget.get(), [&] { return conn->Peer().IsPrivileged(); });
    OnDisconnect(conn.get());
  }
  NoteDroppedLines(*conn);
}

void CPipeServer::NoteDroppedLines(const PipeConnection& conn) {
  if (conn.m_logBudget) conn.m_logBudget->ReportIfDue();
}

bool CPipeServer::WriteTo(PipeConnection& conn, const uint8_t* data, uint32_t size) {
  if (conn.m_pipe.Send(data, size, m_waits.nSendMs)) return true;
  // A client that does not read for that long is dropped, so it cannot hold
  // up every later write.
  if (win::GetLastError() == win::ERROR_TIMEOUT) conn.m_pipe.Shutdown();
  return false;
}

bool CPipeServer::SendTo(const void* pMsg, int nPipeId) {
  PipeMessageHeader h;
  if (!PipeMessageHeader::Read(pMsg, PipeMessageHeader::kSize, h) || h.size < PipeMessageHeader::kSize) return false;
  thr::ScopedLock g(m_sendLock);
  bool found = false, ok = true;
  for (const auto& c : m_connections) {
    if (c->m_nPipeId != nPipeId) continue;
    found = true;
    if (!WriteTo(*c, static_cast<const uint8_t*>(pMsg), h.size)) ok = false;
  }
  return found && ok;
}

bool CPipeServer::Broadcast(const void* pMsg) {
  PipeMessageHeader h;
  if (!PipeMessageHeader::Read(pMsg, PipeMessageHeader::kSize, h) || h.size < PipeMessageHeader::kSize) return false;
  thr::ScopedLock g(m_sendLock);
  bool ok = !m_connections.empty();
  for (const auto& c : m_connections)
    if (!WriteTo(*c, static_cast<const uint8_t*>(pMsg), h.size)) ok = false;
  return ok;
}

void CPipeServer::Unlist(PipeConnection* pConn) {
  thr::ScopedLock g(m_sendLock);
  for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
    if (it->get() == pConn) {
      m_connections.erase(it);
      return;
    }
  }
}

void CPipeServer::RemoveConnection(PipeConnection* pConn) {
  if (!pConn) return;
  // The descriptor closes with the last owner, never under a thread using it.
  pConn->m_pipe.Shutdown();
  Unlist(pConn);
}

void CPipeServer::Stop() {
  const std::shared_ptr<Core> core = m_core;
  {
    std::lock_guard<std::mutex> g(core->gate);
    core->stopping = true;
  }
  core->stopEvent.Set();
  core->listener.Interrupt();
  // The listener may be the last holder, stopping the server as it frees it.
  if (m_listenThread.Started() && m_listenThread.Id() != thr::CurrentThreadId()) {
    if (m_listenThread.Join(m_waits.nListenerMs)) core->listener.Close();
    else m_listenThread.Detach();  // it ends by itself; the listener closes with the shared state
  }
  std::list<ConnPtr> snapshot;
  {
    thr::ScopedLock g(m_sendLock);
    snapshot = m_connections;
  }
  for (const auto& conn : snapshot) {
    conn->m_pipe.Shutdown();
    conn->m_queue.Close();
    // The receive thread ends once its read fails and its dispatch thread is
    // done; one still waiting for a handler keeps what it uses alive itself.
    if (!clkwait::Join(conn->m_recvThread, m_waits.nRecvThreadMs)) {
      CLogFile::Print(u"Error!! : CPipeServer::Stop() receive thread did not end (PipeID=%d) \n", conn->m_nPipeId);
      conn->m_recvThread.Detach();
    }
    NotifyDisconnect(conn, true);
  }
  // Clients that left while a handler of theirs still ran: their handler gets the
  // same bound, then they hear of their end like the others.
  std::vector<ConnPtr> owed;
  {
    std::lock_guard<std::mutex> g(core->gate);
    owed.swap(core->owed);
  }
  for (const auto& conn : owed) {
    if (!clkwait::Wait(conn->m_callDone, m_waits.nRecvThreadMs))
      CLogFile::Print(u"Error!! : CPipeServer::Stop() handler did not return (PipeID=%d) \n", conn->m_nPipeId);
    NotifyDisconnect(conn, true);
  }
  thr::ScopedLock g(m_sendLock);
  m_connections.clear();
}
