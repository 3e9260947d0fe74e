#pragma once
// CUpdateMgr: decides when an update pass runs and keeps one pass at a time. The
// regular thread checks every 120 s whether a periodic or scheduled pass is due;
// the agent and the GUI request passes over the update pipes. Every wait comes from
// the process clock, and the manager is shared-owned so that a thread outliving
// StopThreads never touches freed memory.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/ServerConnectionTable.h"
#include "fileset/FilesetUpdate.h"
#include "host/UpdateExchanges.h"
#include "platform/text/Text.h"
#include "platform/thread/Thread.h"

class CUpdaterServer;
class CAgentServer;
class CUsPolicyPipeClient;

// Final GUI status codes of a failed exchange.
constexpr int kResultSysInfoFailed = 0x1001;
constexpr int kResultPolicyFailed = 0x1002;
constexpr int kResultLogFailed = 0x1003;
constexpr int kResultDbInfoFailed = 0x1004;

// UpdateCycle in minutes; 60 when it is below 30 or above 360.
int GetClampedUpdateCycle();

class CUpdateMgr : public std::enable_shared_from_this<CUpdateMgr> {
 public:
  explicit CUpdateMgr(std::shared_ptr<IUpdateExchanges> exchanges = MakeDefaultExchanges());
  ~CUpdateMgr();

  void SetServers(std::shared_ptr<CUpdaterServer> updater, std::shared_ptr<CAgentServer> agent);
  void SetPolicyClient(std::shared_ptr<CUsPolicyPipeClient> client) { m_pPolicyClient = std::move(client); }

  void StartRegularThread();
  // Stops every thread; each is awaited up to 30 s, then detached.
  void StopThreads();
  bool RunUpdate(bool bFileUpdate, bool bFilesetOnly);
  // True when the GUI pass for that connection was started.
  bool RequestGuiUpdate(int nPipeId);
  void RequestAgentUpdate(bool bFileUpdate, bool bFilesetOnly, bool bAsync);
  // `held` runs once the log is listed on disk here (the sender may let it go); not
  // at all when it could not be listed.
  void SendMalwareLog(const CString* logPath, const std::function<void()>& held = {});
  // At start: the logs a killed instance held go to the unsent-log cache.
  static void CacheHeldLogs();
  void NotifyGui(int code, int arg, const CString& text = CString());
  static void OnDownloadProgress(int32_t code, int32_t arg, const CString* text, void* owner);
  bool IsScheduleDue();
  // The regular check's due test (for bFileUpdate); exposed for the schedule tables.
  bool IsPeriodicDue(bool bFileUpdate);
  // Start-up bound of the regular thread in seconds.
  static int GetStartupBound();
  bool IsMainServiceIdle();
  bool HandleStatus(bool bGui, int status);
  // Hides the product from the user or brings it back, as the policy asks.
  void ApplyClientOperation();
  void ForceUninstall();
  bool StartPatch(const std::vector<FolderEntry>& entries);
  bool UpdatePass(bool bGui, bool bFileUpdate, bool bFilesetOnly);

  // The policy client's answer to the scan query.
  void OnScanReply(bool noScanRunning);
  void Cancel();
  // Passes asked for by writers that answer for nothing (neither privileged nor the
  // console user's agent): at most one a minute on the process clock, so a flood of
  // requests does not become a flood of passes and of their log lines. True when
  // this request may start one (and takes the minute).
  bool TakeUntrustedPass();
  static constexpr uint64_t kUntrustedPassEveryMs = 60000;
  // A GUI pass runs for that connection.
  bool IsGuiPassOf(int nPipeId) const { return m_bGui.load() && m_nGuiPipeId.load() == nPipeId; }
  bool IsRunning() const { return m_bRunning.load(); }
  int GetStatus() const { return m_nStatus.load(); }
  int GetAttempts() const { return m_nAttempts.load(); }
  int GetCycleSeconds() const { return m_nCycleSeconds.load(); }
  CFilesetUpdate& Fileset() { return m_filesetUpdate; }

  // Length of one tick of the regular thread and of the pauses between pass
  // attempts, milliseconds (1000; end-to-end tests shorten it with the platform
  // setting "tovupdateservice.tick_ms").
  static uint32_t TickMs();

 private:
  void RegularUpdateThread();
  void GuiUpdateThread();
  void HeartbeatThread(const std::atomic<bool>& beating);
  // Runs the pass again while it fails with a user-key error (3 attempts in all).
  bool RunPassWithRetries(bool bGui, bool bFileUpdate, bool bFilesetOnly);
  bool ServiceRunning() const;
  // The pass's cancel points: the requester cancelled or the service stops.
  bool Cancelled() const { return m_bCancel.load() || m_bStop.load(); }
  // With m_threadLock held: starts a thread into slot unless the threads are being
  // stopped; false when stopping.
  bool StartThreadLocked(std::unique_ptr<thr::WorkerThread>& slot, std::function<void()> body);
  void NotifyPolicyChange(int code);
  void SendProxyAuthRequired();
  void SendPatchStart();
  // Awaits a thread up to 30 s, logging and detaching one that does not end.
  static void JoinOrDetach(std::unique_ptr<thr::WorkerThread>& t, const char16_t* name);

  std::shared_ptr<IUpdateExchanges> m_exchanges;
  std::shared_ptr<CUpdaterServer> m_pUpdaterServer;
  std::shared_ptr<CAgentServer> m_pAgentServer;
  std::shared_ptr<CUsPolicyPipeClient> m_pPolicyClient;
  CFilesetUpdate m_filesetUpdate;
  std::atomic<int> m_nGuiPipeId{-1};
  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bGui{false};
  std::atomic<bool> m_bCancel{false};
  std::mutex m_threadLock;  // the thread objects
  std::unique_ptr<thr::WorkerThread> m_pRegularThread, m_pGuiThread, m_pAgentThread, m_pHeartbeatThread;
  std::atomic<bool> m_bStop{false};
  std::mutex m_untrustedLock;
  bool m_bUntrustedPassTaken = false;  // under m_untrustedLock
  uint64_t m_untrustedPassAt = 0;      // under m_untrustedLock: clk::TickMs() of the last such pass
  bool m_bFirstPass = true;
  std::atomic<int> m_nAttempts{0};
  std::atomic<int> m_nStatus{0};
  ServerConnectionTable m_connectionTable;
  thr::Event m_scanReplyEvent{false, false};
  std::atomic<bool> m_bNoScanRunning{true};
  std::atomic<int> m_nCycleSeconds{3600};
};
