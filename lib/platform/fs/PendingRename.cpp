#include "platform/fs/PendingRename.h"

#include <functional>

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

// The queue's items. Every item ends with a zero unit and a deletion's target is an
// empty item, so the list is read to its end, not to the first empty item.
std::vector<std::u16string> ReadItems(const std::vector<uint8_t>& data) {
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
  if (!cur.empty()) items.push_back(cur);  // a last item without its zero
  return items;
}

std::vector<PendingRename> ToPairs(const std::vector<std::u16string>& items) {
  std::vector<PendingRename> r;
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

// Pairs written out by hand: reg::MultiSzBytes would take an empty target for the end.
std::vector<uint8_t> WritePairs(const std::vector<PendingRename>& pairs) {
  std::vector<uint8_t> bytes;
  auto put = [&](const std::u16string& item) {
    for (char16_t c : item) {
      bytes.push_back(static_cast<uint8_t>(c));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
  };
  for (const auto& p : pairs) {
    put(std::u16string(kNtPrefix) + p.from);
    put(p.to.empty() ? std::u16string() : (p.replaceExisting ? u"!" : u"") + std::u16string(kNtPrefix) + p.to);
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

std::vector<PendingRename> QueueOf(bool exists, DWORD type, const std::vector<uint8_t>& data) {
  return exists && type == win::REG_MULTI_SZ ? ToPairs(ReadItems(data)) : std::vector<PendingRename>{};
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
  PendingRename item{src, to.empty() ? std::u16string() : FullPath(to), replaceExisting && !to.empty()};
  // Read and rewritten in one transaction: two services queuing at once lose nothing.
  rc = reg::UpdateValue(key, kValue, [&](bool exists, DWORD& type, std::vector<uint8_t>& data) {
    auto queue = QueueOf(exists, type, data);
    queue.push_back(item);
    type = win::REG_MULTI_SZ;
    data = WritePairs(queue);
    return reg::ValueUpdate::Write;
  });
  win::RegCloseKey(key);
  if (rc != win::ERROR_SUCCESS) {
    win::SetLastError(static_cast<DWORD>(rc));
    return false;
  }
  return true;
}

std::vector<PendingRename> PendingRenames() {
  HKEY key = nullptr;
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, kKey, 0, win::KEY_QUERY_VALUE, &key) != win::ERROR_SUCCESS) return {};
  DWORD type = 0;
  std::vector<uint8_t> data;
  const LONG rc = reg::QueryValue(key, kValue, type, data);
  win::RegCloseKey(key);
  return QueueOf(rc == win::ERROR_SUCCESS, type, data);
}

namespace {
std::function<void()> g_stepHook;
}  // namespace

void SetPendingRenameStepHookForTests(std::function<void()> hook) { g_stepHook = std::move(hook); }

int RunPendingRenames() {
  // Each entry leaves the queue only once its operation is done and on disk: a start
  // cut short carries out the rest at the next one (a move done again finds its
  // source gone and fails harmlessly). What is queued while it runs waits for the
  // next start.
  const std::vector<PendingRename> list = PendingRenames();
  int done = 0;
  for (const auto& p : list) {
    bool ok;
    if (p.to.empty()) {
      ok = IsDirectory(p.from) ? RemoveDirectory(p.from) : DeleteFile(p.from);
      if (ok) SyncFolderOf(p.from);
    } else {
      ok = MoveFile(p.from, p.to, p.replaceExisting);  // syncs the folders it changed
    }
    done += ok;
    if (g_stepHook) g_stepHook();
    HKEY key = nullptr;
    if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, kKey, 0, win::KEY_QUERY_VALUE | win::KEY_SET_VALUE, &key) !=
        win::ERROR_SUCCESS)
      continue;
    reg::UpdateValue(key, kValue, [&](bool exists, DWORD& type, std::vector<uint8_t>& data) {
      auto queue = QueueOf(exists, type, data);
      // The first entry is this one: entries are only ever added at the end.
      if (queue.empty() || queue.front().from != p.from || queue.front().to != p.to) return reg::ValueUpdate::Keep;
      queue.erase(queue.begin());
      if (queue.empty()) return reg::ValueUpdate::Delete;
      type = win::REG_MULTI_SZ;
      data = WritePairs(queue);
      return reg::ValueUpdate::Write;
    });
    win::RegCloseKey(key);
  }
  return done;
}

}  // namespace wfs
