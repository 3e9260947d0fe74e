#include "platform/process/Session.h"

#include <cstdlib>

#include "platform/machine/Machine.h"

namespace sess {
namespace {

bool ParseDword(const std::string& s, DWORD& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 10);
  if (*end != '\0' || v > 0xFFFFFFFFul) return false;
  out = static_cast<DWORD>(v);
  return true;
}

}  // namespace

DWORD ActiveConsoleSessionId() {
  DWORD id = 1;
  ParseDword(machine::Setting("console.session", "1"), id);
  return id;
}

DWORD CurrentSessionId() {
  DWORD id;
  if (const char* e = std::getenv(kSessionEnv); e && ParseDword(e, id)) return id;
  return ActiveConsoleSessionId();
}

std::u16string SessionUserName(DWORD sessionId) {
  if (sessionId != ActiveConsoleSessionId()) return {};
  return text::FromUtf8(machine::Setting("console.user", ""));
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
  for (const auto& [k, v] : machine::SettingsWithPrefix("account.")) {
    if (text::EqualsNoCase(text::FromUtf8(k.substr(8)), accountName) && !v.empty()) {
      sidText = text::FromUtf8(v);
      return true;
    }
  }
  win::SetLastError(ERROR_NONE_MAPPED);
  return false;
}

}  // namespace sess
