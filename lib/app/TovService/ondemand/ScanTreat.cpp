// Treatment of the detections a scan listed, and the restore of quarantined files.
#include <algorithm>

#include "common/DateUtil.h"
#include "common/LogFile.h"
#include "common/Md5.h"
#include "common/OndemandMessages.h"
#include "common/SysUtil.h"
#include "host/PinnedQuarantine.h"
#include "host/ServiceGlobals.h"
#include "host/VtEngineRef.h"
#include "ondemand/OndemandScanServer.h"
#include "ondemand/ScanMgr.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/PinnedPath.h"
#include "protection/LogUpdateRequest.h"
#include "protection/QuarantineInfoRecord.h"
#include "protection/UserExcludeFile.h"
#include "realtime/OnAccessMgr.h"

namespace {

const char16_t* ActionText(int action) {
  switch (action) {
    case TREAT_CANCEL: return u"Cancel     ";
    case TREAT_LOG_ONLY: return u"Log Only   ";
    case TREAT_QUARANTINE: return u"Quarantine ";
    case TREAT_EXCLUDE: return u"Exclude    ";
    default: return u"";
  }
}

bool IsTreatAction(int action) {
  return action == TREAT_CANCEL || action == TREAT_LOG_ONLY || action == TREAT_QUARANTINE || action == TREAT_EXCLUDE;
}

constexpr const char16_t* kAdwareNames[] = {u"D.ADS.HAO123", u"D.ADS.BABYLON", u"D.ADS.BAIDU"};
constexpr int64_t kMd5MaxSize = 2097152;

// True when the path names a file directly inside the quarantine folder.
bool InQuarantineDir(const CString& path) {
  const std::u16string dir = wfs::Normalize(SysUtil::GetQuarantineDir(false));
  const std::u16string p = wfs::Normalize(path);
  if (dir.empty() || p.size() <= dir.size() + 1) return false;
  if (!text::EqualsNoCase(p.substr(0, dir.size()), dir) || p[dir.size()] != u'\\') return false;
  return p.find(u'\\', dir.size() + 1) == std::u16string::npos;
}

}  // namespace

bool CScanMgr::IsAdwareName(const CString& name) {
  for (const char16_t* n : kAdwareNames)
    if (name == n) return true;
  return false;
}

bool CScanMgr::IsUninstallableAdware(const CString& name) {
  CLogFile::Print(u"Malware UninstallChk");
  if (!IsAdwareName(name)) return false;
  CLogFile::Print(u"Malware found");
  return true;
}

void CScanMgr::CalcMd5(TreatmentRecord& record, const wfs::FileId& seen) {
  const CString& n = record.malwareName;
  if (n.size() < 10 || (n[1] == u'.' && n[5] == u'.')) return;
  // The file the scan read, through its pinned open, and its size measured there: the
  // hash is written to logs every account reads, so no other file's may reach them.
  wfs::PinnedPath file;
  if (!seen.Valid() || !file.OpenFile(record.path) || !(file.Id() == seen)) return;
  Md5Context ctx;
  CString md5;
  if (HeldFileMd5Hex(ctx, file, kMd5MaxSize, md5)) record.md5 = md5;
}

// A handed-back detection is acted on only when a scanner of this session's engine
// still finds that malware in that file: the agent cannot make the service move or
// exclude a file of its choosing. The file is pinned and scanned through its
// descriptor, and what was scanned is what a quarantine may then take (*seen).
bool CScanMgr::StillDetected(const CString& path, const CString& name, wfs::FileId* seen) {
  const VtEngineRef engine = CurrentVtEngine();
  if (!engine) return false;
  wfs::PinnedPath file;
  if (!file.OpenFile(path)) return false;
  const VtScannerRef scanner = CreateVtScannerRef(engine);
  if (!scanner) return false;
  // The limits of the session's own scans: the agent cannot make it read more.
  const VtScanOption opt = OndemandScanOption();
  scanner->SetOptions(&opt);
  struct Found {
    CString name;
    bool hit = false;
  } found{name};
  scanner->SetCallback(
      [](VtScanResult* r, DetectionRecord* rec, void* ctx) {
        auto* f = static_cast<Found*>(ctx);
        if (r && rec && r->status == VT_STATUS_DETECTED && rec->malwareName == f->name) f->hit = true;
      },
      &found);
  CString ignored;
  scanner->Scan(file.Fd(), path, &ignored);
  if (found.hit && seen) *seen = file.Id();
  return found.hit;
}

void CScanMgr::Quarantine(int nNo, int nAction) {
  Listed item;
  {
    thr::ScopedLock g(m_csList);
    CLogFile::Print(u"CScanMgr::Quarantine() ScanMalList.Size = %d \n", static_cast<int>(ScanMalList.size()));
    auto it = std::find_if(ScanMalList.begin(), ScanMalList.end(), [&](const Listed& l) { return l.rec.no == nNo; });
    // An action the agent has no button for is answered like an unknown number.
    if (it == ScanMalList.end() || !IsTreatAction(nAction)) {
      SendTreatResult(-1, false, nNo);
      return;
    }
    item = *it;
    if (item.handedBack) --m_nHandedBack;
    ScanMalList.erase(it);
    ++m_nTreating;
  }
  DetectionRecord& det = item.rec;
  TreatmentRecord rec = det.ToTreatmentRecord();
  rec.result = nAction;
  DateUtil::GetNow(rec.treatTime);
  int answer = 0;
  bool restart = false;
  if (rec.category == 9) {
    rec.category = 0;
    rec.result = TREAT_LOG_ONLY;
  }
  // A hand-back is only the agent's word: whatever it answers (Cancel and Log Only
  // included), it is acted on and recorded as this machine's treatment only once a
  // scanner finds that malware in that file again. Asked without its log lines: those
  // belong to the quarantine step, after "Treat Mal". The adware names come from the
  // registry check, which no scanner confirms.
  const bool refused =
      item.handedBack && (IsAdwareName(rec.malwareName) || !StillDetected(rec.path, rec.malwareName, &det.fileId));
  // A file the agent named is read only once the scanner has found that malware in it.
  if (det.action == 0 && !refused) CalcMd5(rec, det.fileId);
  CLogFile::Print(u"  Treat Mal : %d, %s, %s, %s \n", nNo, ActionText(rec.result), rec.malwareName, rec.path);

  CString entry;
  if (refused) {
    CLogFile::Print(u"Error!! : Handed back detection not found by the scanner : %s, %s \n", rec.malwareName,
                    rec.path);
    answer = -1;
  } else if (rec.result == TREAT_EXCLUDE) {
    thr::ScopedLock g(m_csList);
    if (std::find(m_excludeNames.begin(), m_excludeNames.end(), rec.malwareName) == m_excludeNames.end())
      m_excludeNames.push_back(rec.malwareName);
  } else if (rec.result == TREAT_QUARANTINE && !det.engineFlag2) {
    if (IsUninstallableAdware(rec.malwareName)) {
      UninstallAdware(rec.malwareName, rec.path);
    } else {
      const std::shared_ptr<COnAccessMgr> onAccess = g_pOnAccessMgr.Get();
      if (onAccess) onAccess->AddRestoreFile(rec.path);
      int q = -1;
      if (const VtQuarantinerRef quarantiner = Quarantiner()) {
        QuarantineInfoRecord qi = rec.ToQuarantineInfo();
        const CString folder = SysUtil::GetQuarantineDir(true);
        const auto names = MakeFreeQuarantineNames(folder);
        qi.aqiPath = folder + names.first;
        qi.aqzPath = folder + names.second;
        entry = TreatmentJournal::Begin(rec, qi.aqiPath);
        q = PinnedQuarantine::Quarantine(quarantiner.get(), qi, &det.fileId);
        if (q == 1 || qi.flag) {
          CLogFile::Print(u"  ** Reboot Need!! \n");
          restart = true;
        }
      }
      if (onAccess) onAccess->RemoveRestoreFile(rec.path);
      if (q < 0) {
        // Recorded as what was really done, and the agent is told it did not happen.
        CLogFile::Print(u"Error!! : Quarantine NG : %s \n", rec.path);
        rec.result = TREAT_LOG_ONLY;
        answer = -1;
        restart = false;
      }
    }
  }
  if (refused) {
    // Nothing was done, so nothing is recorded.
  } else if (entry.empty()) {
    entry = TreatmentJournal::Begin(rec);
  } else {
    TreatmentJournal::End(entry, rec.result);
  }
  bool last;
  {
    thr::ScopedLock g(m_csList);
    if (!refused) m_treated.push_back({rec, entry});
    last = ScanMalList.empty();
    if (!last) --m_nTreating;
  }
  if (!last) {
    SendTreatResult(answer, restart, nNo);
    return;
  }
  // The answer that closes the batch follows its write, and tells a failed exclusion
  // write as it tells a failed quarantine.
  if (!WriteTreated()) answer = -1;
  SendTreatResult(answer, restart, nNo);
  FinishBatch();
}

bool CScanMgr::WriteTreated() {
  CString copyPath;
  std::vector<CString> entries;
  {
    // A batch that cannot be saved is kept for the next one.
    thr::ScopedLock g(m_csList);
    SaveTreatmentBatch(m_treated, copyPath, entries);
  }
  if (!copyPath.empty()) CLogFile::Print(u"** Mal Log Output (%s) \n", copyPath);
  // The exclusions before the journal lets the batch go: names whose write failed
  // stay for the next batch, and the batch's mark keeps them against a kill.
  std::vector<CString> names;
  {
    thr::ScopedLock g(m_csList);
    names = m_excludeNames;
  }
  std::vector<CString> pending;
  if (!names.empty()) {
    if (UserExclude::AddMalwareNames(UserExclude::DefaultPath(), names)) {
      std::vector<CString> doneMarks;
      {
        thr::ScopedLock g(m_csList);
        // Only the names written go: another treatment may have added one meanwhile.
        std::erase_if(m_excludeNames, [&](const CString& n) {
          return std::find(names.begin(), names.end(), n) != names.end();
        });
        doneMarks.swap(m_nameMarks);
      }
      for (const CString& m : doneMarks) TreatmentJournal::DropMark(m);
      if (const std::shared_ptr<COnAccessMgr> onAccess = g_pOnAccessMgr.Get()) onAccess->OptionChange(1, 0);
    } else {
      CLogFile::Print(u"Error!! : TovUExclude.dat write NG \n");
      pending = names;
    }
  }
  if (!copyPath.empty()) {
    CString nameMark;
    if (TreatmentJournal::HandOn(copyPath, entries, pending, &nameMark) != TreatmentJournal::HandOff::Sent)
      CLogFile::Print(u"Error!! : Send log NG (Add unsend log list) \n");
    if (!nameMark.empty()) {
      thr::ScopedLock g(m_csList);
      m_nameMarks.push_back(nameMark);
    }
  }
  return pending.empty();
}

void CScanMgr::FinishBatch() {
  bool finished = false;
  {
    // A scan started after a reset keeps running: only a session that was waiting
    // for its treatments becomes idle. A scan thread still ending sees this batch
    // closed (or still treating) under the same lock, so only one of the two does it.
    thr::ScopedLock g(m_csState);
    if (m_nState == SCAN_STATE_AWAITING_TREATMENT || m_nState == SCAN_STATE_IDLE) {
      m_nState = SCAN_STATE_IDLE;
      finished = true;
    }
    thr::ScopedLock l(m_csList);
    --m_nTreating;
  }
  if (finished) OnScanQuarFinish();
}

void CScanMgr::AutoTreat() {
  CLogFile::Print(u"** Auto Malware Treat Start \n");
  std::vector<int> numbers;
  {
    thr::ScopedLock g(m_csList);
    for (const Listed& l : ScanMalList) numbers.push_back(l.rec.no);
  }
  for (int n : numbers) Quarantine(n, m_startRequest.autoAction);
  CLogFile::Print(u"** Auto Malware Treat End \n");
}

void CScanMgr::Restore(const CString& aqiPath, bool bWriteLog, bool bRecordOnly) {
  QuarantineInfoRecord item;
  // Only items of the quarantine folder, record and content both there.
  const bool ok = InQuarantineDir(aqiPath) && text::EqualsNoCase(SysUtil::GetFileExtension(aqiPath, false), u"aqi") &&
                  item.Read(aqiPath) && InQuarantineDir(item.aqzPath) && SysUtil::FileExists(item.aqzPath);
  if (!ok) {
    CLogFile::Print(u"Restore NG : %s \n", aqiPath);
    SendRestoreResult(aqiPath, -1, false);
    return;
  }
  TreatmentRecord r = item.ToTreatmentRecord();
  r.detectTime = item.detectTime;
  r.result = TREAT_RESTORE;
  DateUtil::GetNow(r.treatTime);
  // Only a restore whose request asks for a log is journalled; a move is journalled
  // before the item leaves the quarantine, so a kill at any step of it is logged at
  // the next start exactly when the file did leave.
  CString entry;
  if (bWriteLog) entry = TreatmentJournal::Begin(r, bRecordOnly ? CString() : aqiPath);
  int result = 0;
  if (bRecordOnly) {
    CLogFile::Print(u"Restore OK : %s \n", aqiPath);
  } else {
    const std::shared_ptr<COnAccessMgr> onAccess = g_pOnAccessMgr.Get();
    if (onAccess) onAccess->AddRestoreFile(item.path);
    const VtQuarantinerRef quarantiner = Quarantiner();
    const bool restored = PinnedQuarantine::Restore(quarantiner.get(), item);
    if (restored) {
      CLogFile::Print(u"Restore OK : %s \n", aqiPath);
      TreatmentJournal::End(entry, TREAT_RESTORE);
    } else {
      CLogFile::Print(u"Restore NG : %s \n", aqiPath);
      result = -1;
      TreatmentJournal::Drop({entry});
    }
    if (onAccess) onAccess->RemoveRestoreFile(item.path);
  }
  if (result == 0) {
    thr::ScopedLock g(m_csList);
    m_restored.push_back({r, entry});
  }
  SendRestoreResult(item.path, result, bWriteLog);
  if (bWriteLog) {
    CString copyPath;
    std::vector<CString> entries;
    {
      thr::ScopedLock g(m_csList);
      SaveTreatmentBatch(m_restored, copyPath, entries);
    }
    if (!copyPath.empty() &&
        TreatmentJournal::HandOn(copyPath, entries, {}, nullptr) != TreatmentJournal::HandOff::Sent)
      CLogFile::Print(u"Error!! : Send log NG (Add unsend log list) \n");
  }
}
