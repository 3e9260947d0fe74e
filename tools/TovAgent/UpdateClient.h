#pragma once
// The agent's side of the update service's two pipes, as test equipment.
// UpdateGuiClient is the user interface on the update-service pipe: it asks for a
// GUI update (or cancels one) or a user report, and keeps every status and heartbeat it hears, in
// order of arrival. UpdateAgentClient is the agent on the update-agent pipe: it
// names its user, asks for an update and keeps the notices it receives (1 proxy
// authentication required, 3 patcher started).
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/PipeClient.h"

namespace tovagent {

// One message heard on the update-service pipe: a status {1, code, arg, text}, a
// report status {2, code, arg} or a heartbeat {3}.
struct UpdateEvent {
  int32_t id = 0;
  int32_t code = 0;
  int32_t arg = 0;
  CString text;
};

class UpdateGuiClient : public CPipeClient {
 public:
  static constexpr int32_t kStatus = 1;
  static constexpr int32_t kReportStatus = 2;
  static constexpr int32_t kHeartbeat = 3;

  ~UpdateGuiClient() override;
  bool Open();
  // DEF_PMID_UPDATE_REQUEST with sub-code 1 (GUI update), 0x71 (after proxy
  // credentials) or 0x60 (cancel).
  bool RequestUpdate(int32_t subCode = 1);
  bool Cancel() { return RequestUpdate(0x60); }
  // DEF_PMID_SEND_REPORT: sends the report the agent left in "ReportTmp".
  bool RequestReport();

  std::vector<UpdateEvent> Events();
  // The statuses only, as {code, arg}.
  std::vector<std::pair<int32_t, int32_t>> Statuses();
  int Heartbeats();
  // Waits (bounded) for a status that ends a GUI update: 2 (the end), 80 (busy),
  // 81 (a scan runs) or 112 (proxy authentication needed).
  bool WaitForEnd(uint32_t timeoutMs);
  static bool IsEndStatus(int32_t code) { return code == 2 || code == 80 || code == 81 || code == 112; }
  // Waits (bounded) for a report status; its {code, arg} in *status.
  bool WaitForReportStatus(uint32_t timeoutMs, std::pair<int32_t, int32_t>* status);

  int OnReceive(const PipeMessage& msg) override;

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<UpdateEvent> m_events;
};

class UpdateAgentClient : public CPipeClient {
 public:
  static constexpr int32_t kProxyAuthRequired = 1;
  static constexpr int32_t kPatchStart = 3;

  ~UpdateAgentClient() override;
  bool Open();
  // DEF_PMID_USER_NAME: the user this agent runs for.
  bool Login(const CString& user);
  // DEF_PMID_AGENT_UPDATE: a full update on the service's own thread.
  bool RequestUpdate();

  std::vector<int32_t> Notices();
  bool WaitNotice(int32_t id, uint32_t timeoutMs);

  int OnReceive(const PipeMessage& msg) override;

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<int32_t> m_notices;
};

}  // namespace tovagent
