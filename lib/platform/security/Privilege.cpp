/*
 * Keeps one process-wide table of privileges, from upper-cased name to an enabled flag, and
 * answers the token calls from it. A Token carries nothing but an open flag, so a change made
 * through one handle shows through the others. AdjustTokenPrivileges checks names against the
 * fixed list first and edits the table under its lock; IsPrivilegeEnabled reads it under the same
 * lock. A name can be known and yet not held, which is where ERROR_NOT_ALL_ASSIGNED comes from.
 */
#include "platform/security/Privilege.h"

#include <map>
#include <mutex>

#include "platform/registry/Registry.h"

namespace {

// Every privilege name this system knows, so that a misspelt one fails as on Windows.
const std::vector<std::u16string>& KnownPrivileges() {
  // Never destroyed: a scan left running may check a privilege during exit().
  static const auto& k = *new std::vector<std::u16string>{
      u"SeAssignPrimaryTokenPrivilege", u"SeAuditPrivilege", u"SeBackupPrivilege", u"SeChangeNotifyPrivilege",
      u"SeCreateGlobalPrivilege", u"SeCreatePagefilePrivilege", u"SeCreatePermanentPrivilege",
      u"SeCreateSymbolicLinkPrivilege", u"SeCreateTokenPrivilege", u"SeDebugPrivilege",
      u"SeImpersonatePrivilege", u"SeIncreaseBasePriorityPrivilege", u"SeIncreaseQuotaPrivilege",
      u"SeLoadDriverPrivilege", u"SeLockMemoryPrivilege", u"SeManageVolumePrivilege",
      u"SeProfileSingleProcessPrivilege", u"SeRestorePrivilege", u"SeSecurityPrivilege",
      u"SeShutdownPrivilege", u"SeSystemEnvironmentPrivilege", u"SeSystemProfilePrivilege",
      u"SeSystemtimePrivilege", u"SeTakeOwnershipPrivilege", u"SeTcbPrivilege", u"SeTimeZonePrivilege",
      u"SeUndockPrivilege"};
  return k;
}

// The local system account holds them all.
std::map<std::u16string, bool> DefaultHeld() {
  std::map<std::u16string, bool> m;
  for (const auto& n : KnownPrivileges()) m[text::Upper(n)] = false;
  return m;
}

struct TokenState {
  std::mutex lock;
  std::map<std::u16string, bool> held = DefaultHeld();  // upper-cased name -> enabled
};

TokenState& State() {
  static TokenState* s = new TokenState;
  return *s;
}

bool IsKnown(WStr name) {
  for (const auto& n : KnownPrivileges())
    if (text::EqualsNoCase(n, name)) return true;
  return false;
}

}  // namespace

namespace win {

bool OpenProcessToken(Token& token) {
  token.m_open = true;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool AdjustTokenPrivileges(const Token& token, bool disableAll, const std::vector<PrivilegeChange>& newState) {
  if (!token.IsOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Names are checked before the table is touched, so one unknown name fails the call with nothing
  // changed.
  if (!disableAll)
    for (const PrivilegeChange& c : newState)
      if (!IsKnown(c.name)) {
        SetLastError(ERROR_NO_SUCH_PRIVILEGE);
        return false;
      }
  TokenState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  if (disableAll) {
    // Clears flags but keeps the entries; a privilege removed earlier does not come back.
    for (auto& [name, enabled] : s.held) enabled = false;
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  bool allAssigned = true;
  for (const PrivilegeChange& c : newState) {
    const auto it = s.held.find(text::Upper(c.name));
    if (it == s.held.end()) {
      allAssigned = false;
      continue;
    }
    // Removal wins when both bits are set: attributes 0x6 erases the entry. Asking for that name
    // later counts as not assigned.
    if (c.attributes & SE_PRIVILEGE_REMOVED) s.held.erase(it);
    else it->second = (c.attributes & SE_PRIVILEGE_ENABLED) != 0;
  }
  // The call returns true either way, so the caller has to read the last error to learn that
  // something was left out.
  SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return true;
}

std::string TokenUserSid(const Token& token) {
  if (!token.IsOpen()) return {};
  const auto sids = reg::ProcessSids();
  return sids.empty() ? std::string() : sids.front();
}

}  // namespace win

namespace sec {

bool IsPrivilegeEnabled(WStr name) {
  TokenState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  const auto it = s.held.find(text::Upper(name));
  // A name that is unknown, never held or removed reads as not enabled.
  return it != s.held.end() && it->second;
}

void SetHeldPrivilegesForTests(const std::vector<std::u16string>& names) {
  TokenState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  s.held.clear();
  for (const auto& n : names) s.held[text::Upper(n)] = false;
}

void ResetPrivilegesForTests() {
  TokenState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  s.held = DefaultHeld();
}

}  // namespace sec
