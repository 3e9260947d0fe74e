/*
 * Logs in to a service over a named pipe, collects the scan messages it sends and can answer its
 * detections. Open comes first, since Login and Answer send over its connection. OnReceive then
 * sorts each message by id into a list, flag or counter under m_lock and wakes the Wait methods
 * through m_cv. The lists only grow, so the waits count from the start of the object's life, and
 * the getters hand out copies.
 */
#include "AgentClient.h"

#include <algorithm>
#include <chrono>

#include "common/WireBytes.h"

namespace tovagent {

namespace {
constexpr const char16_t* kPipe = u"\\\\.\\pipe\\tov_proc_rt_scan_result";
constexpr int32_t kUserName = 0x10000000;
constexpr int32_t kUserNameReply = 0x10000001;
constexpr int32_t kRestartRequest = 51;
constexpr int32_t kRansomwareInfo = 49;
constexpr int32_t kShadowCopyInfo = 50;
}  // namespace

// Disconnects here because the lock and lists that OnReceive uses are gone by the time the base
// destructor runs.
AgentClient::~AgentClient() { Disconnect(); }

bool AgentClient::Open() {
  PipeClientConfig c;
  c.strPipeName = kPipe;
  c.nRecvBufferSize = 10240;
  c.nReconnect = 0;
  return Connect(c);
}

bool AgentClient::Login(const CString& user) {
  // Eight header bytes (id, then total size), then the name in UTF-16 with its terminator, which
  // the zero fill supplies. "bob" gives 8 + 4 * 2 = 16 bytes. Send gets no length, so the size
  // field must cover the whole buffer.
  std::vector<uint8_t> b(8 + (user.size() + 1) * 2, 0);
  wire::StoreI32(b.data(), kUserName);
  wire::StoreU32(b.data() + 4, static_cast<uint32_t>(b.size()));
  for (size_t i = 0; i < user.size(); ++i) wire::StoreU16(b.data() + 8 + 2 * i, user[i]);
  return Send(b.data());
}

bool AgentClient::WaitLoggedIn(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_loggedIn; });
}

void AgentClient::SetAutoAnswer(int treatType) {
  // Applies to detections received from now on; those already stored are not answered.
  std::lock_guard<std::mutex> g(m_lock);
  m_autoAnswer = treatType;
}

bool AgentClient::Answer(uint32_t number, uint32_t treatType) {
  ScanTreatMessage m;
  m.no = number;
  m.treatType = treatType;
  const std::vector<uint8_t> b = m.Encode();
  return Send(b.data());
}

int AgentClient::OnReceive(const PipeMessage& msg) {
  const int32_t id = msg.Id();
  if (id == -1) return -1;
  int answer = -1;
  uint32_t number = 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // The size test must come first: it keeps the read of byte 8 inside the message.
    if (id == kUserNameReply && msg.Size() >= 12 && msg.Data()[8] == 1) {
      m_loggedIn = true;
    } else if (id == DEF_PMID_SCAN_MAL_INFO) {
      MalInfoMessage m;
      if (MalInfoMessage::Decode(msg.Data(), msg.Size(), m)) {
        // Raw bytes and decoded form are added under one lock, so the same index in both lists
        // means the same detection.
        m_raw.emplace_back(msg.Data(), msg.Data() + msg.Size());
        // Zero is a treatment too; only negative values mean no answer.
        if (!m.autoTreat && m_autoAnswer >= 0) {
          answer = m_autoAnswer;
          number = static_cast<uint32_t>(m.no);
        }
        m_detections.push_back(std::move(m));
      }
    } else if (id == DEF_PMID_SCAN_MAL_TREAT_RESULT) {
      TreatResultMessage r;
      if (TreatResultMessage::Decode(msg.Data(), msg.Size(), r)) m_results.push_back(r);
    } else if (id == kRestartRequest) {
      ++m_restartRequests;
    } else if (id == kRansomwareInfo || id == kShadowCopyInfo) {
      m_notices.emplace_back(id, std::vector<uint8_t>(msg.Data(), msg.Data() + msg.Size()));
    }
  }
  m_cv.notify_all();
  // Sent after the lock is released, so a pipe write never holds up the waiters and getters.
  if (answer >= 0) Answer(number, static_cast<uint32_t>(answer));
  return 0;
}

bool AgentClient::WaitDetections(size_t count, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_detections.size() >= count; });
}

bool AgentClient::WaitResults(size_t count, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_results.size() >= count; });
}

bool AgentClient::WaitNotices(int32_t id, size_t count, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    return static_cast<size_t>(std::count_if(m_notices.begin(), m_notices.end(),
                                             [id](const auto& n) { return n.first == id; })) >= count;
  });
}

std::vector<std::vector<uint8_t>> AgentClient::Notices(int32_t id) {
  std::lock_guard<std::mutex> g(m_lock);
  std::vector<std::vector<uint8_t>> out;
  for (const auto& n : m_notices)
    if (n.first == id) out.push_back(n.second);
  return out;
}

std::vector<MalInfoMessage> AgentClient::Detections() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_detections;
}

std::vector<std::vector<uint8_t>> AgentClient::RawDetections() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_raw;
}

std::vector<TreatResultMessage> AgentClient::Results() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_results;
}

int AgentClient::RestartRequests() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_restartRequests;
}

}  // namespace tovagent
