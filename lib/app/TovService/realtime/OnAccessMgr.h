#pragma once
// The real-time manager: owns the current watcher and runs it for the service loop,
// serves the agent's real-time result pipe, holds the exclusion rules, the restore
// list and the state of detection hand-off and treatment.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "common/PipeServer.h"
#include "common/SysUtilProcess.h"
#include "host/VtEngineRef.h"
#include "platform/thread/Thread.h"
#include "protection/DetectionRecord.h"
#include "protection/ScanExclude.h"
#include "protection/TreatmentJournal.h"
#include "realtime/OnAccessBase.h"

struct FilterScanMessage;

constexpr const char16_t* kRtScanResultPipeName = u"\\\\.\\pipe\\tov_proc_rt_scan_result";
constexpr int32_t DEF_PMID_RANSOMWARE_INFO = 49;
constexpr int32_t DEF_PMID_SHADOW_COPY_INFO = 50;
constexpr int32_t DEF_PMID_RESTART_REQUEST = 51;
constexpr int32_t DEF_PMID_USER_NAME = 0x10000000;
constexpr int32_t DEF_PMID_USER_NAME_REPLY = 0x10000001;

// What a watcher asks the manager to scan.
struct RtScanRequest {
  int32_t openByPath = 0;  // 1: the manager opens the file by its path; 0: the handle comes with it
  CString path;
  // With openByPath, the name to open when it is not path itself: the path as it was
  // found, whose case names the file at once, where path is lower-cased for the logs.
  CString openPath;
  uint32_t processId = 0;
  VtFileHandle handle = -1;
};

// Image paths of running processes, with those that ended in the last minutes.
class ProcessNameCache {
 public:
  void Refresh();
  CString GetPath(uint32_t processId);

 private:
  thr::CriticalSection m_lock;
  std::vector<ProcessEntry> m_list;
};

class COnAccessMgr : public CPipeServer {
 public:
  COnAccessMgr();
  ~COnAccessMgr() override;

  bool Initialize();
  // Creates, starts and runs one watcher; returns when its watch ends or it fails to start.
  void Run();
  // Asks the current watcher to end its watch. A request that finds no watcher is
  // kept for the next Run, so a stop that races the watcher's start is not lost.
  void TerminateWatch();
  // The shut-down sequence's part: stop flag, threads, pipe server; then what is
  // still pending is written to the treatment log as one last batch. A thread that
  // outlived the waits still holds the manager; what it adds is written when the
  // last holder lets the manager go.
  void Uninitialize();

  // Kind 1 reloads the exclusions, kind 11 the signatures; other kinds: false.
  bool OptionChange(uint32_t kind, int32_t value);
  void AddRestoreFile(const CString& path);
  void RemoveRestoreFile(const CString& path);
  bool IsRestoreFile(const CString& path);
  void SendRestartRequest();
  bool ReloadExclusions(bool force);
  bool CheckLogSize();

  // Pipe overrides.
  int OnReceive(int nPipeId, const PipeMessage& msg) override;
  // A privileged writer, or the process that logged in on the login connection.
  bool IsTrustedSender(int nPipeId, const PipeMessage& msg) override;
  void OnConnect(PipeConnection* pConn) override;
  void OnDisconnect(PipeConnection* pConn) override;

  // The scan decision: 0 pass, 1 malware, 2 reported scan error, 32 in use.
  int RtScanFile(RtScanRequest& request, CVtScanner* scanner);
  static void CbScanResult(VtScanResult* result, DetectionRecord* record, COnAccessMgr* mgr);

  // Detection hand-off and treatment.
  void NotifyAutoTreat(const DetectionRecord& record);
  void TreatFromAgent(uint32_t number, uint32_t treatType);

  // The driver's ransomware and shadow-copy notices.
  void RansomwareMgr(const FilterScanMessage& message);
  void ShadowCopyMgr(const FilterScanMessage& message);
  struct RansomIncident;
  static void RansomLogUpdateThreadProc(RansomIncident* param);
  // Waits, bounded, for the incident threads still at work; false when one did not end.
  bool WaitRansomIncidents(uint32_t timeoutMs);

  // Runs fn with the current watcher (null when none) while it cannot be destroyed.
  template <typename Fn>
  void WithWatcher(Fn&& fn) {
    thr::ScopedLock g(m_watchLock);
    fn(m_pOnAccess);
  }

  // The rule set in force; a reader keeps its copy for as long as it uses it.
  std::shared_ptr<CScanExclude> Exclusions();
  const VtQuarantinerRef& Quarantiner() const { return m_pQuarantiner; }
  ProcessNameCache& ProcessNames() { return m_processNames; }
  uint32_t DetectCategory() const { return m_nDetectCategory; }
  void SetDetectCategory(uint32_t v) { m_nDetectCategory = v; }
  int LoginPipeId() const { return m_nLoginPipeId; }
  int DetectNo() const { return m_treat->nDetectNo; }
  bool LogUnderLimit() const { return m_bLogUnderLimit; }

  // Processes the update service asked to exclude (option kinds 8 and 9); every new
  // watcher starts with them, so a watcher restart does not scan the update service.
  void AddExcludedPid(uint32_t pid);
  void RemoveExcludedPid(uint32_t pid);
  std::vector<uint32_t> ExcludedPids();

  // Sizes of the three detection lists (tests and the reset rule).
  size_t SentCount() { return m_treat->SentCount(); }
  size_t AutoQueueCount() { return m_treat->AutoQueueCount(); }
  size_t TreatedCount() { return m_treat->TreatedCount(); }
  // Treated records whose treatment-log save failed, waiting for the next try.
  size_t UnsavedCount();

  // Tests: a signer check for every rule set loaded from now on; the threads' pauses.
  void SetSignatureCheckForTests(CScanExclude::SignatureCheck check) { m_signatureCheck = std::move(check); }
  // Tests: the quarantiner of real-time treatment, set after Initialize.
  void SetQuarantinerForTests(VtQuarantinerRef q) {
    m_pQuarantiner = q;
    m_treat->quarantiner = std::move(q);
  }

 private:
  // The detection lists and the treatment state. The automatic-treatment thread owns
  // them with the manager, so one that outlives the shut-down's bounded wait works on
  // nothing freed; it looks at the stop flag before each step and ends at the next.
  // Its quarantiner holds the engine, so a treatment in it keeps the engine too.
  struct TreatCore {
    std::list<DetectionRecord> sentList;  // sent to the agent, awaiting its answer
    thr::CriticalSection sentLock;
    std::list<TreatmentRecord> autoQueue;
    thr::CriticalSection autoLock;
    bool headInHand = false;  // under autoLock: the thread is treating the queue's head
    bool writeOwed = false;   // under autoLock: the stop left that head for the thread to write
    // Treated, not yet in a saved treatment log. Only the first list keeps a new
    // detection of its file out; the second holds what a failed save left, retried
    // with the next batch.
    std::vector<JournaledTreatment> treatedBatch;
    std::vector<JournaledTreatment> unsaved;
    thr::CriticalSection treatedLock;
    std::vector<CString> excludeNames;
    // Marks of handed-on batches that keep names a failed write left in excludeNames.
    std::vector<CString> nameMarks;
    thr::CriticalSection excludeNamesLock;  // both treatment paths append; the batch write empties
    thr::CriticalSection csCallback;
    int nDetectNo = 0;  // under csCallback
    std::atomic<bool> stop{false};
    thr::Event stopEvent{true, false};
    VtQuarantinerRef quarantiner;
    // The manager, for the exclusion reload after a batch; not held, so the
    // treatment thread never keeps a stopped manager alive.
    std::weak_ptr<COnAccessMgr> owner;

    void AutoTreatThread();
    // Quarantines one detection: 0 done, 1 done at the next restart, -1 failed. Its
    // journal entry (`entry`) is made before the engine moves the file.
    int QuarantineOne(const TreatmentRecord& record, CString& entry);
    // A treatment carried out: into the journal (its outcome) and the treated batch.
    void RecordTreated(const TreatmentRecord& record, const CString& entry);
    // Writes the treated batch (and what earlier saves left) to the treatment log and
    // hands its copy on; adds the names chosen for exclusion to the user's list. False
    // when those names could not be written (they are kept for the next batch).
    bool WriteBatch();
    // At stop: what nobody will treat now is recorded as cancelled and written with
    // the treated records as one batch.
    void WritePendingAtStop();
    // Something a batch would write: treated, waiting, or names to exclude.
    bool HasPending();
    void AddExcludeName(const CString& name);
    size_t SentCount();
    size_t AutoQueueCount();
    size_t TreatedCount();
  };

  static void HousekeepingThread(const std::weak_ptr<CPipeServer>& weak, COnAccessMgr* raw,
                                 const std::shared_ptr<thr::Event>& stop);
  bool HandleLogin(int nPipeId, const PipeMessage& msg);
  // The message comes from the login connection, and from the process on it that logged in.
  bool IsLoginWriter(int nPipeId, const PipeMessage& msg);
  bool ReloadSignatures();

  std::shared_ptr<CScanExclude> m_cScanExclude;
  std::mutex m_excludeSwapLock;  // the pointer above: swapped whole, never changed in place
  thr::WorkerThread m_housekeepingThread;
  thr::WorkerThread m_autoTreatThread;
  VtQuarantinerRef m_pQuarantiner;
  std::shared_ptr<TreatCore> m_treat;
  std::list<CString> m_restoreList;
  thr::CriticalSection m_restoreLock;
  std::atomic<int> m_nLoginPipeId{-1};
  npipe::BoundSender m_loginWriter;  // the process that logged in on m_nLoginPipeId
  thr::CriticalSection m_watchLock;  // m_pOnAccess and m_bTerminatePending
  COnAccessBase* m_pOnAccess = nullptr;
  bool m_bTerminatePending = false;
  std::shared_ptr<thr::Event> m_housekeepingStop = std::make_shared<thr::Event>(true, false);
  ProcessNameCache m_processNames;
  std::atomic<uint32_t> m_nDetectCategory{0};
  std::atomic<bool> m_bLogUnderLimit{true};
  std::mutex m_pidLock;
  std::vector<uint32_t> m_excludedPids;
  CScanExclude::SignatureCheck m_signatureCheck;
  bool m_bInitialized = false;
  bool m_bUninitialized = false;
  struct RansomThreads;
  // The incidents' threads and quarantiner, made by the first incident or the stop.
  std::shared_ptr<RansomThreads> RansomState();
  std::shared_ptr<RansomThreads> m_ransomThreads;
  std::mutex m_ransomLock;
};
