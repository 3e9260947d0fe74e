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
// Security identifiers are their text form ("S-1-5-18") throughout this layer. The
// well-known accounts (SYSTEM, LOCAL SERVICE, NETWORK SERVICE, Administrators,
// Users, Everyone, Authenticated Users) are known on every machine, under their
// English names, with or without their domain ("NT AUTHORITY", "BUILTIN").
//
// A process's token carries the account of its session (session 0: SYSTEM). A
// thread may impersonate a user token until it reverts; GetUserNameW then answers
// that user.
#include <cstdint>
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
// when nobody is. Sessions are 0 (the services') and the console session; any
// other fails with ERROR_INVALID_PARAMETER.
bool QuerySessionUserName(DWORD sessionId, std::u16string& user);
// The same, "" when the query fails.
std::u16string SessionUserName(DWORD sessionId);
// Tests make every query fail with that error; 0 lifts it.
void InjectSessionQueryFailure(DWORD error);

// The uid of the host account of that name (the account a user's processes run
// as here); false when the host has none.
bool HostAccountUid(WStr accountName, uint32_t& uid);

// A user token as WTSQueryUserToken gives it.
struct UserToken {
  std::u16string user;
  DWORD sessionId = 0;
};
// False with ERROR_NO_TOKEN when nobody is logged on in the session.
bool QueryUserToken(DWORD sessionId, UserToken& out);

// Impersonation of the calling thread: ImpersonateLoggedOnUser / RevertToSelf.
// RevertToSelf of a thread that impersonates nobody succeeds and changes nothing.
bool ImpersonateLoggedOnUser(const UserToken& token);
bool RevertToSelf();
// The user the calling thread impersonates; false when it acts as its process.
bool ImpersonatedUser(std::u16string& user);

// The account of a session's processes: SYSTEM in session 0, else the user logged on
// there; false with ERROR_NO_TOKEN when nobody is.
bool SessionAccount(DWORD sessionId, UserToken& out);

// NetUserEnum: every local account name.
std::vector<std::u16string> LocalAccounts();
// LookupAccountNameW + the SID as text: a well-known account (with or without its
// domain), else a local account (with or without the computer's name as domain).
// False with ERROR_NONE_MAPPED when unknown.
bool LookupAccountSid(WStr accountName, std::u16string& sidText);
// ConvertSidToStringSidW: the SID's text when it is a well-formed one
// ("S-1-<authority>-<sub>..." with at most 15 sub-authorities); false with
// ERROR_INVALID_SID otherwise.
constexpr DWORD ERROR_INVALID_SID = 1337;
bool ConvertSidToStringSid(WStr sid, std::u16string& out);
// NetUserGetInfo (level 2)'s full name of a local account; false with
// ERROR_NONE_MAPPED when there is no such account. An account may have none ("").
bool AccountFullName(WStr accountName, std::u16string& fullName);

}  // namespace sess
