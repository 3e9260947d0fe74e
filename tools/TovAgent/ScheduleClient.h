#pragma once
// The agent's side of the schedule scan pipe, as test equipment: logs in with the
// user's name and keeps the number of every schedule the service asks it to run in
// its window.
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/PipeClient.h"

namespace tovagent {

class ScheduleClient : public CPipeClient {
 public:
  ~ScheduleClient() override;
  bool Open();
  bool Login(const CString& user);
  std::vector<int32_t> RunRequests();
  bool WaitRunRequests(size_t count, uint32_t timeoutMs);

  int OnReceive(const PipeMessage& msg) override;

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<int32_t> m_runs;
};

}  // namespace tovagent
