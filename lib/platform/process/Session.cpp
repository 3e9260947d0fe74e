/*
 * Answers which session a process runs in, who is logged on there and which SID an account name
 * has, working from platform settings. Token queries go down a chain: SessionAccount asks
 * QueryUserToken, that asks SessionUserName, and that asks QuerySessionUserName, which compares
 * the session with the console's. Nothing read from the settings is cached here. The shared state
 * is one injected query error for the whole process and an impersonation record per thread; the
 * session and account lookups do not consult that record.
 */
#include "platform/process/Session.h"

#include <pwd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/machine/Machine.h"
#include "platform/system/SystemFacts.h"

namespace sess {
namespace {

// Writes out only on success, so a caller can preset a default. The end check refuses trailing
// text such as "12x".
bool ParseDword(const std::string& s, DWORD& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 10);
  if (*end != '\0' || v > 0xFFFFFFFFul) return false;
  out = static_cast<DWORD>(v);
  return true;
}

struct WellKnown {
  const char16_t* domain;
  const char16_t* name;
  const char* sid;
};
// The accounts every Windows machine has, whatever its language.
constexpr WellKnown kWellKnown[] = {
    {u"NT AUTHORITY", u"SYSTEM", "S-1-5-18"},
    {u"NT AUTHORITY", u"LOCAL SERVICE", "S-1-5-19"},
    {u"NT AUTHORITY", u"NETWORK SERVICE", "S-1-5-20"},
    {u"NT AUTHORITY", u"Authenticated Users", "S-1-5-11"},
    {u"BUILTIN", u"Administrators", "S-1-5-32-544"},
    {u"BUILTIN", u"Users", "S-1-5-32-545"},
    {u"", u"Everyone", "S-1-1-0"},
};

// "DOMAIN\name" split at its backslash; no backslash: no domain.
void SplitDomain(const std::u16string& full, std::u16string& domain, std::u16string& name) {
  // The first backslash splits: "A\B\C" gives domain "A" and name "B\C".
  const size_t slash = full.find(u'\\');
  if (slash == std::u16string::npos) {
    domain.clear();
    name = full;
  } else {
    domain = full.substr(0, slash);
    name = full.substr(slash + 1);
  }
}

// Zero means no failure is injected; atomic because it is set and read without a lock.
std::atomic<DWORD> g_queryFailure{0};

thread_local bool t_impersonating = false;
thread_local std::u16string t_impersonatedUser;

}  // namespace

// Keeps the token's user name but not its session id. A second call replaces the first rather than
// nesting, so one RevertToSelf ends both.
bool ImpersonateLoggedOnUser(const UserToken& token) {
  if (token.user.empty()) {
    win::SetLastError(ERROR_NO_TOKEN);
    return false;
  }
  t_impersonating = true;
  t_impersonatedUser = token.user;
  return true;
}

bool RevertToSelf() {
  t_impersonating = false;
  t_impersonatedUser.clear();
  return true;
}

bool ImpersonatedUser(std::u16string& user) {
  if (!t_impersonating) return false;
  user = t_impersonatedUser;
  return true;
}

// Session 0 must be answered here: QuerySessionUserName reports an empty user for it, which
// QueryUserToken would turn into ERROR_NO_TOKEN.
bool SessionAccount(DWORD sessionId, UserToken& out) {
  if (sessionId == 0) {
    out.user = u"SYSTEM";
    out.sessionId = 0;
    return true;
  }
  return QueryUserToken(sessionId, out);
}

DWORD ActiveConsoleSessionId() {
  // Stays 1 when the setting is not a number.
  DWORD id = 1;
  ParseDword(machine::Setting("console.session", "1"), id);
  return id;
}

DWORD CurrentSessionId() {
  DWORD id;
  if (const char* e = std::getenv(kSessionEnv); e && ParseDword(e, id)) return id;
  return ActiveConsoleSessionId();
}

bool QuerySessionUserName(DWORD sessionId, std::u16string& user) {
  user.clear();
  // Tested first, so an injected error hits session 0 too.
  if (const DWORD e = g_queryFailure.load()) {
    win::SetLastError(e);
    return false;
  }
  if (sessionId == 0) return true;  // the services' session: nobody logs on there
  if (sessionId != ActiveConsoleSessionId()) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return false;
  }
  user = text::FromUtf8(machine::Setting("console.user", ""));
  return true;
}

std::u16string SessionUserName(DWORD sessionId) {
  std::u16string user;
  // The result can be ignored because user is cleared before the query can fail.
  QuerySessionUserName(sessionId, user);
  return user;
}

void InjectSessionQueryFailure(DWORD error) { g_queryFailure = error; }

bool HostAccountUid(WStr accountName, uint32_t& uid) {
  const std::string name = text::ToUtf8(accountName);
  // An embedded null would cut c_str() short and look up a different account.
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // An unknown name returns 0 with found left null, hence both tests.
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  uid = found->pw_uid;
  return true;
}

bool QueryUserToken(DWORD sessionId, UserToken& out) {
  const std::u16string user = SessionUserName(sessionId);
  if (user.empty()) {
    win::SetLastError(ERROR_NO_TOKEN);
    return false;
  }
  out.user = user;
  out.sessionId = sessionId;
  return true;
}

std::vector<std::u16string> LocalAccounts() {
  std::vector<std::u16string> r;
  for (const auto& [k, v] : machine::SettingsWithPrefix("account.")) r.push_back(text::FromUtf8(k.substr(8)));
  return r;
}

bool AccountFullName(WStr accountName, std::u16string& fullName) {
  std::u16string sid;
  // An unknown account fails with the error the lookup set; a known one without a full name
  // succeeds with "".
  if (!LookupAccountSid(accountName, sid)) return false;
  fullName.clear();
  for (const auto& [k, v] : machine::SettingsWithPrefix("fullname.")) {
    if (text::EqualsNoCase(text::FromUtf8(k.substr(9)), accountName)) {
      fullName = text::FromUtf8(v);
      break;
    }
  }
  return true;
}

bool LookupAccountSid(WStr accountName, std::u16string& sidText) {
  // Account names are not case-sensitive on Windows.
  std::u16string domain, name;
  SplitDomain(std::u16string(accountName), domain, name);
  for (const WellKnown& w : kWellKnown) {
    // Well-known names win over local ones, so a local account called "Users" is found only as
    // "COMPUTER\Users".
    if (text::EqualsNoCase(name, w.name) && (domain.empty() || text::EqualsNoCase(domain, w.domain))) {
      sidText = text::FromUtf8(w.sid);
      return true;
    }
  }
  if (!domain.empty() && !text::EqualsNoCase(domain, sysfacts::ComputerName())) {
    win::SetLastError(ERROR_NONE_MAPPED);
    return false;
  }
  for (const auto& [k, v] : machine::SettingsWithPrefix("account.")) {
    if (text::EqualsNoCase(text::FromUtf8(k.substr(8)), name) && !v.empty()) {
      sidText = text::FromUtf8(v);
      return true;
    }
  }
  win::SetLastError(ERROR_NONE_MAPPED);
  return false;
}

bool ConvertSidToStringSid(WStr sid, std::u16string& out) {
  // S-1-<authority>-<sub>...: revision 1, a decimal authority, 0 to 15 decimal
  // sub-authorities that fit in 32 bits.
  const std::u16string s(sid);
  auto fail = [] {
    win::SetLastError(ERROR_INVALID_SID);
    return false;
  };
  if (s.size() < 5 || s.compare(0, 4, u"S-1-") != 0) return fail();
  size_t parts = 0;
  size_t i = 4;
  while (true) {
    const size_t start = i;
    uint64_t v = 0;
    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
      v = v * 10 + (s[i] - u'0');
      // Tested after each digit, so v stays far too small to overflow 64 bits.
      if (v > (parts == 0 ? 0xFFFFFFFFFFFFull : 0xFFFFFFFFull)) return fail();
      ++i;
    }
    if (i == start) return fail();
    ++parts;
    if (i == s.size()) break;
    if (s[i] != u'-') return fail();
    ++i;
  }
  // parts counts the authority as well: 16 is one authority plus 15 sub-authorities. "S-1-5-18"
  // has 2.
  if (parts > 16) return fail();
  out = s;
  return true;
}

}  // namespace sess
