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

int COnAccessMgr::QuarantineOne(const TreatmentRecord& record) {
  if (!m_pQuarantiner) return -1;
  QuarantineInfoRecord item = record.ToQuarantineInfo();
  const CString folder = SysUtil::GetQuarantineDir(true);
  const auto names = MakeFreeQuarantineNames(folder);
  item.aqiPath = folder + names.first;
  item.aqzPath = folder + names.second;
  return PinnedQuarantine::Quarantine(m_pQuarantiner, item, &record.fileId);
}

void COnAccessMgr::AddExcludeName(const CString& name) {
  thr::ScopedLock g(m_excludeNamesLock);
  if (std::find(m_excludeNames.begin(), m_excludeNames.end(), name) == m_excludeNames.end())
    m_excludeNames.push_back(name);
}

void COnAccessMgr::TreatFromAgent(uint32_t number, uint32_t treatType) {
  DetectionRecord found;
  bool have = false;
  {
    thr::ScopedLock g(m_sentLock);
    for (const DetectionRecord& d : m_sentList)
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

  if (treatType == TREAT_QUARANTINE) {
    AddRestoreFile(treat.path);
    const int q = QuarantineOne(treat);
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
    AddExcludeName(treat.malwareName);
  }

  bool sentEmpty;
  {
    thr::ScopedLock g(m_sentLock);
    for (auto it = m_sentList.begin(); it != m_sentList.end(); ++it)
      if (static_cast<uint32_t>(it->no) == number) {
        m_sentList.erase(it);
        break;
      }
    sentEmpty = m_sentList.empty();
  }
  {
    thr::ScopedLock g(m_treatedLock);
    m_treatedBatch.push_back(treat);
  }
  if (sentEmpty) WriteBatch();
  const std::vector<uint8_t> bytes = answer.Encode();
  Broadcast(bytes.data());
}

void COnAccessMgr::AutoTreatThread() {
  size_t lastSize = 0;
  while (!m_bStop) {
    const size_t size = AutoQueueCount();
    if (size == 0) {
      lastSize = 0;
      if (clkwait::Wait(m_stopEvent, kIdlePollMs)) break;
      continue;
    }
    // A burst is treated as one batch once the queue has stopped growing.
    if (size != lastSize) {
      lastSize = size;
      if (clkwait::Wait(m_stopEvent, kQuietMs)) break;
      continue;
    }
    for (;;) {
      TreatmentRecord item;
      {
        thr::ScopedLock g(m_autoLock);
        if (m_autoQueue.empty()) break;
        item = m_autoQueue.front();
      }
      if (item.result == TREAT_QUARANTINE) {
        const DWORD attrs = wfs::GetAttributes(item.path);
        if (attrs != win::INVALID_FILE_ATTRIBUTES && (attrs & win::FILE_ATTRIBUTE_ENCRYPTED)) {
          item.result = TREAT_LOG_ONLY;
          CLogFile::Print(u"Chang Mal trear type Quar->log only(%s)\n", item.path);
        }
      }
      CLogFile::Print(u"  Auto Treat Mal : %d, %s, %s \n", item.no, TreatName(item.result), item.malwareName);
      if (item.result == TREAT_QUARANTINE) {
        if (QuarantineOne(item) < 0) {
          CLogFile::Print(u"Error!! : Quarantine NG : %s \n", item.path);
          item.result = TREAT_LOG_ONLY;
        }
      } else if (item.result == TREAT_EXCLUDE) {
        AddExcludeName(item.malwareName);
      }
      {
        thr::ScopedLock g(m_treatedLock);
        m_treatedBatch.push_back(item);
      }
      thr::ScopedLock g(m_autoLock);
      m_autoQueue.pop_front();  // only this thread removes from the queue
    }
    lastSize = 0;
    if (AutoQueueCount() == 0) WriteBatch();
  }
}

void COnAccessMgr::WriteBatch() {
  CString copyPath;
  bool saved = false;
  {
    thr::ScopedLock g(m_treatedLock);
    if (!m_treatedBatch.empty()) {
      TreatmentLog log;
      log.Records() = m_treatedBatch;
      if (log.Save()) {
        copyPath = log.GetCopyPath();
        m_treatedBatch.clear();
        saved = true;
      } else {
        // Kept for the next batch write: a log that cannot be saved loses nothing.
        CLogFile::Print(u"Error!! : Treat log save NG \n");
      }
    }
  }
  {
    // Numbers restart only when no detection is waiting anywhere, so no two
    // pending detections ever share a number.
    thr::ScopedLock callback(m_csCallback);
    if (SentCount() == 0 && AutoQueueCount() == 0 && TreatedCount() == 0) m_nDetectNo = 0;
  }
  if (saved && !copyPath.empty()) {
    if (SendLogUpdateRequest(copyPath))
      CLogFile::Print(u"Send Log Request OK (-> TovUpdateService) \n");
    else
      CLogFile::Print(u"Error!! : Send Log Request NG (Add Unsend log list)");
  }
  bool reload = false;
  {
    thr::ScopedLock g(m_excludeNamesLock);
    if (!m_excludeNames.empty()) {
      if (UserExclude::AddMalwareNames(UserExclude::DefaultPath(), m_excludeNames)) {
        m_excludeNames.clear();
        reload = true;
      } else {
        CLogFile::Print(u"Error!! : TovUExclude.dat write NG \n");
      }
    }
  }
  if (reload) OptionChange(1, 0);
}
