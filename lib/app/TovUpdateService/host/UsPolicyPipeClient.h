#pragma once
// The update service's client of TovService's option-change pipe: registers this
// process for exclusion from real-time scanning on every connect, tells TovService
// what changed, and carries the scan query. Only a privileged server is trusted:
// a process of another account posing as the pipe gets nothing and is dropped.
#include <memory>

#include "common/PipeClient.h"

class CUpdateMgr;

constexpr int32_t DEF_OPT_ADD_EXCLUDE_PID = 8;
constexpr int32_t DEF_OPT_REMOVE_EXCLUDE_PID = 9;
constexpr int32_t DEF_OPT_UPDATE_ALL_POLICY = 10;
constexpr int32_t DEF_OPT_UPDATE_SIGNATURE = 11;
constexpr int32_t DEF_OPT_RANSOMWARE_SETTING = 15;

class CUsPolicyPipeClient : public CPipeClient {
 public:
  void SetUpdateMgr(std::weak_ptr<CUpdateMgr> mgr);
  int OnReceive(const PipeMessage& msg) override;
  void OnConnect() override;
  void OnDisconnect() override;

  bool OpenPolicyPipe();
  void ClosePolicyPipe();
  // Sends option code; true when the write succeeded. Nothing is awaited.
  bool NotifyPolicyChange(int32_t code);
  // The scan query (id 2); true when written.
  bool SendScanQuery();
  // True when the connected server runs as the local system or this process's account.
  bool IsServerTrusted();

 private:
  bool SendOption(int32_t code, bool withPid);
  std::mutex m_mgrLock;
  std::weak_ptr<CUpdateMgr> m_pUpdateMgr;
};
