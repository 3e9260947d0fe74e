#pragma once
// Sessions, the console user and local accounts. Windows runs services in session 0
// and the interactive user in the console session; here a process's session is the
// environment variable TOV_SESSION that its creator set (the service manager sets 0,
// proc::CreateAsUser the console session), else the console session. The console
// session and its user come from the platform settings:
//   console.session=N      (default 1)
//   console.user=NAME      (absent or empty: nobody is logged on at the console)
//   account.NAME=SID       (one line per local account, SID in string form)
//   fullname.NAME=TEXT     (an account's full name; absent: none)
#include <string>
#include <vector>

#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace sess {

constexpr DWORD ERROR_NO_TOKEN = 1008;
constexpr DWORD ERROR_NONE_MAPPED = 1332;
constexpr const char* kSessionEnv = "TOV_SESSION";

// ProcessIdToSessionId of the calling process.
DWORD CurrentSessionId();
// WTSGetActiveConsoleSessionId.
DWORD ActiveConsoleSessionId();
// WTSQuerySessionInformationW(WTSUserName): the user logged on in that session, ""
// when nobody is.
std::u16string SessionUserName(DWORD sessionId);

// A user token as WTSQueryUserToken gives it.
struct UserToken {
  std::u16string user;
  DWORD sessionId = 0;
};
// False with ERROR_NO_TOKEN when nobody is logged on in the session.
bool QueryUserToken(DWORD sessionId, UserToken& out);

// NetUserEnum: every local account name.
std::vector<std::u16string> LocalAccounts();
// LookupAccountNameW + the SID as text; false with ERROR_NONE_MAPPED when unknown.
bool LookupAccountSid(WStr accountName, std::u16string& sidText);
// NetUserGetInfo (level 2)'s full name of a local account; false with
// ERROR_NONE_MAPPED when there is no such account. An account may have none ("").
bool AccountFullName(WStr accountName, std::u16string& fullName);

}  // namespace sess
