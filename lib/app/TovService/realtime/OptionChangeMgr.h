#pragma once
// The option-change manager: serves the option-change pipe, through which the
// update service tells the protection service what changed, and applies it at once
// to the real-time manager, its watcher, the firewall manager and the machine.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/PipeServer.h"
#include "platform/thread/Thread.h"

class COnAccessMgr;
class CFwMgr;

constexpr const char16_t* kOptionChangePipeName = u"\\\\.\\pipe\\tov_proc_option_chang";
constexpr int32_t DEF_PMID_POLICY_CHANGE = 1;
constexpr int32_t DEF_PMID_UPDATE_OK_REQEST = 2;
constexpr int32_t DEF_PMID_UPDATE_OK_REPLY = 3;
constexpr int32_t DEF_PMID_RANSOMWARE_EXCLUDE = 4;

class COptionChangeMgr : public CPipeServer {
 public:
  COptionChangeMgr() = default;
  ~COptionChangeMgr() override;
  // Not held: each message holds them for as long as it is applied, so a handler
  // that outlives the stop keeps what it uses and no stopped manager lives on here.
  void SetManagers(const std::shared_ptr<COnAccessMgr>& onAccess, const std::shared_ptr<CFwMgr>& fw) {
    std::lock_guard<std::mutex> g(m_managersLock);
    m_pOnAccessMgr = onAccess;
    m_pFwMgr = fw;
  }
  bool Initialize();
  // The shut-down sequence's part: stops the pipe server.
  void Uninitialize();

  int OnReceive(int nPipeId, const PipeMessage& msg) override;
  // Tests: how many ransomware-exclusion controls went to the driver (or were
  // tried), and whether no reload request waits for its control.
  int RansomReloadsSentForTests() const;
  bool RansomReloadsIdleForTests() const;
  void OnConnect(PipeConnection* pConn) override;
  void OnDisconnect(PipeConnection* pConn) override;

  static CString GetOptionName(int32_t kind);
  // Applies one option kind (the process id for kinds 8 and 9).
  void ApplyOption(int32_t kind, uint32_t processId);

 private:
  void ScanLevelChanged(COnAccessMgr& mgr);
  void CategoriesChanged(COnAccessMgr& mgr);
  // Kind 7 with the value of ConfigRealTimeType it read.
  uint32_t RealTimeChanged(COnAccessMgr& mgr);
  void WatcherModeChanged(COnAccessMgr& mgr, uint32_t realTimeType);
  void RansomwareChanged(COnAccessMgr& mgr);
  // Message 4: the driver rereads its ransomware exclusions. The control goes from
  // a thread of its own, at most once per kRansomReloadSpacingMs: requests that
  // come meanwhile are merged into the next control, which is sent after the last
  // of them, so the last one is always applied and a flood of messages never
  // becomes a flood of driver controls.
  void RequestRansomReload();
  void StopRansomReloads();

  static constexpr uint32_t kRansomReloadSpacingMs = 1000;
  struct RansomReloads;

  std::mutex m_managersLock;
  std::weak_ptr<COnAccessMgr> m_pOnAccessMgr;  // none: option messages are ignored
  std::weak_ptr<CFwMgr> m_pFwMgr;
  std::shared_ptr<RansomReloads> m_ransom;  // shared with its thread
  thr::WorkerThread m_ransomThread;
};
