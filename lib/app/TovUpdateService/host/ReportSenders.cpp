/*
 * Each sending function builds a new sender, gives it the abort flag where it takes one, and runs
 * its Update, so no sender's state is carried from one call to the next. The flag is set before
 * Update and must outlive the call.
 */
#include "host/ReportSenders.h"

#include "server/DbInfoUpdate.h"
#include "server/LogUpdate.h"
#include "server/SysInfoUpdate.h"
#include "server/UninstallInfoUpdate.h"
#include "server/UserKey.h"

namespace ReportSenders {

bool SendSysInfo(const SysInfoRequestSettings& settings, int& error, const std::atomic<bool>* abort) {
  CSysInfoUpdate sender;
  sender.m_pAbort = abort;
  const bool ok = sender.Update(settings);
  // Copied out on success too, since the sender ends with this function.
  error = sender.m_nError;
  return ok;
}

int UploadLogs(const LogUploadSettings& settings, int& error, const std::atomic<bool>* abort) {
  CLogUpdate sender;
  sender.m_pAbort = abort;
  const int result = sender.Update(settings);
  error = sender.m_nError;
  return result;
}

bool SendDbInfo(const ClientRequestSettings& settings, const std::atomic<bool>* abort) {
  CDbInfoUpdate sender;
  sender.m_pAbort = abort;
  return sender.Update(settings);
}

bool SendUninstallInfo(const ClientRequestSettings& settings) {
  CUninstallInfoUpdate sender;
  return sender.Update(settings);
}

void UpdateUserKey(UserKeyInfo& info) { TovUtil::UpdateUserKey(info); }

}  // namespace ReportSenders
