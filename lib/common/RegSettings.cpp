/*
 * Passes typed reads and writes of one fixed key under HKEY_LOCAL_MACHINE to CRegistry, and parses
 * the debugging switches stored there as text. The generated accessors all end in the four plain
 * get and set methods here, and each such call opens and closes the key again, so no handle or
 * value is carried between calls.
 */
#include "common/RegSettings.h"

#include <vector>

#include "common/Registry.h"

CRegSettings* CRegSettings::CreateInstance() {
  static CRegSettings* instance = new CRegSettings;
  return instance;
}

DWORD CRegSettings::GetDword(WStr valueName, DWORD defaultValue) {
  return CRegistry::GetDwordValue(win::HKEY_LOCAL_MACHINE, kKeyPath, valueName, defaultValue);
}

CString CRegSettings::GetString(WStr valueName) {
  return CRegistry::GetStringValue(win::HKEY_LOCAL_MACHINE, kKeyPath, valueName, u"");
}

bool CRegSettings::SetDword(WStr valueName, DWORD value) {
  return CRegistry::SetDwordValue(kKeyPath, valueName, value);
}

bool CRegSettings::SetString(WStr valueName, WStr value) {
  return CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, kKeyPath, valueName, value);
}

bool CRegSettings::SetLevel(WStr valueName, int value) {
  if (value < 0 || value > 2) return false;
  return SetDword(valueName, static_cast<DWORD>(value));
}

bool CRegSettings::SetConfigRealTimeTypeProcessBit(bool on) {
  // The default must be 0 here: with GetConfigRealTimeType's 0xFFFFFFFF, a missing value would be
  // written back with nearly every bit on. With 0x5 stored, on writes 0x7 and off writes 0x5.
  DWORD type = GetDword(u"ConfigRealTimeType", 0);
  type = on ? (type | 0x2) : (type & ~DWORD{0x2});
  return SetDword(u"ConfigRealTimeType", type);
}

namespace {

// Empty parts are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty part, so
// the result has at least one element.
std::vector<std::u16string> Split(WStr s, char16_t sep) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  while (true) {
    const size_t e = s.find(sep, start);
    parts.emplace_back(s.substr(start, e == WStr::npos ? WStr::npos : e - start));
    if (e == WStr::npos) return parts;
    start = e + 1;
  }
}

}  // namespace

DebugConfig CRegSettings::ParseDebugConfig(WStr text) {
  DebugConfig c;
  const struct {
    const char16_t* name;
    bool DebugConfig::*flag;
  } kSwitches[] = {{u"stopservicemonitor", &DebugConfig::stopservicemonitor},
                   {u"stoppolicyupdate", &DebugConfig::stoppolicyupdate},
                   {u"stopschedulescan", &DebugConfig::stopschedulescan},
                   {u"stopfiledownload", &DebugConfig::stopfiledownload},
                   {u"stopdigisignexclude", &DebugConfig::stopdigisignexclude}};
  for (const auto& item : Split(text, u';')) {
    std::vector<std::u16string> parts = Split(item, u'=');
    // An item without '=' is skipped, and parts after a second '=' are ignored. " StopFileDownload
    // = 1" still matches, because both sides are trimmed and lowered before the comparison. A
    // value other than "1" clears the switch, so the last of several items with the same name
    // decides.
    if (parts.size() < 2) continue;
    for (auto& p : parts) p = text::Lower(text::Trim(p));
    for (const auto& s : kSwitches)
      if (parts[0] == s.name) c.*s.flag = parts[1] == u"1";
  }
  return c;
}

DebugConfig CRegSettings::GetMyDebugConfig() { return ParseDebugConfig(GetString(u"MyDebugConfig__")); }
