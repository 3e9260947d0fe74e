#pragma once
// The update service's product helpers: the protection service's control and the
// names its uploads carry.
#include "platform/text/Text.h"

namespace TovUtil {

bool IsMainServiceRunning();
bool StopMainService();
bool StartMainService();
// The product type the user report names: "ASP".
CString GetReportProductType();
// The console user's full name (the login name when it has none); while nobody is
// at the console, the name the agent left (CSysInfoUpdate::GetUserName).
CString GetReportUserName();

}  // namespace TovUtil
