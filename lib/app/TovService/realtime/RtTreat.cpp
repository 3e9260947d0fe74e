// Detection hand-off to the agent, the agent's treatment answer, the automatic
// treatment thread and the batch write both share.
#include "common/ClockWait.h"
#include "common/DateUtil.h"
#include "common/LogFile.h"
#include "common/MalInfoMessage.h"
#include "common/SysUtil.h"
#include "host/PinnedQuarantine.h"
#include "platform/fs/FileSystem.h"
#include "protection/LogUpdateRequest.h"
#include "protection/QuarantineInfoRecord.h"
#include "protection/TreatmentLog.h"
#include "protection/UserExcludeFile.h"
#include "realtime/OnAccessMgr.h"

namespace {

// The treatment names of the treatment log lines, 11 characters each.
const char16_t* TreatName(int type) {
  switch (type) {
    case TREAT_CANCEL: return u"Cancel     ";
    case TREAT_LOG_ONLY: return u"Log Only   ";
    case TREAT_QUARANTINE: return u"Quarantine ";
    case TREAT_EXCLUDE: return u"Exclude    ";
    default: return u"";
  }
}

constexpr uint32_t kIdlePollMs = 500;
constexpr uint32_t kQuietMs = 2000;

}  // namespace

void COnAccessMgr::NotifyAutoTreat(const DetectionRecord& record) {
  MalInfoMessage m;
  m.SetDetection(record);
  m.autoTreat = 1;
  const std::vector<uint8_t> bytes = m.Encode();
  SendTo(bytes.data(), m_nLoginPipeId);
}

int COnAccessMgr::TreatCore::QuarantineOne(const TreatmentRecord& record, CString& entry) {
  if (!quarantiner) return -1;
  QuarantineInfoRecord item = record.ToQuarantineInfo();
  const CString folder = SysUtil::GetQuarantineDir(true);
  const auto names = MakeFreeQuarantineNames(folder);
  item.aqiPath = folder + names.first;
  item.aqzPath = folder + names.second;
  entry = TreatmentJournal::Begin(record, item.aqiPath);
  return PinnedQuarantine::Quarantine(quarantiner.get(), item, &record.fileId);
}

void COnAccessMgr::TreatCore::RecordTreated(const TreatmentRecord& record, const CString& entry) {
  JournaledTreatment t{record, entry};
  // Nothing irreversible was done for a record without an entry: one frame says it all.
  if (t.entry.empty())
    t.entry = TreatmentJournal::Begin(record);
  else
    TreatmentJournal::End(t.entry, record.result);
  thr::ScopedLock g(treatedLock);
  treatedBatch.push_back(std::move(t));
}

void COnAccessMgr::TreatCore::AddExcludeName(const CString& name) {
  thr::ScopedLock g(excludeNamesLock);
  if (std::find(excludeNames.begin(), excludeNames.end(), name) == excludeNames.end()) excludeNames.push_back(name);
}

void COnAccessMgr::TreatFromAgent(uint32_t number, uint32_t treatType) {
  TreatCore& core = *m_treat;
  DetectionRecord found;
  bool have = false;
  {
    thr::ScopedLock g(core.sentLock);
    for (const DetectionRecord& d : core.sentList)
      if (static_cast<uint32_t>(d.no) == number) {
        found = d;
        have = true;
        break;
      }
  }
  TreatResultMessage answer;
  answer.no = static_cast<int32_t>(number);
  if (!have) {
    answer.result = -1;
    const std::vector<uint8_t> bytes = answer.Encode();
    Broadcast(bytes.data());
    return;
  }
  TreatmentRecord treat = found.ToTreatmentRecord();
  treat.result = static_cast<int32_t>(treatType);
  DateUtil::GetNow(treat.treatTime);
  CLogFile::Print(u"  Treat Mal : %d, %s, %s \n", static_cast<int>(number), TreatName(treat.result),
                  treat.malwareName);

  CString entry;
  if (treatType == TREAT_QUARANTINE) {
    AddRestoreFile(treat.path);
    const int q = core.QuarantineOne(treat, entry);
    if (q == 1) {
      CLogFile::Print(u"  ** Reboot Need!! (RT)\n");
      answer.restart = 1;
    } else if (q < 0) {
      // Recorded as what was really done, and the agent is told it did not happen.
      CLogFile::Print(u"Error!! : Quarantine NG : %s \n", treat.path);
      treat.result = TREAT_LOG_ONLY;
      answer.result = -1;
    }
    RemoveRestoreFile(treat.path);
  } else if (treatType == TREAT_EXCLUDE) {
    core.AddExcludeName(treat.malwareName);
  }

  bool sentEmpty;
  {
    thr::ScopedLock g(core.sentLock);
    for (auto it = core.sentList.begin(); it != core.sentList.end(); ++it)
      if (static_cast<uint32_t>(it->no) == number) {
        core.sentList.erase(it);
        break;
      }
    sentEmpty = core.sentList.empty();
  }
  core.RecordTreated(treat, entry);
  // The answer that closes the batch tells a failed exclusion write as a failed quarantine.
  if (sentEmpty && !core.WriteBatch()) answer.result = -1;
  const std::vector<uint8_t> bytes = answer.Encode();
  Broadcast(bytes.data());
}

void COnAccessMgr::TreatCore::AutoTreatThread() {
  size_t lastSize = 0;
  while (!stop) {
    const size_t size = AutoQueueCount();
    if (size == 0) {
      lastSize = 0;
      if (clkwait::Wait(stopEvent, kIdlePollMs)) break;
      continue;
    }
    // A burst is treated as one batch once the queue has stopped growing.
    if (size != lastSize) {
      lastSize = size;
      if (clkwait::Wait(stopEvent, kQuietMs)) break;
      continue;
    }
    while (!stop) {
      TreatmentRecord item;
      {
        thr::ScopedLock g(autoLock);
        if (autoQueue.empty()) break;
        item = autoQueue.front();
        headInHand = true;
      }
      if (item.result == TREAT_QUARANTINE) {
        const DWORD attrs = wfs::GetAttributes(item.path);
        if (attrs != win::INVALID_FILE_ATTRIBUTES && (attrs & win::FILE_ATTRIBUTE_ENCRYPTED)) {
          item.result = TREAT_LOG_ONLY;
          CLogFile::Print(u"Chang Mal trear type Quar->log only(%s)\n", item.path);
        }
      }
      CLogFile::Print(u"  Auto Treat Mal : %d, %s, %s \n", item.no, TreatName(item.result), item.malwareName);
      CString entry;
      if (item.result == TREAT_QUARANTINE) {
        if (QuarantineOne(item, entry) < 0) {
          CLogFile::Print(u"Error!! : Quarantine NG : %s \n", item.path);
          item.result = TREAT_LOG_ONLY;
        }
      } else if (item.result == TREAT_EXCLUDE) {
        AddExcludeName(item.malwareName);
      }
      RecordTreated(item, entry);
      bool writeNow;
      {
        thr::ScopedLock g(autoLock);
        autoQueue.pop_front();  // only this thread removes the head while it is in hand
        headInHand = false;
        writeNow = writeOwed;
        writeOwed = false;
      }
      // The stop wrote the rest while this one was in the engine: it follows alone.
      if (writeNow) WriteBatch();
    }
    lastSize = 0;
    // At a stop the last batch is written by the stop, with what nobody will treat now.
    if (!stop && AutoQueueCount() == 0) WriteBatch();
  }
}

void COnAccessMgr::TreatCore::WritePendingAtStop() {
  std::vector<TreatmentRecord> cancelled;
  {
    thr::ScopedLock g(sentLock);
    for (const DetectionRecord& d : sentList) cancelled.push_back(d.ToTreatmentRecord());
    sentList.clear();
  }
  {
    thr::ScopedLock g(autoLock);
    auto it = autoQueue.begin();
    if (headInHand && it != autoQueue.end()) {
      ++it;
      writeOwed = true;
    }
    while (it != autoQueue.end()) {
      cancelled.push_back(*it);
      it = autoQueue.erase(it);
    }
  }
  for (TreatmentRecord& t : cancelled) {
    t.result = TREAT_CANCEL;
    DateUtil::GetNow(t.treatTime);
    RecordTreated(t, CString());
  }
  WriteBatch();
}

bool COnAccessMgr::TreatCore::WriteBatch() {
  CString copyPath;
  std::vector<CString> entries;
  bool saved = false;
  {
    thr::ScopedLock g(treatedLock);
    // What an earlier save could not write goes first, so a retry keeps the order.
    for (JournaledTreatment& t : treatedBatch) unsaved.push_back(std::move(t));
    treatedBatch.clear();
    saved = SaveTreatmentBatch(unsaved, copyPath, entries);
  }
  {
    // Numbers restart only when no detection is waiting anywhere, so no two
    // pending detections ever share a number.
    thr::ScopedLock callback(csCallback);
    if (SentCount() == 0 && AutoQueueCount() == 0 && TreatedCount() == 0) nDetectNo = 0;
  }
  // The exclusions before the journal lets the batch go: names whose write failed stay
  // for the next batch, and the batch's mark keeps them against a kill.
  bool reload = false;
  bool namesWritten = true;
  std::vector<CString> pending;
  std::vector<CString> doneMarks;
  {
    thr::ScopedLock g(excludeNamesLock);
    if (!excludeNames.empty()) {
      if (UserExclude::AddMalwareNames(UserExclude::DefaultPath(), excludeNames)) {
        excludeNames.clear();
        doneMarks.swap(nameMarks);
        reload = true;
      } else {
        CLogFile::Print(u"Error!! : TovUExclude.dat write NG \n");
        namesWritten = false;
        pending = excludeNames;
      }
    }
  }
  for (const CString& m : doneMarks) TreatmentJournal::DropMark(m);
  if (saved && !copyPath.empty()) {
    CString nameMark;
    if (TreatmentJournal::HandOn(copyPath, entries, pending, &nameMark) == TreatmentJournal::HandOff::Sent)
      CLogFile::Print(u"Send Log Request OK (-> TovUpdateService) \n");
    else
      CLogFile::Print(u"Error!! : Send Log Request NG (Add Unsend log list)");
    if (!nameMark.empty()) {
      thr::ScopedLock g(excludeNamesLock);
      nameMarks.push_back(nameMark);
    }
  }
  if (reload) {
    if (const std::shared_ptr<COnAccessMgr> mgr = owner.lock()) mgr->OptionChange(1, 0);
  }
  return namesWritten;
}
