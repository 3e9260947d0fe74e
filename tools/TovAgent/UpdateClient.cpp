/*
 * Speaks to the update service over two pipes, one client class for each. Requests go out as pipe
 * messages from the caller's side, while OnReceive checks what comes in by id and size and appends
 * it to a list under the client's lock. The waiting methods sleep on a condition variable that
 * OnReceive signals and search the whole list, so a message that came before the wait still
 * counts. Open must succeed before a request can go out.
 */
#include "UpdateClient.h"

#include <algorithm>
#include <chrono>

#include "common/PipeServer.h"
#include "common/WireBytes.h"

namespace tovagent {

namespace {
constexpr const char16_t* kServicePipe = u"\\\\.\\pipe\\tov_proc_update_service";
constexpr const char16_t* kAgentPipe = u"\\\\.\\pipe\\tov_proc_update_agent";
constexpr int32_t kUpdateRequest = 1;
constexpr int32_t kAgentUpdate = 2;
constexpr int32_t kSendReport = 2;
constexpr int32_t kUserName = 0x10000000;
// 16 bytes of id, size and two integers, then 261 text units of 2 bytes, make 538; the last 2 of
// the 540 bytes are not read.
constexpr uint32_t kStatusSize = 540;
constexpr uint32_t kReportStatusSize = 528;
constexpr size_t kStatusTextUnits = 261;

PipeClientConfig Config(const char16_t* pipe) {
  PipeClientConfig c;
  c.strPipeName = pipe;
  c.nRecvBufferSize = 4096;
  c.nReconnect = 0;
  return c;
}
}  // namespace

// Disconnects here because the list, the lock and this class's OnReceive are gone by the time the
// base destructor runs.
UpdateGuiClient::~UpdateGuiClient() { Disconnect(); }

bool UpdateGuiClient::Open() { return Connect(Config(kServicePipe)); }

bool UpdateGuiClient::RequestUpdate(int32_t subCode) {
  uint8_t sub[4];
  wire::StoreI32(sub, subCode);
  const auto m = MakePipeMessage(kUpdateRequest, sub, sizeof sub);
  return Send(m.data());
}

bool UpdateGuiClient::RequestReport() {
  const auto m = MakePipeMessage(kSendReport);
  return Send(m.data());
}

int UpdateGuiClient::OnReceive(const PipeMessage& msg) {
  const int32_t id = msg.Id();
  if (id == -1) return -1;
  UpdateEvent e;
  e.id = id;
  // A status or report status of another size falls through to the last branch and is dropped with
  // 0, so the fixed offsets below stay inside the message. A heartbeat is kept whatever its size.
  if (id == kStatus && msg.Size() == kStatusSize) {
    e.code = wire::LoadI32(msg.Data() + 8);
    e.arg = wire::LoadI32(msg.Data() + 12);
    // Stops at the first zero unit, or after 261 units when the text has no terminator.
    for (size_t i = 0; i < kStatusTextUnits; ++i) {
      const char16_t c = wire::LoadU16(msg.Data() + 16 + 2 * i);
      if (c == 0) break;
      e.text.push_back(c);
    }
  } else if (id == kReportStatus && msg.Size() == kReportStatusSize) {
    e.code = wire::LoadI32(msg.Data() + 8);
    e.arg = wire::LoadI32(msg.Data() + 12);
  } else if (id != kHeartbeat) {
    return 0;  // nothing this client knows
  }
  {
    // The lock is released before the notify, so a woken waiter can take it at once.
    std::lock_guard<std::mutex> g(m_lock);
    m_events.push_back(std::move(e));
  }
  m_cv.notify_all();
  return 0;
}

std::vector<UpdateEvent> UpdateGuiClient::Events() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_events;
}

// Must not hold m_lock itself: Events takes it, and a std::mutex cannot be locked twice by one
// thread.
std::vector<std::pair<int32_t, int32_t>> UpdateGuiClient::Statuses() {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const auto& e : Events())
    if (e.id == kStatus) out.emplace_back(e.code, e.arg);
  return out;
}

int UpdateGuiClient::Heartbeats() {
  std::lock_guard<std::mutex> g(m_lock);
  return static_cast<int>(std::count_if(m_events.begin(), m_events.end(), [](const UpdateEvent& e) {
    return e.id == kHeartbeat;
  }));
}

bool UpdateGuiClient::WaitForEnd(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    return std::any_of(m_events.begin(), m_events.end(),
                       [](const UpdateEvent& e) { return e.id == kStatus && IsEndStatus(e.code); });
  });
}

// Gives the first report status in the list, not the latest. On a timeout *status is left
// untouched.
bool UpdateGuiClient::WaitForReportStatus(uint32_t timeoutMs, std::pair<int32_t, int32_t>* status) {
  std::unique_lock<std::mutex> g(m_lock);
  // Looked up anew at each use, since a push_back during the wait may move the events; after the
  // wait the lock is held again, so the result stays valid.
  const auto report = [&] {
    return std::find_if(m_events.begin(), m_events.end(), [](const UpdateEvent& e) { return e.id == kReportStatus; });
  };
  if (!m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return report() != m_events.end(); }))
    return false;
  *status = {report()->code, report()->arg};
  return true;
}

UpdateAgentClient::~UpdateAgentClient() { Disconnect(); }

bool UpdateAgentClient::Open() { return Connect(Config(kAgentPipe)); }

bool UpdateAgentClient::Login(const CString& user) {
  // One unit more than the name, zeroed, gives the terminator: a name of two units is sent as 6
  // bytes, the last two zero.
  std::vector<uint8_t> name((user.size() + 1) * 2, 0);
  for (size_t i = 0; i < user.size(); ++i) wire::StoreU16(name.data() + 2 * i, user[i]);
  const auto m = MakePipeMessage(kUserName, name.data(), name.size());
  return Send(m.data());
}

bool UpdateAgentClient::RequestUpdate() {
  const auto m = MakePipeMessage(kAgentUpdate);
  return Send(m.data());
}

int UpdateAgentClient::OnReceive(const PipeMessage& msg) {
  const int32_t id = msg.Id();
  if (id == -1) return -1;
  // 8 bytes is a message without payload; anything else is ignored, but the connection goes on.
  if ((id == kProxyAuthRequired || id == kPatchStart) && msg.Size() == 8) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_notices.push_back(id);
    }
    m_cv.notify_all();
  }
  return 0;
}

std::vector<int32_t> UpdateAgentClient::Notices() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_notices;
}

bool UpdateAgentClient::WaitNotice(int32_t id, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs),
                       [&] { return std::find(m_notices.begin(), m_notices.end(), id) != m_notices.end(); });
}

}  // namespace tovagent
