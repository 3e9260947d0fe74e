#include "host/ReportSenders.h"

#include "common/LogFile.h"
#include "common/RegSettings.h"

// Stand-ins: the report senders are not built yet. Each one fails the way its
// sender fails when the server cannot be reached (error 1), and says so in the log.
namespace ReportSenders {

namespace {
void NotBuilt(const char16_t* name) { CLogFile::Print(u"Error!! : %s not built yet \n", name); }
}  // namespace

bool SendSysInfo(const SysInfoRequestSettings&, int& error) {
  NotBuilt(u"CSysInfoUpdate");
  error = 1;
  return false;
}

int UploadLogs(const LogUploadSettings&, int& error) {
  NotBuilt(u"CLogUpdate");
  error = 1;
  return 9999;
}

bool SendDbInfo(const ClientRequestSettings&) {
  NotBuilt(u"CDbInfoUpdate");
  return false;
}

bool SendUninstallInfo(const ClientRequestSettings&) {
  NotBuilt(u"CUninstallInfoUpdate");
  return false;
}

void UpdateUserKey(UserKeyInfo& info) {
  // The stored key stays; its parts are unknown until the identifier is computed.
  NotBuilt(u"TovUtil::UpdateUserKey");
  info = UserKeyInfo{};
}

}  // namespace ReportSenders
