// The .reg reader of the registry import: a file from the program's Temp folder,
// which others may have written. An import that is taken writes only below the key
// it was allowed, and what it wrote exports and imports back to the same file.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/Registry.h"
#include "host/RegisterExport.h"
#include "platform/fs/FileSystem.h"
#include "platform/registry/Registry.h"

namespace {

const char16_t* const kKey = u"SOFTWARE\\Fuzz\\Entry";

// The bytes as a file, without the sync a record file gets: runs are many and short.
void WriteInput(const char16_t* path, const uint8_t* data, size_t size) {
  wfs::File f;
  if (!f.Open(path, wfs::Access::Write, wfs::Disposition::CreateAlways, 0) || !f.Write(data, size)) std::abort();
}

// Names of the subkeys of root\path.
std::vector<std::u16string> SubKeys(HKEY root, const char16_t* path) {
  std::vector<std::u16string> out;
  HKEY key = nullptr;
  if (win::RegOpenKeyEx(root, path, 0, win::KEY_READ, &key) != 0) return out;
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    DWORD len = 256;
    if (win::RegEnumKeyEx(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != 0) break;
    out.emplace_back(name, len);
  }
  win::RegCloseKey(key);
  return out;
}

bool OnlyKey(const std::vector<std::u16string>& keys, const char16_t* name) {
  return keys.size() == 1 && text::EqualsNoCase(keys[0], name);
}

bool SameFile(const char16_t* a, const char16_t* b) {
  std::vector<uint8_t> x, y;
  return wfs::ReadAll(a, x) && wfs::ReadAll(b, y) && x == y;
}

// What HKLM\SOFTWARE holds before any import (the platform may keep its own keys).
std::vector<std::u16string> g_software, g_machine, g_user, g_users;
std::string g_cleanup;
void Cleanup() { std::filesystem::remove_all(g_cleanup); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/tov_fuzz_reg.XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  ::setenv("TOV_MACHINE_ROOT", root.c_str(), 1);
  std::filesystem::create_directories(root + "/C/T");
  g_cleanup = root;
  std::atexit(Cleanup);
  // The import's parent key exists from the start, as on Windows.
  CRegistry::SetDwordValue(win::HKEY_LOCAL_MACHINE, u"SOFTWARE", u"Fuzz", 0);
  g_software = SubKeys(win::HKEY_LOCAL_MACHINE, u"SOFTWARE");
  g_machine = SubKeys(win::HKEY_LOCAL_MACHINE, u"");
  g_user = SubKeys(win::HKEY_CURRENT_USER, u"");
  g_users = SubKeys(win::HKEY_USERS, u"");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CRegistry::DeleteKeyTree(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fuzz", true);
  WriteInput(u"C:\\T\\in.reg", data, size);
  if (!CRegisterExport::ImportRegistry(u"C:\\T\\in.reg", win::HKEY_LOCAL_MACHINE, kKey)) {
    // A refused file writes nothing at all.
    if (SubKeys(win::HKEY_LOCAL_MACHINE, u"SOFTWARE") != g_software) std::abort();
    return 0;
  }
  // Nothing beside the allowed key, under any root (names compare without case).
  std::vector<std::u16string> software = SubKeys(win::HKEY_LOCAL_MACHINE, u"SOFTWARE");
  const auto fuzz = std::find_if(software.begin(), software.end(),
                                 [](const std::u16string& k) { return text::EqualsNoCase(k, u"Fuzz"); });
  if (fuzz == software.end()) std::abort();
  software.erase(fuzz);
  if (software != g_software ||
      !OnlyKey(SubKeys(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fuzz"), u"Entry") ||
      SubKeys(win::HKEY_LOCAL_MACHINE, u"") != g_machine || SubKeys(win::HKEY_CURRENT_USER, u"") != g_user ||
      SubKeys(win::HKEY_USERS, u"") != g_users)
    std::abort();
  // Export, import into a clean registry, export again: the same file.
  if (!CRegisterExport::ExportRegistry(u"HKEY_LOCAL_MACHINE", kKey, u"C:\\T\\a.reg")) std::abort();
  CRegistry::DeleteKeyTree(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fuzz", true);
  if (!CRegisterExport::ImportRegistry(u"C:\\T\\a.reg", win::HKEY_LOCAL_MACHINE, kKey)) std::abort();
  if (!CRegisterExport::ExportRegistry(u"HKEY_LOCAL_MACHINE", kKey, u"C:\\T\\b.reg")) std::abort();
  if (!SameFile(u"C:\\T\\a.reg", u"C:\\T\\b.reg")) std::abort();
  return 0;
}
