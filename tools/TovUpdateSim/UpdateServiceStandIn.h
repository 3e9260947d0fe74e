#pragma once
// The update service's pipe as test equipment: accepts the treatment-log hand-over
// (message 4), records the path of every log handed over, in order, and answers
// that it holds the log, as the update service does.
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

 protected:
  // Runs for each log handed over, before the answer goes back.
  virtual void OnLog(const CString&) {}

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<CString> m_logs;
};

}  // namespace tovupdatesim
