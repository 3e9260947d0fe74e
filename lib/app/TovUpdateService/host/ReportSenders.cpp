#include "host/ReportSenders.h"

#include "server/DbInfoUpdate.h"
#include "server/LogUpdate.h"
#include "server/SysInfoUpdate.h"
#include "server/UninstallInfoUpdate.h"
#include "server/UserKey.h"

namespace ReportSenders {

bool SendSysInfo(const SysInfoRequestSettings& settings, int& error) {
  CSysInfoUpdate sender;
  const bool ok = sender.Update(settings);
  error = sender.m_nError;
  return ok;
}

int UploadLogs(const LogUploadSettings& settings, int& error) {
  CLogUpdate sender;
  const int result = sender.Update(settings);
  error = sender.m_nError;
  return result;
}

bool SendDbInfo(const ClientRequestSettings& settings) {
  CDbInfoUpdate sender;
  return sender.Update(settings);
}

bool SendUninstallInfo(const ClientRequestSettings& settings) {
  CUninstallInfoUpdate sender;
  return sender.Update(settings);
}

void UpdateUserKey(UserKeyInfo& info) { TovUtil::UpdateUserKey(info); }

}  // namespace ReportSenders
