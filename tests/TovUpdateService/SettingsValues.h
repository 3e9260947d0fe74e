#pragma once
// The settings key read back whole, for tests that compare what a pass wrote.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/RegSettings.h"
#include "platform/registry/Registry.h"

namespace policytest {

using SettingsValueMap = std::map<std::u16string, std::pair<DWORD, std::vector<uint8_t>>>;

// Every value of the settings key, by name: type and bytes (empty when the key is missing).
inline SettingsValueMap SettingsValues() {
  SettingsValueMap out;
  HKEY key = nullptr;
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, CRegSettings::kKeyPath, 0, win::KEY_READ, &key) != 0) return out;
  for (DWORD i = 0;; ++i) {
    char16_t name[512];
    DWORD nameLen = 512, type = 0, size = 65536;
    std::vector<uint8_t> data(size);
    if (win::RegEnumValue(key, i, name, &nameLen, nullptr, &type, data.data(), &size) != 0) break;
    data.resize(size);
    out[std::u16string(name, nameLen)] = {type, data};
  }
  win::RegCloseKey(key);
  return out;
}

}  // namespace policytest
