/*
 * Binds the general service-control calls to one fixed service and picks the user name that goes
 * into reports.
 */
#include "host/TovUtilUpdate.h"

#include "common/SysUtil.h"
#include "host/SysInfoUpdate.h"
#include "host/SysUtilUpdate.h"

namespace TovUtil {

namespace {
// The running test, the stop and the start share this one name, so they cannot end up addressing
// different services.
constexpr const char16_t* kMainService = u"TovService";
}

bool IsMainServiceRunning() { return SysUtil::IsServiceRunning(kMainService); }
bool StopMainService() { return SysUtil::StopService(kMainService); }
bool StartMainService() { return SysUtil::StartService_(kMainService); }
CString GetReportProductType() { return u"ASP"; }

CString GetReportUserName() {
  const CString login = SysUtil::GetConsoleUserName();
  if (login.empty()) return CSysInfoUpdate::GetUserName();
  const CString full = SysUtil::GetUserFullName(login);
  return full.empty() ? login : full;
}

}  // namespace TovUtil
