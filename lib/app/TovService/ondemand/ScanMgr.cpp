// The scan session: start, the scan thread and its helpers, the result callback.
#include "ondemand/ScanMgr.h"

#include "common/ClockWait.h"
#include "common/DateUtil.h"
#include "common/LogFile.h"
#include "common/OndemandMessages.h"
#include "common/RegSettings.h"
#include "common/SysUtil.h"
#include "common/TovUtil.h"
#include "host/ServiceGlobals.h"
#include "ondemand/OndemandScanServer.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/PinnedPath.h"
#include "platform/shell/Shell.h"

namespace {

// Bit of ConfigDetectCategory, label, and the engine categories it lets through.
struct CategoryRow {
  int bit;
  const char16_t* label;
  int categories[2];
};
// In the order the settings are printed.
constexpr CategoryRow kCategories[] = {
    {0, u"Virus", {0, 9}},           {11, u"Trojan", {1, -1}},         {1, u"SpyWare", {3, -1}},
    {2, u"Adware", {2, -1}},         {6, u"Highjacker", {4, -1}},      {7, u"Hosts", {5, -1}},
    {8, u"Tracking Cookie", {6, -1}}, {9, u"Etc", {7, -1}},            {10, u"Gray Tool", {8, -1}},
    {13, u"RiskWare(P2P)", {25, -1}}, {14, u"RiskWare(MSG)", {26, -1}}, {15, u"RiskWare(ADS)", {27, -1}},
    {16, u"RiskWare(FAKE)", {28, -1}}, {17, u"RiskWare(ETC)", {29, -1}},
};

constexpr uint32_t kProgressMs = 250;
constexpr size_t kMaxPath = 260;

}  // namespace

VtScanOption OndemandScanOption() {
  VtScanOption opt;
  opt.speed = static_cast<int>(CRegSettings::GetConfigScanSpeed());
  opt.level = static_cast<int>(CRegSettings::GetConfigScanLevel());
  opt.archive = CRegSettings::GetConfigScanArchive() ? 1 : 0;
  opt.maxFileSize =
      CRegSettings::GetConfigScanMaxSizeChk() ? static_cast<uint64_t>(CRegSettings::GetConfigScanMaxSize()) * 1048576 : 0;
  opt.realTime = 0;
  return opt;
}

int DetectCategoryBit(int category) {
  for (const CategoryRow& r : kCategories)
    if (r.categories[0] == category || r.categories[1] == category) return r.bit;
  return -1;
}

CScanMgr::CScanMgr() = default;

// The session ends once nothing can treat in it any more: what was carried out and
// answered as done is written as one log, with the exclusions the agent was told
// were taken, rather than dropped with the batch it belonged to.
CScanMgr::~CScanMgr() {
  bool open;
  {
    thr::ScopedLock g(m_csList);
    open = !m_treated.empty() || !m_excludeNames.empty();
  }
  if (open) WriteTreated();
}

bool CScanMgr::Bind(int nPipeId, COndemandScanServer* pServer) {
  m_bStop = false;
  {
    thr::ScopedLock g(m_csServer);
    m_pOndemandScanServer = pServer;
  }
  if (nPipeId != -1) m_nPipeId = nPipeId;
  const VtEngineRef engine = CurrentVtEngine();
  VtScannerRef scanner = CreateVtScannerRef(engine);
  VtQuarantinerRef quarantiner = CreateVtQuarantinerRef(engine);
  if (scanner) scanner->SetCallback(&CScanMgr::ScanResultCallback, this);
  {
    thr::ScopedLock g(m_csEngine);
    m_pScanner = scanner;
    m_pQuarantiner = quarantiner;
  }
  if (!scanner || !quarantiner) return false;
  SetState(SCAN_STATE_IDLE);
  m_bBound = true;
  return true;
}

VtScannerRef CScanMgr::Scanner() {
  thr::ScopedLock g(m_csEngine);
  return m_pScanner;
}

VtQuarantinerRef CScanMgr::Quarantiner() {
  thr::ScopedLock g(m_csEngine);
  return m_pQuarantiner;
}

int CScanMgr::GetState() {
  thr::ScopedLock g(m_csState);
  return m_nState;
}

void CScanMgr::SetState(int state) {
  thr::ScopedLock g(m_csState);
  m_nState = state;
}

void CScanMgr::SetCurFile(const CString& path) {
  thr::ScopedLock g(m_csCurFile);
  m_strCurFile = path;
}

size_t CScanMgr::ListedCount() {
  thr::ScopedLock g(m_csList);
  return ScanMalList.size();
}

int CScanMgr::MaxMalNo() {
  thr::ScopedLock g(m_csList);
  return m_nMaxMalNo;
}

bool CScanMgr::WaitScanThread(uint32_t ms) {
  thr::ScopedLock g(m_csScanThread);
  return !m_scanThread || m_scanThread->Join(ms);
}

// ---- sends: every one finds the server under the lock Stop takes to drop it ----

bool CScanMgr::SendScanInfo(const CString& path, int status, int count) {
  thr::ScopedLock g(m_csServer);
  return m_pOndemandScanServer && m_pOndemandScanServer->SendScanInfo(path, m_nPipeId, status, count);
}

bool CScanMgr::SendMalInfo(const DetectionRecord& record) {
  thr::ScopedLock g(m_csServer);
  return m_pOndemandScanServer && m_pOndemandScanServer->SendMalInfo(record, m_nPipeId);
}

bool CScanMgr::SendTreatResult(int result, bool restart, int no) {
  thr::ScopedLock g(m_csServer);
  return m_pOndemandScanServer && m_pOndemandScanServer->SendTreatResult(result, restart, no, m_nPipeId);
}

bool CScanMgr::SendRestoreResult(const CString& path, int result, bool writeLog) {
  thr::ScopedLock g(m_csServer);
  return m_pOndemandScanServer && m_pOndemandScanServer->SendRestoreResult(path, m_nPipeId, result, writeLog);
}

// ---- start, pause, cancel, stop ----

int CScanMgr::ScanStart(const ScanStartRequest& request) {
  CLogFile::Print(u"\n");
  CLogFile::Print(u"\n");
  CLogFile::Print(u"** Ondemand Scan Start \n");
  {
    thr::ScopedLock g(m_csState);
    // A scan that a reset left running is busy until its end message: waiting for it
    // here would hold this connection's messages up to the join bound.
    if ((m_nState != SCAN_STATE_IDLE && m_nState != SCAN_STATE_SETTINGS_ERROR) || !m_bEndSent) {
      CLogFile::Print(u"Error!! : Ondemand Scan NG (%d) \n", m_nState);
      return SCAN_START_BUSY;
    }
    // Only the program folder's own parameter file is read (and deleted): a path
    // from the pipe never reaches any other file.
    if (!ScanParamFile::IsAcceptedPath(request.paramPath)) {
      CLogFile::Print(u"Error!! : Ondemand Scan Read Parameter File NG (%s) \n", request.paramPath);
      return SCAN_START_REFUSED;
    }
    // A session without its scanner, or one that was stopped, scans nothing.
    if (!m_bBound || m_bStop) return SCAN_START_REFUSED;
    m_nState = SCAN_STATE_SCANNING;
  }
  // A stop meanwhile has made the session state 3, which stays.
  auto giveUp = [this](int32_t result) {
    thr::ScopedLock g(m_csState);
    if (m_nState == SCAN_STATE_SCANNING) m_nState = SCAN_STATE_IDLE;
    return result;
  };
  thr::ScopedLock threads(m_csScanThread);
  // The previous scan thread has sent its end message; only its last steps remain.
  if (m_scanThread && !m_scanThread->Join(m_joinBoundMs)) return giveUp(SCAN_START_BUSY);
  m_scanThread.reset();
  m_startRequest = request;
  m_nFileCount = 0;
  SetCurFile(CString());
  m_hPauseEvent.Set();
  m_walkDone.Reset();
  ScanParamFile param;
  if (!param.Load(request)) {
    CLogFile::Print(u"Error!! : Ondemand Scan Read Parameter File NG (%s) \n", request.paramPath);
    return giveUp(SCAN_START_REFUSED);
  }
  m_scanParam = param;
  const CString stamp = DateUtil::FormatNow(u"%Y%m%d%H%M%S");
  CRegSettings::SetLastScanDate(stamp);
  // A scheduled run with a quick schedule folded in (mode 3) counts as both kinds.
  if (m_scanParam.mode == 1 || m_scanParam.mode == 3) {
    CRegSettings::SetLastScanDate_Normal(stamp);
    CRegSettings::SetLastScanDate_Normal_End(u"");
  }
  if (m_scanParam.mode == 2 || m_scanParam.mode == 3) {
    CRegSettings::SetLastScanDate_Detail(stamp);
    CRegSettings::SetLastScanDate_Detail_End(u"");
  }
  thr::ScopedLock g(m_csState);
  // A stop that came during the start found no thread to join and released the
  // scanner: no thread may start after it.
  if (m_bStop) return SCAN_START_REFUSED;
  m_bEndSent = false;
  std::shared_ptr<CScanMgr> self = shared_from_this();
  m_scanThread = std::make_unique<thr::WorkerThread>();
  m_scanThread->Create([self] { self->ScanThread(); }, true);
  m_scanThread->Resume();
  return SCAN_START_OK;
}

void CScanMgr::Pause() {
  thr::ScopedLock g(m_csState);
  if (m_nState != SCAN_STATE_SCANNING) return;
  m_nState = SCAN_STATE_PAUSED;
  m_hPauseEvent.Reset();
}

void CScanMgr::Resume() {
  thr::ScopedLock g(m_csState);
  if (m_nState != SCAN_STATE_PAUSED) return;
  m_nState = SCAN_STATE_SCANNING;
  m_hPauseEvent.Set();
}

void CScanMgr::Reset() {
  thr::ScopedLock g(m_csState);
  m_nState = SCAN_STATE_IDLE;
  // A walk paused when the reset came would otherwise wait until the session stops.
  m_hPauseEvent.Set();
}

void CScanMgr::Cancel() {
  CLogFile::Print(u"** Scan Cancel \n");
  {
    thr::ScopedLock g(m_csState);
    if (m_nState == SCAN_STATE_SCANNING || m_nState == SCAN_STATE_PAUSED) {
      if (const VtScannerRef scanner = Scanner()) scanner->Abort();
      m_nState = SCAN_STATE_CANCELLED;
      m_hPauseEvent.Set();
    }
  }
  if (ScanMode != 4) CRegSettings::SetLastScanStatus(2);
}

void CScanMgr::ReleaseScanThreadCount() {
  if (m_bCounted.exchange(false)) --g_nScanningCount;
}

void CScanMgr::JoinWorker(std::unique_ptr<thr::WorkerThread>& t, const char16_t* name) {
  if (!t) return;
  if (!t->Join(m_joinBoundMs)) {
    // Never killed: it keeps its session alive through its own reference.
    CLogFile::Print(u"Error!! : %s thread did not end, left to finish \n", name);
    t->Detach();
  }
  t.reset();
}

void CScanMgr::Stop() {
  m_bStop = true;
  m_walkDone.Set();
  const VtScannerRef scanner = Scanner();
  if (!scanner) return;
  {
    thr::ScopedLock g(m_csState);
    scanner->Abort();
    m_nState = SCAN_STATE_CANCELLED;
    m_hPauseEvent.Set();
  }
  std::unique_ptr<thr::WorkerThread> scanThread;
  {
    thr::ScopedLock g(m_csScanThread);
    scanThread = std::move(m_scanThread);
  }
  bool scanEnded = true;
  if (scanThread) {
    scanEnded = scanThread->Join(m_joinBoundMs);
    if (!scanEnded) {
      CLogFile::Print(u"Error!! : Scan thread did not end, left to finish \n");
      ReleaseScanThreadCount();
      scanThread->Detach();
    }
  }
  if (scanEnded) {  // else the scan thread still joins its own workers
    JoinWorker(m_countThread, u"Count");
    JoinWorker(m_progressThread, u"Progress");
  }
  {
    // No message leaves this session after Stop, whatever thread is still running.
    thr::ScopedLock g(m_csServer);
    m_pOndemandScanServer = nullptr;
  }
  {
    // The session lets go of them; a scan thread still running holds the one it is
    // in, and the last holder gives it back to the engine.
    thr::ScopedLock g(m_csEngine);
    m_pScanner.reset();
    m_pQuarantiner.reset();
  }
  thr::ScopedLock g(m_csState);
  m_bBound = false;
}

bool CScanMgr::IsStopRequested() {
  const int state = GetState();
  if (state == SCAN_STATE_SCANNING || state == SCAN_STATE_PAUSED || state == 4 ||
      state == SCAN_STATE_AWAITING_TREATMENT)
    return m_bStop;
  return true;
}

bool CScanMgr::IsStopRequestedCb(void* context) { return static_cast<CScanMgr*>(context)->IsStopRequested(); }

// ---- the scan thread ----

void CScanMgr::ScanThread() {
  const CString stars(28, u'*');
  CLogFile::Print(u"%s \n", stars);
  CLogFile::Print(u"** Scan Start (Thread) \n");
  CLogFile::Print(u"%s \n", stars);
  ++g_nScanningCount;
  m_bCounted = true;

  if (ReadSetting()) {
    RunScan();
  } else {
    CLogFile::Print(u"Error!! : Read Setting NG \n");
    SetState(SCAN_STATE_SETTINGS_ERROR);
  }
  // Progress and the estimate never follow the end message.
  m_walkDone.Set();
  JoinWorker(m_countThread, u"Count");
  JoinWorker(m_progressThread, u"Progress");

  const int state = GetState();
  const int status = state == SCAN_STATE_CANCELLED        ? SCAN_INFO_CANCELLED
                     : state == SCAN_STATE_SETTINGS_ERROR ? SCAN_INFO_SETTINGS_ERROR
                                                          : SCAN_INFO_FINISHED;
  {
    // From here a new start only waits for this thread's last steps.
    thr::ScopedLock g(m_csState);
    m_bEndSent = true;
  }
  bool haveServer;
  {
    thr::ScopedLock g(m_csServer);
    haveServer = m_pOndemandScanServer != nullptr;
  }
  if (haveServer) {
    if (SendScanInfo(CString(), status, m_nFileCount))
      CLogFile::Print(u"SendMsgScanInfo Success \n");
    else
      CLogFile::Print(u"Error!! : SendMsgScanInfo NG (%d, %d, %d)\n", m_nPipeId, status, m_nFileCount.load());
  } else {
    CLogFile::Print(u"Error!! : m_pOndemandScanServer = NULL \n");
  }
  if (state != SCAN_STATE_CANCELLED) {
    if (ScanMode != 4) CRegSettings::SetLastScanStatus(1);
    const CString stamp = DateUtil::FormatNow(u"%Y%m%d%H%M%S");
    if (ScanMode == 1 || ScanMode == 3) CRegSettings::SetLastScanDate_Normal_End(stamp);
    if (ScanMode == 2 || ScanMode == 3) CRegSettings::SetLastScanDate_Detail_End(stamp);
  }
  bool finished = false;
  {
    thr::ScopedLock g(m_csState);
    m_hPauseEvent.Set();  // a pause that came as the walk ended holds nothing up
    if (!m_bStop && m_nState != SCAN_STATE_SETTINGS_ERROR) {
      // The agent may answer as soon as the end message is out: a treatment still
      // under way closes its batch and makes the session idle itself.
      bool awaiting;
      {
        thr::ScopedLock l(m_csList);
        awaiting = !ScanMalList.empty() || m_nTreating != 0;
      }
      if (awaiting) {
        m_nState = SCAN_STATE_AWAITING_TREATMENT;
      } else {
        m_nState = SCAN_STATE_IDLE;
        finished = true;
      }
    }
  }
  if (finished) OnScanQuarFinish();
  if (m_startRequest.autoTreat && !m_bStop) {
    AutoTreat();
    SetState(SCAN_STATE_IDLE);
  }
  if (const VtScannerRef scanner = Scanner()) scanner->EndScan();
  ReleaseScanThreadCount();
  CLogFile::Print(u"%s \n", stars);
  CLogFile::Print(u"** Scan End (Thread) \n");
  CLogFile::Print(u"%s \n", stars);
}

// Always true: the settings have defaults for every value.
bool CScanMgr::ReadSetting() {
  ScanMode = m_scanParam.mode;
  const VtScanOption opt = OndemandScanOption();
  nScanSpeedLv = opt.speed;
  nSecurityLv = opt.level;
  bChkArchive = opt.archive != 0;
  llLimitSize = static_cast<int64_t>(opt.maxFileSize);
  m_nDetectCategory = static_cast<int>(CRegSettings::GetConfigDetectCategory());
  m_bCookieDelete = (m_scanParam.options & 4) != 0;
  m_targets = m_scanParam.targets;
  m_bAutoRemoveCookie = CRegSettings::GetConfigAutoRemoveCookie();
  if (const VtScannerRef scanner = Scanner()) scanner->SetOptions(&opt);
  PrintSetting();
  CLogFile::Print(u"-- Read Exclude File start ---------------------- \n");
  const CString lists[] = {SysUtil::GetTovUExcludePath(), SysUtil::GetTovSExcludePath(),
                           SysUtil::GetTovExcludePath()};
  m_cScanExclude.Clear();
  for (const CString& p : lists)
    if (!m_cScanExclude.ReadFile(p, false)) CLogFile::Print(u"No exist : m_cScanExclude.ReadFile() %s \n", p);
  CLogFile::Print(u"-- Read Exclude File end ------------------------ \n");
  m_cScanExclude.PrintList();
  return true;
}

void CScanMgr::PrintSetting() {
  const CString stars(59, u'*');
  CLogFile::Print(u"%s \n", stars);
  CLogFile::Print(u"ScanMode        = %d \n", ScanMode);
  CLogFile::Print(u"nScanSpeedLv    = %d \n", nScanSpeedLv);
  CLogFile::Print(u"nSecurityLv     = %d \n", nSecurityLv);
  CLogFile::Print(u"bChkArchive     = %d \n", bChkArchive ? 1 : 0);
  CLogFile::Print(u"llLimitSize     = %d \n", llLimitSize);
  CLogFile::Print(u"--Category------------------- \n");
  for (const CategoryRow& r : kCategories)
    CLogFile::Print(u"%-16s= %d \n", r.label, (m_nDetectCategory >> r.bit) & 1);
  CLogFile::Print(u"--Temporary Files------------ \n");
  CLogFile::Print(u"Cookie Delete               = %d \n", m_bCookieDelete ? 1 : 0);
  CLogFile::Print(u"Tracking cookie auto delete = %d \n", m_bAutoRemoveCookie ? 1 : 0);
  CLogFile::Print(u"%s \n", stars);
}

void CScanMgr::RunScan() {
  if (ScanMode != 4) CRegSettings::SetLastScanStatus(20);
  std::shared_ptr<CScanMgr> self = shared_from_this();
  m_progressThread = std::make_unique<thr::WorkerThread>();
  m_progressThread->Create([self] { self->ProgressThread(); });
  m_countThread = std::make_unique<thr::WorkerThread>();
  m_countThread->Create([self] { self->CountThread(); }, true);
  m_countThread->Resume();
  if (ScanMode & 1) ScanQuick();
  if (ScanMode & 2) DetailScan();
  if (ScanMode == 4) RightClickScan();
}

void CScanMgr::ProgressThread() {
  {
    thr::ScopedLock g(m_csServer);
    if (!m_pOndemandScanServer) return;
  }
  CLogFile::Print(u"  Thread Scan File path Manage (start) \n");
  for (;;) {
    const int state = GetState();
    if (m_bStop || state == SCAN_STATE_IDLE || state == SCAN_STATE_AWAITING_TREATMENT) break;
    CString cur;
    {
      thr::ScopedLock g(m_csCurFile);
      cur = m_strCurFile;
    }
    SendScanInfo(cur, SCAN_INFO_PROGRESS, m_nFileCount);
    if (clkwait::Wait(m_walkDone, kProgressMs)) break;
  }
  CLogFile::Print(u"  Thread Scan File path Manage (finith) \n");
}

void CScanMgr::CountThread() { CountFiles(); }

int CScanMgr::CountFiles() {
  int count = 0;
  auto add = [&](const CString& folder, bool recursive) {
    if (folder.empty()) return;
    const int n = SysUtil::CountFiles(folder, recursive, &CScanMgr::IsStopRequestedCb, this);
    if (n > 0) count += n;
  };
  if (ScanMode & 1) {
    // The quick scan's areas, as an estimate: it also counts the temporary folder and
    // all of SysWOW64, and leaves out the shortcuts' targets and the service DLLs.
    add(SysUtil::GetSystemFolderPath(false), false);
    add(SysUtil::GetWindowsDir(false), false);
    add(SysUtil::GetTempDir(), false);
    add(SysUtil::GetDriversDir(false), false);
    add(SysUtil::GetSystemDrive() + u":", false);
    if (SysUtil::Is64BitOS()) add(SysUtil::GetWindowsDir(true) + u"SysWOW64", true);
    if (!IsStopRequested()) {
      add(SysUtil::GetFolderPath(SysUtil::CSIDL_COMMON_STARTUP, false), false);
      add(SysUtil::GetFolderPath(SysUtil::CSIDL_STARTUP, false), false);
      for (int csidl : {SysUtil::CSIDL_COMMON_PROGRAMS, SysUtil::CSIDL_PROGRAMS, SysUtil::CSIDL_COMMON_DESKTOPDIRECTORY,
                        SysUtil::CSIDL_DESKTOP})
        add(SysUtil::GetConsoleUserFolderPath(csidl, false), true);
    }
    if (!IsStopRequested()) {
      std::vector<RegScanItem> services, values;
      CollectQuickRegistryItems(services, values);
      count += static_cast<int>(services.size() + values.size());
    }
  }
  std::vector<ScanTarget> targets;
  {
    thr::ScopedLock g(m_csTargets);
    targets = m_targets;
  }
  if (!IsStopRequested()) {
    for (const ScanTarget& t : targets) {
      if (m_bStop) break;
      CString path = t.path;
      if (path.size() == 3 && path[2] == u'\\') path.resize(2);
      if (t.isFile)
        count += 1;
      else
        count += SysUtil::CountFiles(path, t.recursive, &CScanMgr::IsStopRequestedCb, this);
    }
  }
  // An estimate after a stop or cancel would arrive after the end message.
  if (!IsStopRequested()) SendScanInfo(CString(), SCAN_INFO_ESTIMATE, count);
  CLogFile::Print(u"Scan File Count End !! (%d)\n", count);
  return count;
}

// ---- the result callback ----

namespace {

// Which file a detection outside the walk's own files (a registry value's program,
// the hosts file) was found in, pinned as its treatment will pin it: a path through
// a link that another account could change gives none, and is not treated.
wfs::FileId PinnedFileId(const CString& path) {
  wfs::PinnedPath file;
  return file.OpenFile(path) ? file.Id() : wfs::FileId{};
}

}  // namespace

void CScanMgr::ScanResultCallback(VtScanResult* result, DetectionRecord* record, void* context) {
  if (result && context) static_cast<CScanMgr*>(context)->CbScanResult(result, record);
}

void CScanMgr::CbScanResult(VtScanResult* result, DetectionRecord* record) {
  SetCurFile(result->path);
  if (result->status != VT_STATUS_DETECTED || !record) return;
  if (record->malwareName.empty() || (record->path.empty() && record->category != 9)) return;
  const int bit = DetectCategoryBit(record->category);
  if (bit < 0 || ((m_nDetectCategory >> bit) & 1) == 0) return;
  const CString catName = TovUtil::GetMalwareCategoryName(record->category);
  if (m_cScanExclude.IsInList(record->malwareName)) {
    CLogFile::Print(u"  MALWARE!! (Exclude) : %d, %s, %s, %s \n", record->no, record->malwareName, catName,
                    record->path);
    return;
  }
  if (m_cScanExclude.IsExcludedFile(record->path) || m_cScanExclude.IsUnderDirectory(record->path)) {
    CLogFile::Print(u"Exclude File(Dir) name : %s, %s \n", record->malwareName, record->path);
    result->skip = 1;
    return;
  }
  // The signer exemption holds only while nothing is listed, as the agent's list
  // has always behaved.
  if ((record->category < 25 || record->category > 29) && ListedCount() == 0) {
    if (m_cScanExclude.IsExcludeDigitalSignature(record->path)) {
      CLogFile::Print(u"Exclude File(DigiSign) name : %s, %s \n", record->malwareName, record->path);
      result->skip = 1;
      return;
    }
    CLogFile::Print(u"DigiSign NG (CScanMgr::CbScanResult()) name : %s, %s \n", record->malwareName, record->path);
  }
  record->fileId = !m_scanning.path.empty() && text::EqualsNoCase(record->path, m_scanning.path)
                       ? m_scanning.id
                       : PinnedFileId(record->path);
  if (record->category == 6 && m_bAutoRemoveCookie) {
    // Only the file the scan read goes: a name that now leads elsewhere is listed
    // as any detection, never deleted.
    wfs::PinnedPath cookie;
    if (cookie.OpenFile(record->path)) {
      if (record->fileId.Valid() && cookie.Id() == record->fileId) {
        CLogFile::Print(u"    Tracking Cookie Auto Delete!! : %s \n", record->path);
        cookie.RemoveNameIfSame();
        return;
      }
      CLogFile::Print(u"Error!! : Tracking cookie is not the scanned file : %s \n", record->path);
    }
  }
  thr::ScopedLock g(m_csList);
  // One file is listed once, whatever number of names (hard links) lead to it.
  for (const Listed& l : ScanMalList)
    if (record->fileId.Valid() && l.rec.fileId == record->fileId) return;
  // What one session lists is bounded; what is over it is counted in one line.
  if (ScanMalList.size() - m_nHandedBack >= kMaxListed) {
    if (++m_nLeftOut == 1)
      CLogFile::Print(u"Error!! : Detections over %d left out of the list \n", static_cast<int>(kMaxListed));
    return;
  }
  m_nLeftOut = 0;
  if (m_startRequest.autoTreat && !record->notifyOnly) {
    record->no = ++m_nMaxMalNo;
    ScanMalList.push_back({*record, false});
    return;
  }
  for (const Listed& l : ScanMalList) {
    if (text::EqualsNoCase(l.rec.path, record->path)) return;
    if (l.rec.no > m_nMaxMalNo) m_nMaxMalNo = l.rec.no;
  }
  record->no = ++m_nMaxMalNo;
  if (record->detectTime == DateUtil::kUnsetDate) DateUtil::GetNow(record->detectTime);
  CLogFile::Print(u"  MALWARE!! : %d, %s, %s, %s \n", record->no, record->malwareName, catName, record->path);
  SendMalInfo(*record);
  if (!record->notifyOnly) ScanMalList.push_back({*record, false});
}

bool CScanMgr::AddHandedBack(const DetectionRecord& record) {
  if (record.no < 1 || record.no > kMaxHandedBackNo || record.action < TREAT_CANCEL || record.action > TREAT_EXCLUDE)
    return false;
  thr::ScopedLock g(m_csList);
  // Only what the agent adds is bounded: the scan's own detections are always listed.
  if (m_nHandedBack >= kMaxHandedBack) return false;
  ScanMalList.push_back({record, true});
  ++m_nHandedBack;
  return true;
}

// ---- the walk ----

int CScanMgr::WaitIfPaused() {
  if (GetState() == SCAN_STATE_PAUSED) SendScanInfo(CString(), SCAN_INFO_PAUSED, 0);
  // Resume, cancel and stop all set the event.
  m_hPauseEvent.Wait();
  return GetState();
}

namespace {

void LogTargets(const std::vector<ScanTarget>& targets) {
  for (const ScanTarget& t : targets) CLogFile::Print(u"  %s (%d) \n", t.path, t.isFile ? 1 : 0);
  CLogFile::Print(u"------------------------------------------------------------- \n");
}

CString Join(const CString& folder, const CString& name) {
  if (!folder.empty() && folder.back() == u'\\') return folder + name;
  return folder + u"\\" + name;
}

}  // namespace

void CScanMgr::DetailScan() {
  CLogFile::Print(u"--- Detail Scan --------------------------------------------- \n");
  LogTargets(m_targets);
  // File targets are walked as folders, as the agent's detail scan always did.
  for (const ScanTarget& t : m_targets) ScanFolder(t.path, t.recursive);
}

void CScanMgr::RightClickScan() {
  CLogFile::Print(u"--- R Click Scan -------------------------------------------- \n");
  LogTargets(m_targets);
  for (const ScanTarget& t : m_targets) {
    if (t.isFile)
      ScanFile(t.path);
    else
      ScanFolder(t.path, t.recursive);
  }
}

void CScanMgr::ScanFolder(const CString& folder, bool recursive) { WalkFolder(folder, CString(), recursive); }

void CScanMgr::WalkFolder(const CString& folder, const CString& knownLongFolder, bool recursive) {
  if (folder.empty()) return;
  if (m_cScanExclude.IsUnderDirectory(folder)) {
    CLogFile::Print(u"exclude : %s \n", folder);
    return;
  }
  // A file named as a folder lists nothing.
  wfs::FolderListing listing;
  if (!wfs::ListFolder(folder, listing)) return;
  // Names from the listing are the names on disk: the folder's long form, taken once,
  // is every entry's too.
  const CString longFolder = knownLongFolder.empty() ? shell::GetLongPathName(folder) : knownLongFolder;
  for (const wfs::FindData& e : listing.entries) {
    const int state = WaitIfPaused();
    if (state == SCAN_STATE_CANCELLED || state == SCAN_STATE_SETTINGS_ERROR || m_bStop) return;
    const CString path = Join(folder, e.name);
    if (e.attributes & win::FILE_ATTRIBUTE_DIRECTORY) {
      if (!recursive || text::EqualsNoCase(e.name, u".") || text::EqualsNoCase(e.name, u"..") ||
          (e.attributes & win::FILE_ATTRIBUTE_REPARSE_POINT))
        continue;
      if (m_cScanExclude.IsUnderDirectory(path)) {
        CLogFile::Print(u"Exclude directry %s \n", path);
        continue;
      }
      WalkFolder(path, longFolder.empty() ? CString() : Join(longFolder, e.name), true);
    } else if (e.attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) {
      continue;  // a link is never followed, to a file no more than to a folder
    } else {
      const ListedFile listed{listing, e.name, longFolder};
      CountAndScan(path, &listed);
    }
  }
}

bool CScanMgr::ScanFile(const CString& path) { return CountAndScan(path, nullptr); }

bool CScanMgr::CountAndScan(const CString& path, const ListedFile* listed) {
  ++m_nFileCount;
  // Over-long paths are counted but never handed to the scanner.
  if (path.size() > kMaxPath) {
    CLogFile::Print(u"Error!! : File Path Size %s \n", path);
    return true;
  }
  return ScanOne(path, false, listed);
}

bool CScanMgr::ScanFileBuffer(const CString& path) { return ScanOne(path, true, nullptr); }

bool CScanMgr::ScanOne(const CString& path, bool buffer, const ListedFile* listed) {
  if (path.size() > kMaxPath) {
    CLogFile::Print(u"Error!! : File Path Size %s \n", path);
    return true;
  }
  if (m_cScanExclude.IsUnderDirectory(path)) {
    CLogFile::Print(u"  Exclude directry %s \n", path);
    return true;
  }
  SetCurFile(path);
  // A listed file is opened once, after the rules that need no look at it: its
  // headers, its existence and its long name come from that open.
  const bool excluded = m_cScanExclude.IsExcludedFile(path);
  wfs::File file;
  if (!excluded && listed && !file.OpenListed(listed->listing, listed->name)) {
    // Replaced by a link since the listing: never followed.
    if (win::GetLastError() == win::ERROR_CANT_RESOLVE_FILENAME) return false;
    listed = nullptr;  // gone or in use: looked at by its path as any other file
  }
  if (excluded || (file.IsOpen() ? m_cScanExclude.IsExcludeDigitalSignature(path, file)
                                                            : m_cScanExclude.IsExcludeDigitalSignature(path))) {
    CLogFile::Print(u"  Exclude File or extension or digisign %s \n", path);
    return true;
  }
  CString target = path;
  const CString longForm = listed && !listed->longFolder.empty() ? Join(listed->longFolder, listed->name)
                                                                 : shell::GetLongPathName(target);
  if (!longForm.empty() && longForm.size() <= kMaxPath) target = longForm;
  const bool shortcut = text::EqualsNoCase(SysUtil::GetFileExtension(target, false), u"lnk");
  if (shortcut) target = SysUtil::ResolveShortcut(target);
  if (target.empty() || ((!file.IsOpen() || shortcut) && !SysUtil::FileExists(target))) return false;
  const VtScannerRef scanner = Scanner();
  if (!scanner) return false;
  // The engine opens the file itself; what it finds there is treated only as the file
  // this open holds (kept open meanwhile, so its identity stays its own), else as the
  // one a pinned open finds, never as whatever the name leads to later.
  wfs::PinnedPath pinned;
  if (file.IsOpen() && !shortcut) {
    m_scanning = {target, file.Id()};
  } else {
    file.Close();
    m_scanning = {target, pinned.OpenFile(target) ? pinned.Id() : wfs::FileId{}};
  }
  const int scanned = buffer ? scanner->ScanFileBuffer(target, 0) : scanner->ScanFile(target, 0);
  m_scanning = {};
  if (scanned == VT_SCAN_ERROR) {
    CLogFile::Print(buffer ? u"Error!! : ScanFileBuffer NG : %s \n" : u"Error!! : ScanFile NG : %s \n", target);
    return false;
  }
  return true;
}
