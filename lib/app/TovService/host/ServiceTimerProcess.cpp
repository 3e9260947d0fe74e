/*
 * Does the service's periodic upkeep on a timer thread: it starts the update service and the agent
 * again when they are down, launches a patch run when the policy is not recent, deletes old logs,
 * dumps and quarantined files, and asks for a restart after a long uptime. Start sets the start
 * time and request counter that the uptime check reads, registers the timers and launches the
 * thread, and OnTimer then dispatches by timer id. The clean-up functions also run once inside
 * Start, on the caller's thread.
 */
#include "host/ServiceTimerProcess.h"

#include <vector>

#include "common/FileInfo.h"
#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "common/ServiceHost.h"
#include "common/SysUtil.h"
#include "common/TovUtil.h"
#include "host/ServiceGlobals.h"
#include "protection/LogUpdateRequest.h"
#include "realtime/OnAccessMgr.h"

namespace {

// Never destroyed: the timer thread may still log during exit().
const CString& kStars46 = *new CString(46, u'*');
const CString& kStars26 = *new CString(26, u'*');
const CString& kDashes68 = *new CString(68, u'-');

// The line goes through "%s", so a percent sign in it is printed as it stands; callers supply its
// line end themselves.
void Banner(const CString& stars, WStr line) {
  CLogFile::Print(u"%s \n", stars);
  CLogFile::Print(u"%s", line);
  CLogFile::Print(u"%s \n", stars);
}

CString AgentPath() { return SysUtil::GetModuleDir(true) + u"TovAgent.exe"; }

// Files of the folder whose names begin with a "%Y-%m-%d_%H%M%S" stamp at least `keepDays`
// whole days old; the others are never touched.
bool IsDatedAndOld(const CString& path, int keepDays, const _DATE_TIME& today) {
  const CString name = SysUtil::GetFileName(path);
  // The stamp takes 17 characters, as in 2024-01-31_235959, so a shorter name cannot hold one.
  if (name.size() <= 16) return false;
  const CString stamp = name.substr(0, 17);
  if (!DateUtil::IsValidString(stamp, 1)) return false;
  _DATE_TIME stamped = DateUtil::kUnsetDate;
  if (!DateUtil::Parse(stamp, stamped, 1)) return false;
  // The older date comes first here, which makes the age positive: with keepDays 30, a difference
  // of 30 already counts as old.
  return DateUtil::DiffDays(stamped, today) >= keepDays;
}

}  // namespace

CServiceTimerProcess::~CServiceTimerProcess() {
  // OnTimer is ours: the thread must end before this part of the object goes.
  Stop();
}

bool CServiceTimerProcess::Start() {
  // The counter and start time are set before the thread runs, because UptimeRestart reads both
  // from it.
  m_nRestartRequests = 0;
  DateUtil::GetNow(m_startTime);
  AddIntervalTimer(kWatchdogTimer, 1800);
  AddIntervalTimer(kPolicyAgeTimer, 3700);
  AddDailyTimer(kCleanUpTimer);
  AddIntervalTimer(kUptimeRestartTimer, 1800);
  // The clean-up below runs whether or not the thread started; the caller learns of a failure only
  // from the returned value.
  const bool started = CTimerProcess::Start();
  DeleteApLogFile();
  DeleteDmpFile();
  DeleteMalwareLog();
  DeleteQuarMalwareFile();
  return started;
}

void CServiceTimerProcess::OnTimer(int nTimerId) {
  switch (nTimerId) {
    case kWatchdogTimer:
      Watchdog();
      break;
    case kPolicyAgeTimer:
      CheckPolicyAge();
      break;
    case kCleanUpTimer:
      Banner(kStars26, u"* delete ApLog \n");
      DeleteApLogFile();
      DeleteDmpFile();
      DeleteMalwareLog();
      DeleteQuarMalwareFile();
      break;
    case kUptimeRestartTimer:
      UptimeRestart();
      break;
    default:
      break;
  }
}

void CServiceTimerProcess::Watchdog() {
  // This debug setting turns off both checks, so neither process is started again while it is set.
  if (CRegSettings::GetMyDebugConfig().stopservicemonitor) return;
  if (!TovUtil::IsUpdateServiceRunning()) {
    Banner(kStars46, u"* TovUpdateService is stop!! start TovUpdateService \n");
    TovUtil::StartUpdateService();
  }
  if (!TovUtil::IsTovAgentRunning()) {
    Banner(kStars46, u"* TovAgent is stop!! start TovAgent \n");
    SysUtil::RunAsConsoleUser(AgentPath(), u"");
  }
}

void CServiceTimerProcess::CheckPolicyAge() {
  // The timer is removed before the check, so the policy's age is looked at once per Start,
  // whatever the outcome.
  RemoveTimer(kPolicyAgeTimer);
  if (IsLastGetPolicyRecent()) return;
  Banner(kStars46, u"* Start TovPatch (TovUpdateService.exe update) \n");
  TovUtil::RunTovPatch(u"/update");
}

void CServiceTimerProcess::UptimeRestart() {
  _DATE_TIME now = DateUtil::kUnsetDate;
  DateUtil::GetNow(now);
  int64_t seconds = 0;
  // 172800 seconds is 48 hours; at exactly that uptime nothing happens yet, nor when the
  // difference cannot be computed.
  if (!DateUtil::DiffSeconds(m_startTime, now, seconds) || seconds <= 172800) return;
  // Each request below adds one, so 96 of them take the counter from 0 to 96, and the next run
  // past the uptime limit comes in here. This branch does not look at running scans, and as the
  // counter is not reset here, later runs take it too until Start sets it to 0.
  if (m_nRestartRequests > 95) {
    CLogFile::Print(u"+++ [Forcibly] Auto TovService and TovAgent Restart:(Operating time = %d)", seconds);
    SysUtil::TerminateProcessesByPath(AgentPath());
    SysUtil::RunAsConsoleUser(AgentPath(), u"");
    TovUtil::RequestUpdateServiceStop();
    return;
  }
  // A run skipped for a scan is not counted, so scanning puts off the forced branch as well.
  if (g_nScanningCount != 0) return;
  if (TovUtil::IsTovAgentRunning() && TovUtil::IsUpdateServiceRunning()) {
    CLogFile::Print(u"+++ Auto TovService Restart:(Operating time = %d)", seconds);
    // The request is counted even when no manager was there to send it.
    SendRestartRequest();
    ++m_nRestartRequests;
  } else {
    CLogFile::Print(u"+++ Auto TovService Restart:[Error] Agent or UpdateService not activated(Operating time = %d)",
                    seconds);
  }
}

// True means only that the manager existed and was called, not that the agent received the
// request.
bool CServiceTimerProcess::SendRestartRequest() {
  // The agent's pipe belongs to the real-time manager; held, as the stop may be letting it go.
  const std::shared_ptr<COnAccessMgr> mgr = g_pOnAccessMgr.Get();
  if (!mgr) return false;
  mgr->SendRestartRequest();
  return true;
}

void CServiceTimerProcess::DeleteApLogFile() {
  CLogFile::Print(u"CServiceTimerProcess::DeleteApLogFile() \n");
  std::vector<CString> files;
  if (!SysUtil::ListFiles(SysUtil::GetApLogDir(true), files, false)) return;
  _DATE_TIME today = DateUtil::kUnsetDate;
  DateUtil::GetNow(today);
  for (const CString& path : files) {
    const CString name = SysUtil::GetFileName(path);
    if (name.size() < 10) continue;
    _DATE_TIME dated = DateUtil::kUnsetDate;
    if (!DateUtil::IsValidString(name.substr(0, 10), 3) || !DateUtil::Parse(name.substr(0, 10), dated, 3)) continue;
    // Today comes first here, so past dates give negative numbers: a log 30 days old gives -30 and
    // stays, one of 31 days gives -31 and goes. The age comes from the date in the name, not from
    // the file's own times.
    if (DateUtil::DiffDays(today, dated) >= -30) continue;
    SysUtil::ForceDeleteFile(path);
    CLogFile::Print(u"  Del : %s \n", path);
  }
}

void CServiceTimerProcess::DeleteDmpFile() {
  CLogFile::Print(u"CServiceTimerProcess::DeleteDmpFile() \n");
  std::vector<CString> files;
  if (!SysUtil::ListFiles(SysUtil::GetApLogDir(true), files, false)) return;
  _DATE_TIME today = DateUtil::kUnsetDate;
  DateUtil::GetNow(today);
  for (const CString& path : files) {
    if (!text::EqualsNoCase(SysUtil::GetFileExtension(path, false), u"dmp")) continue;
    if (!SysUtil::FileExists(path) || SysUtil::DirectoryExists(path)) continue;
    CFileInfo info;
    if (!info.Load(path)) continue;
    // Dumps are aged by their creation time, since their names are not parsed; 60 days gives -60
    // and stays, 61 goes.
    if (DateUtil::DiffDays(today, info.m_created) >= -60) continue;
    CLogFile::Print(u"delete .dmp file %s", path);
    SysUtil::ForceDeleteFile(path);
  }
}

void CServiceTimerProcess::DeleteMalwareLog() {
  CLogFile::Print(u"CServiceTimerProcess::DeleteMalwareLog() \n");
  if (!CRegSettings::GetConfigTreatLogType()) return;
  const int keepDays = static_cast<int>(CRegSettings::GetConfigRemoveLogCycle());
  const CString folder = SysUtil::GetLogDir();
  std::vector<CString> files;
  if (!SysUtil::ListFiles(folder, files, false)) return;
  // Only consulted: the update service still uploads what the cache lists.
  std::vector<CString> unsent;
  bool noCache = false;
  // A failed read with noCache set counts as an empty list, so the deletion goes ahead; any other
  // failure stops it.
  if (!ReadLogBuf(folder + kLogBufName, unsent, &noCache) && !noCache) {
    // What the cache lists is unknown: any old log may still be waiting for upload.
    CLogFile::Print(u"Error!! : Read log cache NG (no log deleted) \n");
    return;
  }
  if (!files.empty()) CLogFile::Print(u"-- Delete log(chk=%d, save day=%d)---------------------------------- \n", 1, keepDays);
  _DATE_TIME today = DateUtil::kUnsetDate;
  DateUtil::GetNow(today);
  for (const CString& path : files) {
    if (!IsDatedAndOld(path, keepDays, today)) continue;
    const CString name = SysUtil::GetFileName(path);
    bool listed = false;
    // Only the file names are compared, without regard to case, so an entry protects its log even
    // if the folder is written differently.
    for (const CString& u : unsent) listed = listed || text::EqualsNoCase(SysUtil::GetFileName(u), name);
    if (listed) {
      CLogFile::Print(u"No delete log(unsend) %s \n", name);
      continue;
    }
    bool pending = false;
    // A file that cannot be deleted now may be left for the reboot, so the name logged next does
    // not prove that it is already gone.
    SysUtil::DeleteFileOrOnReboot(path, pending);
    CLogFile::Print(u"%s \n", name);
  }
  CLogFile::Print(u"%s \n", kDashes68);
}

void CServiceTimerProcess::DeleteQuarMalwareFile() {
  CLogFile::Print(u"CServiceTimerProcess::DeleteQuarMalwareFile() \n");
  if (!CRegSettings::GetConfigTreatQuarantineType()) return;
  const int keepDays = static_cast<int>(CRegSettings::GetConfigRemoveQuarantineCycle());
  std::vector<CString> files;
  if (!SysUtil::ListFiles(SysUtil::GetQuarantineDir(true), files, false) || files.empty()) return;
  CLogFile::Print(u"-- Delete log(chk=%d, save day=%d)---------------------------------- \n", 1, keepDays);
  _DATE_TIME today = DateUtil::kUnsetDate;
  DateUtil::GetNow(today);
  for (const CString& path : files) {
    // The stamp test also protects other files kept in this folder: RebootMoveFile.dat is long
    // enough at 18 characters, but does not begin with a date.
    if (!IsDatedAndOld(path, keepDays, today)) continue;
    bool pending = false;
    SysUtil::DeleteFileOrOnReboot(path, pending);
    CLogFile::Print(u"%s \n", SysUtil::GetFileName(path));
  }
  CLogFile::Print(u"%s \n", kDashes68);
}
