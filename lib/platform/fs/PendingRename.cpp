#include "platform/fs/PendingRename.h"

#include "platform/fs/FileSystem.h"
#include "platform/registry/Registry.h"

namespace wfs {
namespace {

constexpr const char16_t* kKey = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const char16_t* kValue = u"PendingFileRenameOperations";
constexpr std::u16string_view kNtPrefix = u"\\??\\";

std::u16string StripNt(std::u16string s) {
  if (s.compare(0, kNtPrefix.size(), kNtPrefix) == 0) s.erase(0, kNtPrefix.size());
  return s;
}

}  // namespace

bool MoveFileDelayUntilReboot(WStr from, WStr to, bool replaceExisting) {
  const std::u16string src = FullPath(from);
  if (src.empty() || !Exists(src)) {
    win::SetLastError(win::ERROR_FILE_NOT_FOUND);
    return false;
  }
  HKEY key = nullptr;
  LONG rc = win::RegCreateKeyEx(win::HKEY_LOCAL_MACHINE, kKey, 0, nullptr, win::REG_OPTION_NON_VOLATILE,
                                win::KEY_QUERY_VALUE | win::KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != win::ERROR_SUCCESS) {
    win::SetLastError(static_cast<DWORD>(rc));
    return false;
  }
  DWORD type = 0;
  std::vector<uint8_t> data;
  std::vector<std::u16string> items;
  if (reg::QueryValue(key, kValue, type, data) == win::ERROR_SUCCESS && type == win::REG_MULTI_SZ)
    items = reg::MultiSzFromBytes(data);
  items.push_back(std::u16string(kNtPrefix) + src);
  if (to.empty()) items.emplace_back();
  else items.push_back((replaceExisting ? u"!" : u"") + std::u16string(kNtPrefix) + FullPath(to));
  // MultiSzFromBytes stops at an empty item, so the pairs are written out by hand.
  std::vector<uint8_t> bytes;
  for (const auto& it : items) {
    for (char16_t c : it) {
      bytes.push_back(static_cast<uint8_t>(c));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
  }
  bytes.push_back(0);
  bytes.push_back(0);
  rc = reg::SetValue(key, kValue, win::REG_MULTI_SZ, bytes);
  win::RegCloseKey(key);
  if (rc != win::ERROR_SUCCESS) {
    win::SetLastError(static_cast<DWORD>(rc));
    return false;
  }
  return true;
}

std::vector<PendingRename> PendingRenames() {
  std::vector<PendingRename> r;
  HKEY key = nullptr;
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, kKey, 0, win::KEY_QUERY_VALUE, &key) != win::ERROR_SUCCESS) return r;
  DWORD type = 0;
  std::vector<uint8_t> data;
  const LONG rc = reg::QueryValue(key, kValue, type, data);
  win::RegCloseKey(key);
  if (rc != win::ERROR_SUCCESS || type != win::REG_MULTI_SZ) return r;
  // Items are zero-terminated; an empty item is a deletion target, not the end.
  std::vector<std::u16string> items;
  std::u16string cur;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) {
      items.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i].empty()) break;  // the closing empty item
    PendingRename p;
    p.from = StripNt(items[i]);
    std::u16string to = items[i + 1];
    if (!to.empty() && to[0] == u'!') {
      p.replaceExisting = true;
      to.erase(0, 1);
    }
    p.to = StripNt(to);
    r.push_back(std::move(p));
  }
  return r;
}

int RunPendingRenames() {
  const auto list = PendingRenames();
  int done = 0;
  for (const auto& p : list) {
    bool ok;
    if (p.to.empty()) ok = IsDirectory(p.from) ? RemoveDirectory(p.from) : DeleteFile(p.from);
    else ok = MoveFile(p.from, p.to, p.replaceExisting);
    done += ok;
  }
  HKEY key = nullptr;
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, kKey, 0, win::KEY_SET_VALUE, &key) == win::ERROR_SUCCESS) {
    win::RegDeleteValue(key, kValue);
    win::RegCloseKey(key);
  }
  return done;
}

}  // namespace wfs
