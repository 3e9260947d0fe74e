#pragma once
// One on-demand scan session: its scanner and quarantiner, the scan's settings and
// exclusions, the scan, counting and progress threads, and the detections waiting
// for the user's treatment choice. The server holds sessions by shared ownership
// and every worker thread holds its session too, so a thread given up after its
// join bound never outlives what it uses.
#include <atomic>
#include <list>
#include <memory>
#include <vector>

#include "host/VtEngineRef.h"
#include "ondemand/ScanParamFile.h"
#include "ondemand/ScanQuick.h"
#include "platform/fs/FileSystem.h"
#include "platform/thread/Thread.h"
#include "protection/DetectionRecord.h"
#include "protection/ScanExclude.h"
#include "protection/TreatmentJournal.h"

class COndemandScanServer;

// Session states.
enum : int {
  SCAN_STATE_IDLE = 0,
  SCAN_STATE_SCANNING = 1,
  SCAN_STATE_PAUSED = 2,
  SCAN_STATE_CANCELLED = 3,
  SCAN_STATE_AWAITING_TREATMENT = 5,
  SCAN_STATE_SETTINGS_ERROR = 6,
};

// Maps an engine category to its bit of ConfigDetectCategory; -1 when none.
int DetectCategoryBit(int category);

// The engine options of an on-demand scan, from the policy's settings.
VtScanOption OndemandScanOption();

class CScanMgr : public std::enable_shared_from_this<CScanMgr> {
 public:
  CScanMgr();
  virtual ~CScanMgr();
  CScanMgr(const CScanMgr&) = delete;
  CScanMgr& operator=(const CScanMgr&) = delete;

  bool Bind(int nPipeId, COndemandScanServer* pServer);
  // 0 started, 1 busy, 16 refused (unbound or stopped session, a parameter file
  // other than the program folder's "ScanParam.dat", or a damaged one).
  int ScanStart(const ScanStartRequest& request);
  void Cancel();
  void Stop();
  // The agent's pause (state 1 -> 2) and resume (2 -> 1); nothing in other states.
  void Pause();
  void Resume();
  // Message 37: idle again, even with detections still listed.
  void Reset();
  // A detection the agent hands back (message 4), kept with the agent's number.
  // Refused (false) when its number or action is out of range or the session
  // already holds kMaxHandedBack of them.
  bool AddHandedBack(const DetectionRecord& record);
  static constexpr size_t kMaxHandedBack = 1000;
  // Half the number range stays for the session's own detections, numbered above it.
  static constexpr int kMaxHandedBackNo = 0x3FFFFFFF;
  // The session's own detections listed at once; more are left out (one log line).
  static constexpr size_t kMaxListed = 10000;
  void Quarantine(int nNo, int nAction);
  void AutoTreat();
  void Restore(const CString& aqiPath, bool bWriteLog, bool bRecordOnly);
  virtual void OnScanQuarFinish() {}

  int WaitIfPaused();
  void DetailScan();
  void RightClickScan();
  // The quick scan of the system areas (ScanQuick.cpp).
  void ScanQuick();
  void ScanQuickRegistry();
  bool ScanRegistryValue(const RegScanItem& item);
  static void CollectRegistryValues(std::vector<RegScanItem>& list, HKEY root, const CString& keyPath);
  void ScanFolder(const CString& folder, bool recursive);
  bool ScanFile(const CString& path);
  bool ScanFileBuffer(const CString& path);
  int CountFiles();

  static void ScanResultCallback(VtScanResult* result, DetectionRecord* record, void* context);
  void CbScanResult(VtScanResult* result, DetectionRecord* record);

  int GetState();
  int PipeId() const { return m_nPipeId; }
  int FileCount() const { return m_nFileCount; }
  size_t ListedCount();
  int MaxMalNo();
  // Tests: waits (bounded) until the scan thread has ended.
  bool WaitScanThread(uint32_t ms);
  CScanExclude& Exclusions() { return m_cScanExclude; }
  // Tests: the join bound of the workers (milliseconds).
  void SetJoinBoundMs(uint32_t ms) { m_joinBoundMs = ms; }

 protected:
  struct Listed {
    DetectionRecord rec;
    bool handedBack = false;  // came from the agent, not from this session's scanner
  };

  void ScanThread();
  void ProgressThread();
  void CountThread();
  bool ReadSetting();
  void PrintSetting();
  void RunScan();
  bool IsStopRequested();
  static bool IsStopRequestedCb(void* context);
  void JoinWorker(std::unique_ptr<thr::WorkerThread>& t, const char16_t* name);
  // Writes the treated records' log, hands it on and writes the exclusions chosen;
  // false when the exclusions could not be written (kept for the next batch).
  bool WriteTreated();
  // The batch is closed: a session that waited for its treatments becomes idle.
  void FinishBatch();
  // The MD5 of the file `seen` names, read through the pinned file.
  void CalcMd5(TreatmentRecord& record, const wfs::FileId& seen);
  static bool IsAdwareName(const CString& name);
  static bool IsUninstallableAdware(const CString& name);
  // The product's own uninstaller, which the agent runs (message 32).
  void UninstallAdware(const CString& name, const CString& path);
  bool SendUninstallCommand(const CString& command);
  bool StillDetected(const CString& path, const CString& name, wfs::FileId* seen);
  void SetState(int state);
  void SetCurFile(const CString& path);
  bool SendScanInfo(const CString& path, int status, int count);
  bool SendMalInfo(const DetectionRecord& record);
  bool SendTreatResult(int result, bool restart, int no);
  bool SendRestoreResult(const CString& path, int result, bool writeLog);
  void ReleaseScanThreadCount();
  // A file met in a folder's listing: opened through the folder it was listed in.
  struct ListedFile {
    const wfs::FolderListing& listing;
    const CString& name;
    const CString& longFolder;  // the folder's long form; "" when it could not be taken
  };
  void WalkFolder(const CString& folder, const CString& knownLongFolder, bool recursive);
  bool CountAndScan(const CString& path, const ListedFile* listed);
  bool ScanOne(const CString& path, bool buffer, const ListedFile* listed);
  void ScanServiceDlls();

  // Replaced by ScanStart and taken by Stop, both under m_csScanThread.
  std::unique_ptr<thr::WorkerThread> m_scanThread;
  thr::CriticalSection m_csScanThread;
  std::unique_ptr<thr::WorkerThread> m_countThread, m_progressThread;
  thr::CriticalSection m_csState;  // every check-and-change of m_nState
  int m_nState = SCAN_STATE_IDLE;
  // The last scan thread has sent (or is sending) its end message; a scan a reset
  // left running has not.
  bool m_bEndSent = true;
  thr::CriticalSection m_csServer;  // sends, and the server's removal at Stop
  COndemandScanServer* m_pOndemandScanServer = nullptr;
  ScanParamFile m_scanParam;
  int ScanMode = 0;
  int m_nDetectCategory = 0;
  int64_t llLimitSize = 0;
  bool m_bCookieDelete = false;
  int nScanSpeedLv = 0, nSecurityLv = 0;
  bool bChkArchive = false;
  std::vector<ScanTarget> m_targets;
  thr::CriticalSection m_csTargets;  // the quick scan drops targets while the estimate reads them
  bool m_bAutoRemoveCookie = false;
  // The session's scanner and quarantiner (each holding the engine), under their lock:
  // a thread takes its own reference for each use, so one that outlived Stop's wait
  // keeps the one it is in while Stop lets go of the session's.
  VtScannerRef Scanner();
  VtQuarantinerRef Quarantiner();
  thr::CriticalSection m_csEngine;
  VtScannerRef m_pScanner;
  VtQuarantinerRef m_pQuarantiner;
  bool m_bBound = false;
  CScanExclude m_cScanExclude;
  std::atomic<int> m_nFileCount{0};
  CString m_strCurFile;
  thr::CriticalSection m_csCurFile;
  // The file the walk holds open while the engine scans it: a detection at that path
  // takes its identity from this open. Set and read on the scan thread only.
  struct Scanning {
    CString path;
    wfs::FileId id;
  } m_scanning;
  thr::CriticalSection m_csList;  // ScanMalList, m_nMaxMalNo and the treatment vectors
  int m_nMaxMalNo = 0;
  size_t m_nHandedBack = 0;  // entries of ScanMalList that the agent handed back
  size_t m_nLeftOut = 0;     // own detections left out since the list was last below its bound
  // Treatments taken off ScanMalList whose part of the batch is not done yet: a scan
  // ending meanwhile leaves the return to idle to the batch's close.
  int m_nTreating = 0;
  thr::Event m_hPauseEvent{true, true};
  thr::Event m_walkDone{true, false};  // the walk is over: progress ends, counting stops
  std::atomic<bool> m_bStop{false};
  ScanStartRequest m_startRequest;
  int m_nPipeId = -1;
  std::list<Listed> ScanMalList;
  std::vector<JournaledTreatment> m_treated;
  std::vector<CString> m_excludeNames;
  std::vector<CString> m_nameMarks;  // journal marks that keep names of m_excludeNames
  std::vector<JournaledTreatment> m_restored;
  std::atomic<bool> m_bCounted{false};  // this session's scan is in g_nScanningCount
  uint32_t m_joinBoundMs = 60000;
};
