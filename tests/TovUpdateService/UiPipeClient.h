#pragma once
// The user interface's end of the update-service pipe, as the tests use it: it keeps
// the statuses of one kind (update or report) as {code, arg} in order of arrival and
// counts the heartbeats.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "common/PipeClient.h"
#include "common/WireBytes.h"
#include "host/UpdatePipeServers.h"

namespace updtest {

class UiPipeClient : public CPipeClient {
 public:
  UiPipeClient(int32_t statusId, size_t statusSize) : m_statusId(statusId), m_statusSize(statusSize) {}
  int OnReceive(const PipeMessage& msg) override {
    if (msg.Id() == -1) return -1;
    std::lock_guard<std::mutex> g(m_lock);
    if (msg.Id() == m_statusId && msg.Size() == m_statusSize)
      statuses.push_back({wire::LoadI32(msg.Data() + 8), wire::LoadI32(msg.Data() + 12)});
    if (msg.Id() == DEF_PMID_HEARTBEAT && msg.Size() == kHeaderOnlyMessageSize) ++heartbeats;
    m_cv.notify_all();
    return 0;
  }
  // Waits, within a bound, until f (called under the client's lock) holds.
  template <typename F>
  bool WaitUntil(F f) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, std::chrono::seconds(60), f);
  }
  std::vector<std::pair<int, int>> Statuses() {
    std::lock_guard<std::mutex> g(m_lock);
    return statuses;
  }
  std::vector<std::pair<int, int>> statuses;
  int heartbeats = 0;

 private:
  const int32_t m_statusId;
  const size_t m_statusSize;
  std::mutex m_lock;
  std::condition_variable m_cv;
};

}  // namespace updtest
