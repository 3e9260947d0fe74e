#include "realtime/OnAccessMgr.h"

#include <algorithm>

#include "common/ClockWait.h"
#include "common/DateUtil.h"
#include "common/MalInfoMessage.h"
#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "common/SharedGlobal.h"
#include "common/SigDirLock.h"
#include "common/SysUtil.h"
#include "common/SysUtilFile.h"
#include "common/TovUtil.h"
#include "common/WireBytes.h"
#include "host/MainInitialize.h"
#include "host/ServiceGlobals.h"
#include "host/Util.h"
#include "platform/fs/FileSystem.h"
#include "platform/process/Process.h"
#include "platform/process/Session.h"
#include "realtime/OnAccessApp.h"
#include "realtime/OnAccessDriver.h"

namespace {

constexpr uint32_t kHousekeepingTrimPasses = 300;
constexpr uint32_t kHousekeepingRefreshPasses = 240;
constexpr uint32_t kHousekeepingLogPasses = 300;
constexpr uint32_t kThreadStopWaitMs = 10000;
constexpr uint64_t kLogSizeLimit = 0x1FFFFF;

}  // namespace

// ---- process-name cache ---------------------------------------------------------

void ProcessNameCache::Refresh() {
  std::vector<ProcessEntry> fresh;
  if (!SysUtil::EnumProcessesWmi(fresh)) return;
  thr::ScopedLock g(m_lock);
  m_list.swap(fresh);
}

CString ProcessNameCache::GetPath(uint32_t processId) {
  std::vector<ProcessEntry> running;
  SysUtil::EnumProcessPaths(running, false);
  for (const ProcessEntry& e : running)
    if (e.processId == processId) return e.imagePath;
  thr::ScopedLock g(m_lock);
  for (const ProcessEntry& e : m_list)
    if (e.processId == processId) return e.imagePath;
  return CString();
}

// ---- life cycle --------------------------------------------------------------------

COnAccessMgr::COnAccessMgr()
    : m_cScanExclude(std::make_shared<CScanExclude>()), m_treat(std::make_shared<TreatCore>()) {
  m_bLogUnderLimit = CheckLogSize();
  m_nDetectCategory = CRegSettings::GetConfigDetectCategory();
}

COnAccessMgr::~COnAccessMgr() {
  const bool stoppedBefore = m_bUninitialized;
  Uninitialize();
  Stop();
  // The last holder: a detection or an answer that came from a thread that outlived
  // the stop's waits is written now, when nothing can add to it any more.
  if (stoppedBefore && m_bInitialized && m_treat->HasPending()) m_treat->WritePendingAtStop();
}

bool COnAccessMgr::Initialize() {
  CLogFile::Print(u"** COnAccessMgr::Initialize \n");
  PipeConfig config;
  config.strPipeName = kRtScanResultPipeName;
  config.nMaxConnections = 20;
  config.nInBufferSize = 10240;
  config.nOutBufferSize = 10240;
  config.nDefaultTimeOut = 0;
  SetName(u"OnAccessMgr");
  Start(config);
  m_pQuarantiner = CreateVtQuarantinerRef(CurrentVtEngine());
  if (!m_pQuarantiner) {
    CLogFile::Print(u"Error!! : CreateVtQuarantiner() NG \n");
    return false;
  }
  m_treat->quarantiner = m_pQuarantiner;
  m_treat->owner = std::static_pointer_cast<COnAccessMgr>(weak_from_this().lock());
  ReloadExclusions(true);
  // The shut-down sequence waits for both threads; the treatment thread holds its state
  // itself, a housekeeping pass the manager.
  m_housekeepingThread.Create([weak = weak_from_this(), raw = this, stop = m_housekeepingStop] {
    HousekeepingThread(weak, raw, stop);
  });
  m_autoTreatThread.Create([core = m_treat] { core->AutoTreatThread(); });
  m_bInitialized = true;
  return true;
}

void COnAccessMgr::Uninitialize() {
  // Once: the destructor calls it again, and a thread left running must not be waited for twice.
  if (m_bUninitialized) return;
  m_bUninitialized = true;
  m_housekeepingStop->Set();
  m_treat->stop = true;
  m_treat->stopEvent.Set();
  // Bounded on the process clock, as every stop's wait is.
  if (m_housekeepingThread.Started() && !clkwait::Join(m_housekeepingThread, kThreadStopWaitMs)) {
    CLogFile::Print(u"Error!! : COnAccessMgr housekeeping thread did not end \n");
    m_housekeepingThread.Detach();
  }
  if (m_autoTreatThread.Started() && !clkwait::Join(m_autoTreatThread, kThreadStopWaitMs)) {
    CLogFile::Print(u"Error!! : COnAccessMgr auto treat thread did not end \n");
    m_autoTreatThread.Detach();
  }
  WaitRansomIncidents(kThreadStopWaitMs);
  Stop();
  // Only now is nothing added any more: the agent's open detections came back as
  // cancelled when its connection closed.
  m_treat->WritePendingAtStop();
}

void COnAccessMgr::Run() {
  CLogFile::Print(u"** COnAccessMgr::Run() start \n");
  // Shared: a watcher's thread that outlives the end of its watch keeps it alive.
  std::shared_ptr<COnAccessBase> watcher;
  if (CRegSettings::GetConfigRealTimeType() & 0x2)
    watcher = std::make_shared<COnAccessApp>();
  else
    watcher = std::make_shared<COnAccessDriver>();
  {
    thr::ScopedLock g(m_watchLock);
    if (m_bTerminatePending) {
      m_bTerminatePending = false;
      return;
    }
    m_pOnAccess = watcher.get();
  }
  auto drop = [&] {
    thr::ScopedLock g(m_watchLock);
    m_pOnAccess = nullptr;
  };
  if (!watcher->Initialize()) {
    CLogFile::Print(u"Error!! : m_pOnAccess->Initialize() NG \n");
    drop();
    return;
  }
  if (!watcher->StartWatching()) {
    CLogFile::Print(u"Error!! : m_pOnAccess->StartWatching() NG \n");
    drop();
    return;
  }
  watcher->SetOwner(std::static_pointer_cast<COnAccessMgr>(weak_from_this().lock()));
  watcher->Watch();
  drop();
}

void COnAccessMgr::TerminateWatch() {
  CLogFile::Print(u"** COnAccessMgr::TerminateWatch() \n");
  thr::ScopedLock g(m_watchLock);
  if (m_pOnAccess)
    m_pOnAccess->TerminateWatch();
  else
    m_bTerminatePending = true;
}

// ---- pipe -------------------------------------------------------------------------

void COnAccessMgr::OnConnect(PipeConnection* pConn) {
  CLogFile::Print(u"Pipe Connect OnAccess Mgr (PipeID=%d, Count=%d) \n", pConn->PipeId(), GetConnectionCount());
}

void COnAccessMgr::OnDisconnect(PipeConnection* pConn) {
  const int id = pConn->PipeId();
  CLogFile::Print(u"Pipe Close OnAccess Mgr (PipeID=%d, Count=%d) \n", id, GetConnectionCount());
  int expected = id;
  if (m_nLoginPipeId.compare_exchange_strong(expected, -1)) {
    // The agent that was asked went away: its open detections are recorded as
    // cancelled (through the automatic queue) instead of being dropped.
    std::list<DetectionRecord> orphans;
    {
      thr::ScopedLock g(m_treat->sentLock);
      orphans.swap(m_treat->sentList);
    }
    if (!orphans.empty()) {
      thr::ScopedLock g(m_treat->autoLock);
      for (const DetectionRecord& d : orphans) {
        TreatmentRecord t = d.ToTreatmentRecord();
        DateUtil::GetNow(t.treatTime);
        t.result = TREAT_CANCEL;
        m_treat->autoQueue.push_back(std::move(t));
      }
    }
  }
  // Detections treated already are written, not dropped, whoever disconnected; at a
  // stop they go with the last batch.
  if (!IsStopping() && TreatedCount() > 0 && SentCount() == 0) m_treat->WriteBatch();
}

bool COnAccessMgr::HandleLogin(int nPipeId, const PipeMessage& msg) {
  CLogFile::Print(u"** Msg : Recive DEF_PMID_USER_NAME \n");
  // The name ends at its zero or at the end of the message, never beyond.
  CString user;
  const size_t units = msg.PayloadSize() / 2;
  for (size_t i = 0; i < units; ++i) {
    const char16_t c = static_cast<char16_t>(wire::LoadU16(msg.Payload() + 2 * i));
    if (c == 0) break;
    user.push_back(c);
  }
  // The login is the writer's own: a process that forked off the one that connected,
  // or took its connection over, logs in as nobody.
  const npipe::PeerCred peer = LoginWriter(nPipeId, msg);
  const DWORD session = sess::ActiveConsoleSessionId();
  if (session == 0xFFFFFFFF) {
    if (m_nLoginPipeId != -1 || !TovUtil::MayLogInAsAgent(peer, u"")) {
      CLogFile::Print(u"Error!! : WTSGetActiveConsoleSessionId() \n");
      return false;
    }
    CLogFile::Print(u"Error!! : WTSGetActiveConsoleSessionId() err=%x \n", -1);
  } else {
    CString sessionUser;
    if (!sess::QuerySessionUserName(session, sessionUser))
      CLogFile::Print(u"Error!! : WTSQuerySessionInformation(COnAccessMgr) \n");
    if (!TovUtil::MayLogInAsAgent(peer, sessionUser)) {
      CLogFile::Print(u"Error!! : WTSGetActiveConsoleSessionId() \n");
      return false;
    }
    if (user == sessionUser) {
      CLogFile::Print(u"Login User Pipe ID = %d (%s, OnAccessMgr) \n", nPipeId, sessionUser);
    } else if (sessionUser.empty() && m_nLoginPipeId == -1) {
      CLogFile::Print(u"Service user name is NULL (COnAccessMgr connect pipe) \n");
    } else {
      CLogFile::Print(u"Error!! : WTSGetActiveConsoleSessionId() \n");
      return false;
    }
  }
  CLogFile::Print(u"Connect pipe client (COnAccessMgr) \n");
  m_loginWriter.Bind(peer);
  m_nLoginPipeId = nPipeId;
  std::vector<uint8_t> reply(12, 0);
  wire::StoreI32(reply.data(), DEF_PMID_USER_NAME_REPLY);
  wire::StoreU32(reply.data() + 4, 12);
  reply[8] = 1;
  Broadcast(reply.data());
  return true;
}

int COnAccessMgr::OnReceive(int nPipeId, const PipeMessage& msg) {
  const int32_t id = msg.Id();
  if (id == -1) return -1;
  if (id == DEF_PMID_SCAN_MAL_TREAT) {
    // Only the logged-in agent answers for the detections it was shown: its
    // connection, and the process on it that logged in.
    ScanTreatMessage m;
    if (!IsLoginWriter(nPipeId, msg) || !ScanTreatMessage::Decode(msg.Data(), msg.Size(), m)) {
      CLogFile::Print(u"Error!! : DEF_PMID_SCAN_MAL_TREAT rejected (PipeID=%d) \n", nPipeId);
      return 0;
    }
    // The agent that logged in with nobody at the console answers for its detections,
    // not for the machine: it cannot exclude for everyone. The detection stays listed.
    if (m.treatType == TREAT_EXCLUDE && !TovUtil::AnswersForMachine(msg.Sender())) {
      CLogFile::Print(u"Error!! : Exclude refused, the client does not answer for the machine (No=%d, pipe=%d) \n",
                      static_cast<int>(m.no), nPipeId);
      TreatResultMessage answer;
      answer.result = -1;
      answer.no = static_cast<int32_t>(m.no);
      const std::vector<uint8_t> bytes = answer.Encode();
      Broadcast(bytes.data());
      return 0;
    }
    TreatFromAgent(m.no, m.treatType);
  } else if (id == DEF_PMID_USER_NAME) {
    HandleLogin(nPipeId, msg);
  }
  return 0;
}

bool COnAccessMgr::IsLoginWriter(int nPipeId, const PipeMessage& msg) {
  return nPipeId == m_nLoginPipeId && (msg.Sender().IsPrivileged() || m_loginWriter.Same(msg.Sender()));
}

bool COnAccessMgr::IsTrustedSender(int nPipeId, const PipeMessage& msg) {
  return msg.Sender().IsPrivileged() || IsLoginWriter(nPipeId, msg);
}

void COnAccessMgr::SendRestartRequest() {
  const std::vector<uint8_t> msg = MakePipeMessage(DEF_PMID_RESTART_REQUEST);
  SendTo(msg.data(), m_nLoginPipeId);
}

// ---- restore list --------------------------------------------------------------------

void COnAccessMgr::AddRestoreFile(const CString& path) {
  thr::ScopedLock g(m_restoreLock);
  m_restoreList.push_back(path);
}

void COnAccessMgr::RemoveRestoreFile(const CString& path) {
  thr::ScopedLock g(m_restoreLock);
  const auto it = std::find(m_restoreList.begin(), m_restoreList.end(), path);
  if (it != m_restoreList.end()) m_restoreList.erase(it);
}

bool COnAccessMgr::IsRestoreFile(const CString& path) {
  thr::ScopedLock g(m_restoreLock);
  return std::find(m_restoreList.begin(), m_restoreList.end(), path) != m_restoreList.end();
}

// ---- housekeeping ------------------------------------------------------------------

// A pass may outlive the stop's wait (a process list can be slow to read): it holds the
// manager while it runs, and nothing between passes.
void COnAccessMgr::HousekeepingThread(const std::weak_ptr<CPipeServer>& weak, COnAccessMgr* raw,
                                      const std::shared_ptr<thr::Event>& stop) {
  // The working set is the kernel's to trim here; what remains of the pass is the cache.
  for (uint32_t pass = 0;; ++pass) {
    {
      bool gone = false;
      const std::shared_ptr<CPipeServer> hold = HoldIfShared(weak, gone);
      if (gone || stop->IsSet()) return;
      if (pass % kHousekeepingRefreshPasses == 0) raw->m_processNames.Refresh();
      if (pass > 0 && pass % kHousekeepingLogPasses == 0) raw->m_bLogUnderLimit = raw->CheckLogSize();
    }
    if (clkwait::Wait(*stop, 1000)) return;
  }
}

bool COnAccessMgr::CheckLogSize() {
  bool result = true;
  if (CRegSettings::GetDebugMode() < 1) {
    const CString path = SysUtil::GetApLogDir(true) + DateUtil::FormatNow(u"%Y-%m-%d") + u"_TovService.dat";
    wfs::FindData d;
    if (wfs::Stat(path, d) && !(d.attributes & win::FILE_ATTRIBUTE_DIRECTORY) && d.size > kLogSizeLimit)
      result = false;
  }
  if (result != m_bLogUnderLimit.load())
    CLogFile::Print(result ? u"TovService.dat 2MB Limit Under\n" : u"TovService.dat 2MB Limit Over\n");
  return result;
}

// ---- exclusions and option changes ---------------------------------------------------

std::shared_ptr<CScanExclude> COnAccessMgr::Exclusions() {
  std::lock_guard<std::mutex> g(m_excludeSwapLock);
  return m_cScanExclude;
}

bool COnAccessMgr::ReloadExclusions(bool force) {
  auto fresh = std::make_shared<CScanExclude>();
  if (m_signatureCheck) fresh->SetSignatureCheck(m_signatureCheck);
  fresh->ReadFile(SysUtil::GetTovUExcludePath(), true);
  fresh->ReadFile(SysUtil::GetTovSExcludePath(), false);
  fresh->ReadFile(SysUtil::GetTovRtExcludePath(), false);
  fresh->ReadFile(SysUtil::GetTovExcludePath(), false);
  if (!force && fresh->SameLists(*Exclusions())) return false;
  fresh->AddLowerFolder(text::Lower(SysUtil::GetTovArcTmpDir()));
  std::lock_guard<std::mutex> g(m_excludeSwapLock);
  m_cScanExclude = std::move(fresh);
  return true;
}

bool COnAccessMgr::OptionChange(uint32_t kind, int32_t value) {
  if (kind == 1) {
    thr::ScopedLock g(m_watchLock);
    if (!m_pOnAccess) return true;
    if (ReloadExclusions(false)) {
      WatcherSetting s;
      s.type = 6;
      for (const CString& ext : Exclusions()->Extensions())
        if (ext.size() > 1) s.strings.push_back(ext.substr(1));
      m_pOnAccess->ChangeSetting(&s);
    }
    return true;
  }
  if (kind == 11) return ReloadSignatures();
  return false;
}

bool COnAccessMgr::ReloadSignatures() {
  const VtEngineRef engine = CurrentVtEngine();
  if (!engine) return true;
  VtEngineOption opt;
  engine->GetOption(&opt);
  const CString inactive = SysUtil::GetInactiveSigDir(true);
  const CString active = SysUtil::GetActiveSigDir(true);
  bool loaded = false;
  {
    // The update service fills the inactive slot under this lock: a slot it is
    // still writing is not loaded.
    SigDirLock lock;
    if (lock.TryAcquire(inactive)) {
      opt.bdSigDir = inactive;
      loaded = engine->Reload(&opt);
    } else {
      CLogFile::Print(u"BD Dir in use, kept = %s \n", inactive);
    }
  }
  if (loaded) {
    DeleteSigDir(SysUtil::GetActiveSigDir(false), true);
    SysUtil::SwitchSigDir();
  } else {
    opt.bdSigDir = active;
    if (!engine->Reload(&opt)) {
      CLogFile::Print(u"Error!! : Reload Signature NG \n");
      return true;
    }
    DeleteSigDir(SysUtil::GetInactiveSigDir(false), true);
  }
  CLogFile::Print(u"** VT Engine Update OK (%s) \n", opt.bdSigDir);
  Util::UpdateRegistrySigSize(engine->GetSignatureSize());
  return true;
}

// ---- excluded processes ----------------------------------------------------------------

void COnAccessMgr::AddExcludedPid(uint32_t pid) {
  std::lock_guard<std::mutex> g(m_pidLock);
  if (std::find(m_excludedPids.begin(), m_excludedPids.end(), pid) == m_excludedPids.end())
    m_excludedPids.push_back(pid);
}

void COnAccessMgr::RemoveExcludedPid(uint32_t pid) {
  std::lock_guard<std::mutex> g(m_pidLock);
  const auto it = std::find(m_excludedPids.begin(), m_excludedPids.end(), pid);
  if (it != m_excludedPids.end()) m_excludedPids.erase(it);
}

std::vector<uint32_t> COnAccessMgr::ExcludedPids() {
  std::lock_guard<std::mutex> g(m_pidLock);
  return m_excludedPids;
}

size_t COnAccessMgr::TreatCore::SentCount() {
  thr::ScopedLock g(sentLock);
  return sentList.size();
}

size_t COnAccessMgr::TreatCore::AutoQueueCount() {
  thr::ScopedLock g(autoLock);
  return autoQueue.size();
}

size_t COnAccessMgr::TreatCore::TreatedCount() {
  thr::ScopedLock g(treatedLock);
  return treatedBatch.size();
}

bool COnAccessMgr::TreatCore::HasPending() {
  {
    thr::ScopedLock g(treatedLock);
    if (!treatedBatch.empty()) return true;
  }
  {
    thr::ScopedLock g(excludeNamesLock);
    if (!excludeNames.empty()) return true;
  }
  return SentCount() > 0 || AutoQueueCount() > 0;
}

size_t COnAccessMgr::UnsavedCount() {
  thr::ScopedLock g(m_treat->treatedLock);
  return m_treat->unsaved.size();
}
