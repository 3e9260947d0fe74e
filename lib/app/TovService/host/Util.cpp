/*
 * Keeps the signature size record in the registry up to date and asks the service manager about
 * the network filter driver.
 */
#include "host/Util.h"

#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "common/SysUtil.h"
#include "platform/service/Service.h"

namespace Util {

void UpdateRegistrySigSize(unsigned newSize) {
  if (newSize == 0) return;
  const DWORD stored = CRegSettings::GetSigTotalSize();
  CLogFile::Print(u"Util::UpdateRegistrySigSize (reg:%d / new %d) \n", stored, newSize);
  // Stored 1000 and new 1200 record a growth of 200, and an option of 2 becomes 18. A first
  // record, an equal size or a smaller one only replaces the total.
  if (stored != 0 && stored < newSize) {
    CRegSettings::SetSigRenewSize(newSize - stored);
    CRegSettings::SetSigTotalSize(newSize);
    // A flag bit: a schedule change (2) the timers have not handled yet stays set.
    CRegSettings::SetConfigChangScheduleOption(CRegSettings::GetConfigChangScheduleOption() | 16);
    return;
  }
  CRegSettings::SetSigTotalSize(newSize);
}

bool StartTovFwFlt() { return SysUtil::StartService_(u"TovFwFlt"); }

bool IsTovFwFltInstalled() {
  SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_CONNECT);
  if (!scm) return false;
  SC_HANDLE s = svc::OpenService(scm, u"TovFwFlt", svc::SERVICE_QUERY_STATUS);
  const bool ok = s != nullptr;
  if (s) svc::CloseServiceHandle(s);
  svc::CloseServiceHandle(scm);
  return ok;
}

}  // namespace Util
