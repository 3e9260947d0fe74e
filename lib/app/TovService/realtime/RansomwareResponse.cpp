// The driver's suspected-ransomware and shadow-copy notices: the suspected process
// is stopped, the agent told, and a thread per incident writes the treatment log
// entry, hands it to the update service and quarantines a copy of the program.
#include "realtime/RansomwareResponse.h"

#include <atomic>
#include <list>
#include <mutex>

#include "common/ClockWait.h"
#include "common/DateUtil.h"
#include "common/LogFile.h"
#include "common/Md5.h"
#include "common/RegSettings.h"
#include "common/StringUtil.h"
#include "common/SysUtil.h"
#include "common/SysUtilFile.h"
#include "common/WireBytes.h"
#include "host/PinnedQuarantine.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/PinnedPath.h"
#include "platform/thread/Thread.h"
#include "protection/LogUpdateRequest.h"
#include "protection/QuarantineInfoRecord.h"
#include "protection/TreatmentLog.h"
#include "realtime/FilterMessages.h"
#include "realtime/OnAccessMgr.h"

// ---- messages to the agent ---------------------------------------------------------

std::vector<uint8_t> RansomwareInfoMessage::Encode() const {
  std::vector<uint8_t> b(kSize, 0);
  wire::StoreI32(b.data(), DEF_PMID_RANSOMWARE_INFO);
  wire::StoreU32(b.data() + 4, kSize);
  for (size_t i = 0; i < 3; ++i) wire::StoreText(b.data() + kFiles + i * kUnits * 2, kUnits, files[i]);
  wire::StoreText(b.data() + kImage, kUnits, imagePath);
  wire::StoreU32(b.data() + kProcessId, processId);
  return b;
}

bool RansomwareInfoMessage::Decode(const uint8_t* data, size_t size, RansomwareInfoMessage& out) {
  if (!data || size < kSize || wire::LoadI32(data) != DEF_PMID_RANSOMWARE_INFO) return false;
  for (size_t i = 0; i < 3; ++i) out.files[i] = wire::LoadText(data + kFiles + i * kUnits * 2, kUnits);
  out.imagePath = wire::LoadText(data + kImage, kUnits);
  out.processId = wire::LoadU32(data + kProcessId);
  return true;
}

std::vector<uint8_t> ShadowCopyInfoMessage::Encode() const {
  std::vector<uint8_t> b(kSize, 0);
  wire::StoreI32(b.data(), DEF_PMID_SHADOW_COPY_INFO);
  wire::StoreU32(b.data() + 4, kSize);
  wire::StoreText(b.data() + kText, kUnits, text);
  return b;
}

bool ShadowCopyInfoMessage::Decode(const uint8_t* data, size_t size, ShadowCopyInfoMessage& out) {
  if (!data || size < kSize || wire::LoadI32(data) != DEF_PMID_SHADOW_COPY_INFO) return false;
  out.text = wire::LoadText(data + kText, kUnits);
  return true;
}

// ---- threads of a process ----------------------------------------------------------

CThreadMgr::CThreadMgr(int32_t processId) : m_processId(processId) { Snapshot(); }

CThreadMgr::~CThreadMgr() = default;

void CThreadMgr::Snapshot() {
  std::vector<DWORD> ids;
  // A process that is not there has no list to take; a list that cannot be read is
  // the listing's own failure. A process without threads just has nothing to stop.
  if (m_processId <= 0 || !proc::ThreadIds(static_cast<DWORD>(m_processId), ids))
    throw TovException(m_processId <= 0 || win::GetLastError() == win::ERROR_INVALID_PARAMETER
                           ? u"INVALID_HANDLE_VALUE"
                           : u"Thread32First failure");
  // One handle on the process stands for every thread's: it is what can be stopped here.
  const bool opened = m_process.Open(static_cast<DWORD>(m_processId), proc::PROCESS_SUSPEND_RESUME | proc::SYNCHRONIZE);
  const uint32_t error = opened ? 0 : win::GetLastError();
  for (DWORD tid : ids) m_threads.push_back({tid, static_cast<uint32_t>(m_processId), opened, error});
}

bool CThreadMgr::SuspendAll() {
  bool any = false;
  for (const Entry& e : m_threads) any = any || e.opened;
  if (any) m_process.Suspend();
  return true;
}

// ---- the handlers ------------------------------------------------------------------

namespace {

bool RansomWatchingWanted() {
  return !(CRegSettings::GetConfigLimitUse() & 0x40) && !(CRegSettings::GetConfigRealTimeType() & 0x2) &&
         CRegSettings::GetConfigDetectRansomware() != 0;
}

// A folder of its own for one incident's copy, so two programs of the same name never
// share one; empty when none could be made.
CString FreshCopyFolder(const CString& quarantineDir) {
  static std::atomic<uint32_t> counter{0};
  if (!wfs::CreateDirectoryTree(quarantineDir)) return CString();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const CString folder = quarantineDir + text::Format(u"Ransom_%u_%u", proc::CurrentProcessId(), ++counter);
    if (wfs::CreateDirectory(folder)) return folder + u"\\";
    if (win::GetLastError() != win::ERROR_ALREADY_EXISTS) return CString();
  }
  return CString();
}

}  // namespace

struct COnAccessMgr::RansomThreads {
  thr::CriticalSection lock;
  std::list<std::unique_ptr<thr::WorkerThread>> threads;
  bool stopped = false;  // no more threads once the manager waits for them
  // The engine's quarantiner. A stop that leaves a thread at work withdraws it, so
  // that thread finds none at its next step; one already quarantining holds its own
  // reference, and with it the engine, until it is done.
  std::mutex quarantinerLock;
  VtQuarantinerRef quarantiner;
};

struct COnAccessMgr::RansomIncident {
  RansomwareInfoMessage message;  // full names: the message's fields cut them to 260 units
  std::shared_ptr<RansomThreads> shared;
};

std::shared_ptr<COnAccessMgr::RansomThreads> COnAccessMgr::RansomState() {
  std::lock_guard<std::mutex> g(m_ransomLock);
  if (!m_ransomThreads) {
    m_ransomThreads = std::make_shared<RansomThreads>();
    m_ransomThreads->quarantiner = m_pQuarantiner;
  }
  return m_ransomThreads;
}

void COnAccessMgr::RansomwareMgr(const FilterScanMessage& message) {
  if (!RansomWatchingWanted()) return;
  const int pid = static_cast<int>(message.processId);
  CLogFile::Print(u"COnAccessMgr::RansomwareMgr() Start(pid=%d) \n", pid);
  if (message.processId > 4) {
    try {
      CThreadMgr threads(pid);
      threads.SuspendAll();
      CLogFile::Print(u"COnAccessMgr::RansomwareMgr() : Suspend Process OK \n");
    } catch (const TovException& e) {
      CLogFile::Print(u"COnAccessMgr::RansomwareMgr() : Suspend Process Exception (msg=%s) \n", e.message);
    } catch (...) {
      CLogFile::Print(u"COnAccessMgr::RansomwareMgr() : Suspend Process Unknown Exception \n");
    }
  }

  const std::shared_ptr<RansomThreads> state = RansomState();
  auto incident = std::make_unique<RansomIncident>();
  RansomwareInfoMessage& info = incident->message;
  info.processId = message.processId;
  std::vector<CString> pieces;
  SplitString(message.files, u";", pieces);
  for (size_t i = 0; i < 3 && i < pieces.size(); ++i) info.files[i] = text::Trim(pieces[i]);
  info.imagePath = message.volume;
  incident->shared = state;
  const RansomwareInfoMessage sent = info;

  {
    thr::ScopedLock g(state->lock);
    state->threads.remove_if([](const std::unique_ptr<thr::WorkerThread>& t) { return !t->IsRunning(); });
    if (!state->stopped) {
      auto thread = std::make_unique<thr::WorkerThread>();
      RansomIncident* param = incident.get();
      if (thread->Create([param] { RansomLogUpdateThreadProc(param); })) {
        incident.release();  // the thread frees it
        state->threads.push_back(std::move(thread));
      }
    }
  }
  // Shutting down, or no thread to be had: the incident is still recorded, here.
  if (incident) RansomLogUpdateThreadProc(incident.release());

  CLogFile::Print(u"Ransomware::Exe file : %s \n", sent.imagePath);
  CLogFile::Print(u"Ransomware::detected file 1 : %s \n", sent.files[0]);
  CLogFile::Print(u"Ransomware::detected file 2 : %s \n", sent.files[1]);
  CLogFile::Print(u"Ransomware::detected file 3 : %s \n", sent.files[2]);
  const std::vector<uint8_t> bytes = sent.Encode();
  SendTo(bytes.data(), m_nLoginPipeId);
  CLogFile::Print(u"COnAccessMgr::RansomwareMgr() End \n");
}

bool COnAccessMgr::WaitRansomIncidents(uint32_t timeoutMs) {
  const std::shared_ptr<RansomThreads> state = RansomState();
  std::list<std::unique_ptr<thr::WorkerThread>> threads;
  {
    thr::ScopedLock g(state->lock);
    state->stopped = true;
    threads.swap(state->threads);
  }
  bool all = true;
  for (auto& t : threads) {
    if (clkwait::Join(*t, timeoutMs)) continue;
    CLogFile::Print(u"Error!! : COnAccessMgr ransomware incident thread did not end \n");
    t->Detach();
    all = false;
  }
  if (!all) {
    std::lock_guard<std::mutex> g(state->quarantinerLock);
    state->quarantiner.reset();
  }
  return all;
}

void COnAccessMgr::RansomLogUpdateThreadProc(RansomIncident* param) {
  std::unique_ptr<RansomIncident> incident(param);
  const RansomwareInfoMessage& info = incident->message;
  const int pid = static_cast<int>(info.processId);

  DetectionRecord record;
  record.no = -12;
  record.action = 0;
  record.category = 35;
  record.malwareName = u"RANSOMWARE";
  record.kind = 4;
  record.path = text::Lower(info.imagePath + u"|" + info.files[0] + u"|" + info.files[1] + u"|" + info.files[2]);
  DateUtil::GetNow(record.detectTime);
  // The program is read only through its pinned file and only up to the bound: the
  // driver names a path in folders other accounts may change.
  wfs::PinnedPath program;
  const bool pinned = !info.imagePath.empty() && program.OpenFile(info.imagePath);
  Md5Context ctx;
  if (pinned) HeldFileMd5Hex(ctx, program, kRansomCopyMaxBytes, record.md5);
  record.notifyOnly = 0;
  record.realTime = 1;
  record.engineFlag = 0;
  record.engineFlag2 = 0;
  TreatmentRecord treat = record.ToTreatmentRecord();
  treat.result = TREAT_LOG_ONLY;
  DateUtil::GetNow(treat.treatTime);

  TreatmentLog log;
  log.Records().push_back(treat);
  if (log.Save() && SendLogUpdateRequest(log.GetCopyPath()))
    CLogFile::Print(u"COnAccessMgr::RansomLogUpdateThreadProc() - Send Log Request OK \n");
  else
    CLogFile::Print(u"COnAccessMgr::RansomLogUpdateThreadProc() - Send Log Request NG \n");

  VtQuarantinerRef quarantiner;
  {
    std::lock_guard<std::mutex> g(incident->shared->quarantinerLock);
    quarantiner = incident->shared->quarantiner;
  }
  if (!quarantiner || info.processId <= 4 || !pinned) {
    CLogFile::Print(u"COnAccessMgr::RansomLogUpdateThreadProc() - Quarantine NG(pid=%d) \n", pid);
    return;
  }
  const CString quarantineDir = SysUtil::GetQuarantineDir(true);
  const CString folder = FreshCopyFolder(quarantineDir);
  const CString copy = folder + SysUtil::GetFileName(info.imagePath);
  wfs::PinnedPath into;
  // Root's alone, and no more than the bound: the copy is made from the pinned file.
  const bool copied = !folder.empty() && into.OpenParent(copy, false) && !into.ChangeableByOthers() &&
                      wfs::CopyHeldInto(program, into, kRansomCopyMaxBytes);
  if (!copied) {
    CLogFile::Print(u"COnAccessMgr::RansomLogUpdateThreadProc() - Quarantine NG(CopyFileResult=%d) \n", 0);
    if (!folder.empty()) wfs::RemoveDirectory(folder);
    return;
  }
  treat.path = copy;
  QuarantineInfoRecord item = treat.ToQuarantineInfo();
  // A free pair: an item whose names are taken would be refused unseen.
  const auto names = MakeFreeQuarantineNames(quarantineDir);
  item.aqiPath = quarantineDir + names.first;
  item.aqzPath = quarantineDir + names.second;
  const int result = PinnedQuarantine::Quarantine(quarantiner.get(), item, nullptr);
  if (result < 0) CLogFile::Print(u"Error!! : Quarantine NG : %s \n", copy);
  const DWORD copyAttrs = wfs::GetAttributes(copy);
  if (copyAttrs != win::INVALID_FILE_ATTRIBUTES && !(copyAttrs & win::FILE_ATTRIBUTE_DIRECTORY)) wfs::DeleteFile(copy);
  wfs::RemoveDirectory(folder);
  CLogFile::Print(u"COnAccessMgr::RansomLogUpdateThreadProc() - Quarantine(path=%s) \n", item.aqiPath);
}

void COnAccessMgr::ShadowCopyMgr(const FilterScanMessage& message) {
  if (!RansomWatchingWanted()) return;
  CLogFile::Print(u"COnAccessMgr::ShadowCopyMgr() Start \n");
  ShadowCopyInfoMessage info;
  info.text = message.path;
  CLogFile::Print(u"ShadowCopy Info : %s \n", info.text);
  const std::vector<uint8_t> bytes = info.Encode();
  SendTo(bytes.data(), m_nLoginPipeId);
  CLogFile::Print(u"COnAccessMgr::ShadowCopyMgr() End \n");
}
