#pragma once
// The update service's pipe as test equipment: accepts the treatment-log hand-over
// (message 4) and records the path of every log handed over, in order.
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/PipeServer.h"

namespace tovupdatesim {

class UpdateServiceStandIn : public CPipeServer {
 public:
  ~UpdateServiceStandIn() override { Stop(); }
  bool Start();
  int OnReceive(int nPipeId, const PipeMessage& msg) override;
  bool WaitLogs(size_t count, uint32_t timeoutMs);
  std::vector<CString> Logs();

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<CString> m_logs;
};

}  // namespace tovupdatesim
