#pragma once
// The calling process's access token as OpenProcessToken / AdjustTokenPrivileges see
// it: the user the process runs as and the privileges it holds, each enabled or not.
// Linux has no such token; the state lives in this process (every Token of the
// process is a handle to the same token, as on Windows). The services run as the
// local system account, so the token's user is the first of reg::ProcessSids() and it
// holds the local system account's privileges, all disabled until enabled.
//
// Errors callers see: ERROR_NO_SUCH_PRIVILEGE (1313) for an unknown privilege name,
// ERROR_INVALID_HANDLE for a token that is not open, and, after a call that
// succeeded, ERROR_NOT_ALL_ASSIGNED (1300) when a privilege the token does not hold
// was asked for (the others are changed all the same).
#include <string>
#include <vector>

#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace win {

constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
constexpr DWORD ERROR_INVALID_OWNER = 1307;
constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;

constexpr DWORD SE_PRIVILEGE_ENABLED = 0x2;
constexpr DWORD SE_PRIVILEGE_REMOVED = 0x4;

constexpr const char16_t* SE_TAKE_OWNERSHIP_NAME = u"SeTakeOwnershipPrivilege";
constexpr const char16_t* SE_RESTORE_NAME = u"SeRestorePrivilege";
constexpr const char16_t* SE_BACKUP_NAME = u"SeBackupPrivilege";
constexpr const char16_t* SE_DEBUG_NAME = u"SeDebugPrivilege";
constexpr const char16_t* SE_SECURITY_NAME = u"SeSecurityPrivilege";
constexpr const char16_t* SE_SHUTDOWN_NAME = u"SeShutdownPrivilege";

// A handle to the calling process's token.
class Token {
 public:
  bool IsOpen() const { return m_open; }
  void Close() { m_open = false; }

 private:
  friend bool OpenProcessToken(Token& token);
  bool m_open = false;
};

// OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY).
bool OpenProcessToken(Token& token);

// One entry of TOKEN_PRIVILEGES, by name (LookupPrivilegeValue and the LUID folded in):
// attributes SE_PRIVILEGE_ENABLED enables, 0 disables, SE_PRIVILEGE_REMOVED takes
// the privilege out of the token for the rest of the process's life.
struct PrivilegeChange {
  std::u16string name;
  DWORD attributes = 0;
};

// AdjustTokenPrivileges; disableAll disables every privilege and ignores newState.
bool AdjustTokenPrivileges(const Token& token, bool disableAll, const std::vector<PrivilegeChange>& newState);

// The token's user (TokenUser) as SID text.
std::string TokenUserSid(const Token& token);

}  // namespace win

namespace sec {

// Whether the process token holds the privilege enabled right now.
bool IsPrivilegeEnabled(WStr name);
// Tests: the privileges the token holds (all disabled); the default set otherwise.
void SetHeldPrivilegesForTests(const std::vector<std::u16string>& names);
void ResetPrivilegesForTests();

}  // namespace sec
