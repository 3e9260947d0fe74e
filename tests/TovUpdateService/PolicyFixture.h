#pragma once
// The update service's policy code run inside the test: the program stands at
// C:\Prog\TovUpdateService.exe of a fresh machine root, its log is open there, and
// the drives are C: and Z: (Z: mapped to a small folder of the root, not the host's "/").
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "SettingsValues.h"
#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "platform/module/Module.h"
#include "platform/registry/Registry.h"
#include "platform/text/Text.h"
#include "support/MachineRoot.h"

namespace policytest {

using KeyValues = std::vector<std::pair<std::u16string, std::u16string>>;

class PolicyFixture : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    std::filesystem::create_directories(HostC("Prog/ApLog"));
    std::filesystem::create_directories(root_ + "/Z");
    ASSERT_TRUE(machine::SetSetting("mount.Z:\\", root_ + "/Z"));
    mod::SetModuleFileNameOverride(u"C:\\Prog\\TovUpdateService.exe");
    LogFileSettings s;
    s.path = u"C:\\Prog\\ApLog\\TovUpdateService.dat";
    s.invert = false;
    s.flags = 0;
    ASSERT_TRUE(CLogFile::GetInstance()->Open(s));
    CRegSettings::CreateInstance();
  }
  void TearDown() override {
    CLogFile::GetInstance()->Close();
    mod::SetModuleFileNameOverride(u"");
    reg::ResetForTests();
    MachineRootTest::TearDown();
  }

  static std::u16string Prog(const std::u16string& name) { return u"C:\\Prog\\" + name; }

  std::vector<std::string> LogLines() {
    std::ifstream in(HostC("Prog/ApLog/TovUpdateService.dat"), std::ios::binary);
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(in, l)) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l.rfind(" : ", 0) == 0 ? l.substr(3) : l);
    }
    return lines;
  }
  std::string LogText() {
    std::string all;
    for (const auto& l : LogLines()) all += l + "\n";
    return all;
  }

  // The names of the settings key's values in creation order.
  static std::vector<std::string> SettingsValueOrder() {
    std::vector<std::string> out;
    HKEY key = nullptr;
    if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, CRegSettings::kKeyPath, 0, win::KEY_READ, &key) != 0) return out;
    for (DWORD i = 0;; ++i) {
      char16_t name[512];
      DWORD nameLen = 512;
      if (win::RegEnumValue(key, i, name, &nameLen, nullptr, nullptr, nullptr, nullptr) != 0) break;
      out.push_back(text::ToUtf8(std::u16string(name, nameLen)));
    }
    win::RegCloseKey(key);
    return out;
  }
  static bool HasValue(const std::u16string& name) {
    DWORD type = 0;
    HKEY key = nullptr;
    if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, CRegSettings::kKeyPath, 0, win::KEY_READ, &key) != 0) return false;
    const bool found = win::RegQueryValueEx(key, name.c_str(), nullptr, &type, nullptr, nullptr) == 0;
    win::RegCloseKey(key);
    return found;
  }

  static std::vector<uint8_t> FileBytes(const std::u16string& winPath) {
    std::vector<uint8_t> out;
    if (!wfs::ReadAll(winPath, out)) out = {'<', 'n', 'o', 'n', 'e', '>'};
    return out;
  }
};

// A zlib stream of the bytes; level 0 stores them, so its size is the input's plus 11.
inline std::vector<uint8_t> Deflate(const std::string& bytes, int level = Z_BEST_COMPRESSION) {
  uLongf size = compressBound(bytes.size());
  std::vector<uint8_t> out(size);
  if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(), level) != Z_OK)
    return {};
  out.resize(size);
  return out;
}

// A JSON object text of the pairs, in the given order (repeats kept).
inline std::string PolicyJson(const KeyValues& pairs) {
  std::string t = "{";
  for (size_t i = 0; i < pairs.size(); ++i) {
    t += (i ? "," : "");
    t += "\"" + text::ToUtf8(pairs[i].first) + "\":\"";
    for (char c : text::ToUtf8(pairs[i].second)) {
      if (c == '"' || c == '\\') t += '\\';
      t += c;
    }
    t += "\"";
  }
  return t + "}";
}

// The same with repeated keys gathered into one array each, in order of first
// appearance: how the server sends lists.
inline std::string PolicyJsonWithArrays(const KeyValues& pairs) {
  std::vector<std::pair<std::u16string, std::vector<std::u16string>>> grouped;
  for (const auto& [k, v] : pairs) {
    auto it = grouped.begin();
    while (it != grouped.end() && it->first != k) ++it;
    if (it == grouped.end()) grouped.push_back({k, {v}});
    else it->second.push_back(v);
  }
  auto quoted = [](const std::u16string& v) {
    std::string t = "\"";
    for (char c : text::ToUtf8(v)) {
      if (c == '"' || c == '\\') t += '\\';
      t += c;
    }
    return t + "\"";
  };
  std::string t = "{";
  for (size_t i = 0; i < grouped.size(); ++i) {
    t += (i ? ", " : "") + quoted(grouped[i].first) + ": ";
    if (grouped[i].second.size() == 1) {
      t += quoted(grouped[i].second[0]);
      continue;
    }
    t += "[";
    for (size_t j = 0; j < grouped[i].second.size(); ++j) t += (j ? ", " : "") + quoted(grouped[i].second[j]);
    t += "]";
  }
  return t + "}\r\n";
}

}  // namespace policytest
