/*
 * Answers with the user name stored in UserInfoRecord while the agent runs; otherwise, or when the
 * record cannot be loaded, the name is empty.
 */
#include "host/SysInfoUpdate.h"

#include "common/LogFile.h"
#include "common/TovUtil.h"
#include "host/UserInfoRecord.h"

CString CSysInfoUpdate::GetUserName() {
  CLogFile::Print(u"CSysInfoUpdate::GetUserName() log off or remote desktop.");
  if (TovUtil::IsTovAgentRunning()) {
    UserInfoRecord record;
    return record.Load() ? record.strUserName : CString();
  }
  CLogFile::Print(u"new log off. username is empty.");
  return CString();
}
