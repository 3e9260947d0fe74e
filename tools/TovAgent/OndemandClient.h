#pragma once
// The agent's side of the on-demand scan pipe, as test equipment: starts scans,
// pauses, resumes and cancels them, answers detections and asks for restores, and
// keeps every message the service sends, in order of arrival.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "common/MalInfoMessage.h"
#include "common/OndemandMessages.h"
#include "common/PipeClient.h"

namespace tovagent {

class OndemandClient : public CPipeClient {
 public:
  ~OndemandClient() override;
  bool Open();
  bool StartScan(const CString& paramPath);
  bool ChangeStatus(int32_t change);  // 0 pause, 1 cancel, 2 resume
  bool Treat(uint32_t number, uint32_t action);
  bool Restore(const CString& aqiPath, bool recordOnly, bool writeLog);
  bool Reset();
  bool HandBack(const MalInfoMessage& m);

  // The agent writes the scan's parameter file before it asks for the scan.
  struct Target {
    bool recursive = false;
    bool isFile = false;
    CString path;
  };
  static bool WriteScanParam(const CString& path, int32_t mode, int32_t options, const std::vector<Target>& targets);

  // Every message received so far (raw, whole).
  std::vector<std::vector<uint8_t>> Received();
  // Waits (bounded) until pred holds over what was received; pred runs under the
  // client's lock, so it looks only at its argument.
  bool WaitFor(const std::function<bool(const std::vector<std::vector<uint8_t>>&)>& pred, uint32_t timeoutMs);
  // Convenience views.
  std::vector<int32_t> StartResults();
  std::vector<ondemand_msg::ScanInfo> ScanInfos();
  std::vector<MalInfoMessage> Detections();
  std::vector<TreatResultMessage> TreatResults();
  std::vector<ondemand_msg::RestoreResult> RestoreResults();
  std::vector<CString> UninstallCommands();
  // The end message (status 2, 3 or 4) has come.
  bool WaitEnd(uint32_t timeoutMs);

  int OnReceive(const PipeMessage& msg) override;

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<std::vector<uint8_t>> m_received;
};

}  // namespace tovagent
