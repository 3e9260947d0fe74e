/*
 * Keeps the agent's end of the schedule pipe: after Open, Login sends the encoded user name, and
 * OnReceive appends each run number to a list that RunRequests copies and WaitRunRequests waits
 * on, all under one lock.
 */
#include "ScheduleClient.h"

#include <chrono>

#include "common/ScheduleMessages.h"

namespace tovagent {

ScheduleClient::~ScheduleClient() { Disconnect(); }

bool ScheduleClient::Open() {
  PipeClientConfig c;
  c.strPipeName = kScheduleScanPipeName;
  c.nRecvBufferSize = 1024;
  c.nReconnect = 0;
  return Connect(c);
}

bool ScheduleClient::Login(const CString& user) {
  const auto b = schedule_msg::EncodeUserName(user);
  return Send(b.data());
}

std::vector<int32_t> ScheduleClient::RunRequests() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_runs;
}

// The count is a total since construction: a caller that has handled two numbers waits for 3.
bool ScheduleClient::WaitRunRequests(size_t count, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_runs.size() >= count; });
}

int ScheduleClient::OnReceive(const PipeMessage& msg) {
  if (msg.Id() == -1) return -1;
  int32_t number = 0;
  if (schedule_msg::DecodeRun(msg.Data(), msg.Size(), number)) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_runs.push_back(number);
    }
    m_cv.notify_all();
  }
  return 0;
}

}  // namespace tovagent
