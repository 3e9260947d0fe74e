// The real-time scan decision and the result callback of the real-time scanners.
#include <algorithm>

#include "common/DateUtil.h"
#include "common/LogFile.h"
#include "common/MalInfoMessage.h"
#include "common/RegSettings.h"
#include "common/TovUtil.h"
#include "platform/clock/Clock.h"
#include "platform/fs/FileSystem.h"
#include "realtime/OnAccessMgr.h"

namespace {

// Which bit of ConfigDetectCategory lets a category be reported; 0: never reported.
struct CategoryBit {
  int category;
  uint32_t bit;
};
constexpr CategoryBit kCategoryBits[] = {
    {0, 0x1},     {1, 0x800},   {2, 0x4},     {3, 0x2},      {4, 0x40},     {5, 0x80},     {6, 0x100},
    {7, 0x200},   {8, 0x400},   {25, 0x2000}, {26, 0x4000},  {27, 0x8000},  {28, 0x10000}, {29, 0x20000},
};

uint32_t BitOfCategory(int category) {
  for (const CategoryBit& c : kCategoryBits)
    if (c.category == category) return c.bit;
  return 0;
}

// Equal but for the case of the letters A to Z.
bool SameIgnoringAsciiCase(const CString& a, const CString& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

constexpr double kSlowScanSeconds = 19.0;

// The file the scanner on this thread is reading, for the result callback, which
// the scanner calls on the same thread while the file is open: a treatment later takes
// that file only. Its identity is looked up only when something is found.
thread_local int t_scannedFd = -1;

int ScanHeld(CVtScanner* scanner, int fd, const CString& path, CString* malwareName) {
  t_scannedFd = fd;
  const int result = scanner->Scan(fd, path, malwareName);
  t_scannedFd = -1;
  return result;
}

}  // namespace

int COnAccessMgr::RtScanFile(RtScanRequest& request, CVtScanner* scanner) {
  const std::shared_ptr<CScanExclude> rules = Exclusions();
  if (rules->IsExcludedFile(request.path) || rules->IsUnderDirectory(request.path)) {
    CLogFile::Print(u"[RT ExClude File(Dir)] : Path=%s \n", request.path);
    return 0;
  }
  if (IsRestoreFile(request.path)) {
    CLogFile::Print(u"RT Quar(Restor) File Access : %s \n", request.path);
    return 0;
  }
  request.path = text::Lower(request.path);
  const uint64_t start = clk::TickMs();
  int result = 0;
  CString malwareName;
  if (request.openByPath) {
    wfs::File file;
    const CString& name = request.openPath.empty() ? request.path : request.openPath;
    if (!file.Open(name, wfs::Access::Read, wfs::Disposition::OpenExisting, wfs::SHARE_ALL)) {
      const DWORD err = win::GetLastError();
      if (err == win::ERROR_SHARING_VIOLATION)
        result = VT_SCAN_SHARING_VIOLATION;
      else
        CLogFile::Print(u"Error!! : CreateFile() err=%d, path=%s", err, request.path);
    } else if (scanner) {
      result = ScanHeld(scanner, file.Fd(), request.path, &malwareName);
    }
  } else {
    if (request.processId == 4 && (request.handle == 0 || request.handle == -1)) return 0;
    if (scanner) result = ScanHeld(scanner, request.handle, request.path, &malwareName);
  }
  const uint64_t end = clk::TickMs();
  const double seconds = static_cast<uint32_t>(end - start) / 1000.0;

  int verdict = 0;
  if (result == VT_SCAN_ERROR) {
    if (m_bLogUnderLimit) {
      CLogFile::Print(u"[Error]   : %04d, (tm=%f), [rt=%d], %s \n", request.processId, seconds, request.openByPath,
                      request.path);
      verdict = 2;
    }
  } else if (result == VT_SCAN_MALWARE) {
    CLogFile::Print(u"[Mal]     : %04d, (tm=%f), [rt=%d], %s \n", request.processId, seconds, request.openByPath,
                    malwareName);
    verdict = 1;
  } else if (result == VT_SCAN_SHARING_VIOLATION) {
    verdict = 32;
  }
  if (seconds > kSlowScanSeconds) {
    CLogFile::Print(u"  TimeOut(warning!!) : %04d, (tm=%f), [rt=%d], %s \n", request.processId, seconds,
                    request.openByPath, request.path);
    CLogFile::Print(u"    Process Path = %s \n", m_processNames.GetPath(request.processId));
  }
  return verdict;
}

void COnAccessMgr::CbScanResult(VtScanResult* result, DetectionRecord* record, COnAccessMgr* mgr) {
  if (!result || !record || !mgr) return;
  record->realTime = 1;
  if (result->status == VT_STATUS_CLEAN || result->status == VT_STATUS_NOTHING) return;
  record->fileId = wfs::FileIdOf(t_scannedFd);

  const uint32_t bit = BitOfCategory(record->category);
  if (!bit || !(CRegSettings::GetConfigDetectCategory() & bit)) {
    CLogFile::Print(u"RT Exclude Category : %d, %s \n", record->category, record->path);
    result->skip = 1;
    return;
  }
  const std::shared_ptr<CScanExclude> rules = mgr->Exclusions();
  if (rules->IsInList(record->malwareName)) {
    CLogFile::Print(u"RT Exclude Mal name : %s, %s \n", record->malwareName, record->path);
    result->skip = 1;
    return;
  }
  if (rules->IsExcludedFile(record->path) || rules->IsUnderDirectory(record->path)) {
    CLogFile::Print(u"RT Exclude File(Dir) name : %s, %s \n", record->malwareName, record->path);
    result->skip = 1;
    return;
  }
  // The signer check may take a while: only while nothing waits for treatment.
  if ((record->category < 25 || record->category > 29) && mgr->SentCount() == 0 && mgr->AutoQueueCount() == 0) {
    if (rules->IsExcludeDigitalSignature(record->path)) {
      CLogFile::Print(u"RT Exclude File(DigiSign) name : %s, %s \n", record->malwareName, record->path);
      result->skip = 1;
      return;
    }
    CLogFile::Print(u"RT DigiSign NG (COnAccessMgr::CbScanResult()) name : %s, %s \n", record->malwareName,
                    record->path);
  }

  COnAccessMgr::TreatCore& core = *mgr->m_treat;
  thr::ScopedLock callback(core.csCallback);
  {
    thr::ScopedLock g(core.sentLock);
    for (const DetectionRecord& d : core.sentList)
      if (SameIgnoringAsciiCase(d.path, record->path)) return;
  }
  {
    thr::ScopedLock g(core.autoLock);
    for (const TreatmentRecord& d : core.autoQueue)
      if (SameIgnoringAsciiCase(d.path, record->path)) return;
  }
  {
    // Records a failed log save kept are no reason to leave a new detection untreated.
    thr::ScopedLock g(core.treatedLock);
    for (const JournaledTreatment& d : core.treatedBatch)
      if (SameIgnoringAsciiCase(d.record.path, record->path)) return;
  }
  record->no = ++core.nDetectNo;

  if (CRegSettings::GetClientOperation() == 1) {
    // Managed clients treat silently: nothing goes to the agent.
  } else if (CRegSettings::GetConfigRealTimeTypeBit(0x8)) {
    CLogFile::Print(u"Auto Treat Malware \n");
    mgr->NotifyAutoTreat(*record);
  } else {
    if (mgr->GetConnectionCount() > 0) {
      CLogFile::Print(u"-> TovAgent : RT Scan %s, %s \n", record->malwareName, record->path);
      MalInfoMessage m;
      m.SetDetection(*record);
      m.autoTreat = 0;
      const std::vector<uint8_t> bytes = m.Encode();
      // Listed before the send, so an answer that comes at once finds it.
      {
        thr::ScopedLock g(core.sentLock);
        core.sentList.push_back(*record);
      }
      if (mgr->SendTo(bytes.data(), mgr->m_nLoginPipeId)) return;
      thr::ScopedLock g(core.sentLock);
      const auto it = std::find_if(core.sentList.begin(), core.sentList.end(),
                                   [&](const DetectionRecord& d) { return d.no == record->no; });
      // The agent's connection closed meanwhile and took it over as cancelled.
      if (it == core.sentList.end()) return;
      core.sentList.erase(it);
    }
    // Nobody was told: the detection is queued rather than lost.
    CLogFile::Print(u"Not Connect Client (Auto Treat) \n");
    mgr->NotifyAutoTreat(*record);
  }

  TreatmentRecord treat = record->ToTreatmentRecord();
  DateUtil::GetNow(treat.treatTime);
  if (CRegSettings::GetConfigRealTimeType() & 0x8) {
    const DWORD method = CRegSettings::GetConfigAutoCleanTreatMethod();
    treat.result = method == 0 ? TREAT_QUARANTINE : method == 1 ? TREAT_EXCLUDE : TREAT_LOG_ONLY;
  } else {
    treat.result = TREAT_CANCEL;
  }
  thr::ScopedLock g(core.autoLock);
  CLogFile::Print(u"  Auto Quar(%s), %d, %s, %s \n", TovUtil::GetTreatTypeName(treat.result), treat.no,
                  treat.malwareName, treat.path);
  core.autoQueue.push_back(std::move(treat));
}
