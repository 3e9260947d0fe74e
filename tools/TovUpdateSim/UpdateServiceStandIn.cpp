/*
 * Takes treatment-log messages from the update service's pipe and keeps their paths for a test to
 * wait for and read. OnReceive passes a path to OnLog, stores it, answers the sender and then
 * wakes WaitLogs. The list is shared between threads under m_lock.
 */
#include "UpdateServiceStandIn.h"

#include <chrono>

#include "protection/LogUpdateRequest.h"

namespace tovupdatesim {

bool UpdateServiceStandIn::Start() {
  PipeConfig c;
  c.strPipeName = kUpdateServicePipeName;
  c.nMaxConnections = 10;
  c.nInBufferSize = 1500;
  c.nOutBufferSize = 1500;
  return CPipeServer::Start(c);
}

int UpdateServiceStandIn::OnReceive(int nPipeId, const PipeMessage& msg) {
  if (msg.Id() == -1) return -1;
  CString path;
  if (msg.Id() == DEF_PMID_SEND_MALWARE_LOG && LogUpdateRequest::Decode(msg.Data(), msg.Size(), path)) {
    // Called without m_lock, so an override may itself call Logs().
    OnLog(path);
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_logs.push_back(path);
    }
    const auto answer = LogUpdateRequest::EncodeHeld();
    SendTo(answer.data(), nPipeId);
    m_cv.notify_all();
  }
  return 0;
}

bool UpdateServiceStandIn::WaitLogs(size_t count, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_logs.size() >= count; });
}

std::vector<CString> UpdateServiceStandIn::Logs() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_logs;
}

}  // namespace tovupdatesim
