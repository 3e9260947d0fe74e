/*
 * Registers two timers and then starts the base class's thread; OnTimer does the work for each.
 * One restarts a stopped service, the other acts a single time on an old policy.
 */
#include "host/ServiceTimerProcess.h"

#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "common/ServiceHost.h"
#include "common/SysUtil.h"
#include "common/TovUtil.h"

namespace {

void Banner(WStr line) {
  const CString stars(46, u'*');
  CLogFile::Print(u"%s \n", stars);
  // The line brings its own line break; without it the closing stars would join the text.
  CLogFile::Print(u"%s", line);
  CLogFile::Print(u"%s \n", stars);
}

}  // namespace

CServiceTimerProcess::~CServiceTimerProcess() {
  // OnTimer is ours: the thread must end before this part of the object goes.
  Stop();
}

bool CServiceTimerProcess::Start() {
  AddIntervalTimer(kWatchdogTimer, kWatchdogSeconds);
  AddIntervalTimer(kPolicyAgeTimer, kPolicyAgeSeconds);
  return CTimerProcess::Start();
}

void CServiceTimerProcess::OnTimer(int nTimerId) {
  switch (nTimerId) {
    case kWatchdogTimer:
      if (CRegSettings::GetMyDebugConfig().stopservicemonitor) return;
      if (!SysUtil::IsServiceRunning(u"TovService")) {
        Banner(u"* TovService is stop!! start TovService \n");
        SysUtil::StartService_(u"TovService");
      }
      break;
    case kPolicyAgeTimer:
      // Removed before the check, so a recent policy also ends this timer.
      RemoveTimer(kPolicyAgeTimer);
      if (IsLastGetPolicyRecent()) return;
      Banner(u"* Start TovPatch (TovUpdateService.exe update) \n");
      TovUtil::RunTovPatch(u"/update");
      break;
    default:
      break;
  }
}
