#pragma once
// The agent's side of the real-time result pipe, as test equipment: logs in with a
// user name, keeps every detection and treatment result it receives, and answers
// detections (by hand, or at once with a fixed treatment).
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/MalInfoMessage.h"
#include "common/PipeClient.h"

namespace tovagent {

class AgentClient : public CPipeClient {
 public:
  AgentClient() = default;
  ~AgentClient() override;

  // Connects once; false when the service does not listen.
  bool Open();
  // Sends the login (user name message).
  bool Login(const CString& user);
  bool WaitLoggedIn(uint32_t timeoutMs);
  // Answers every detection that is not automatic with this treatment (-1: none).
  void SetAutoAnswer(int treatType);
  bool Answer(uint32_t number, uint32_t treatType);

  bool WaitDetections(size_t count, uint32_t timeoutMs);
  bool WaitResults(size_t count, uint32_t timeoutMs);
  std::vector<MalInfoMessage> Detections();
  std::vector<std::vector<uint8_t>> RawDetections();
  std::vector<TreatResultMessage> Results();
  int RestartRequests();
  // The other notices (ransomware 49, shadow copy 50) as they came, by message id.
  std::vector<std::vector<uint8_t>> Notices(int32_t id);
  bool WaitNotices(int32_t id, size_t count, uint32_t timeoutMs);

  int OnReceive(const PipeMessage& msg) override;

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_loggedIn = false;
  int m_autoAnswer = -1;
  std::vector<MalInfoMessage> m_detections;
  std::vector<std::vector<uint8_t>> m_raw;
  std::vector<TreatResultMessage> m_results;
  int m_restartRequests = 0;
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> m_notices;
};

}  // namespace tovagent
