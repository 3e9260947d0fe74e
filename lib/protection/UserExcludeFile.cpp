/*
 * Changes the exclusion list as one locked load, edit and write. Update reads the whole list under
 * the lock, passes it to the caller's edit and writes it back only when that returns true;
 * AddMalwareNames is one such edit. Remove takes the same lock, so a deletion cannot fall between
 * another caller's load and write.
 */
#include "protection/UserExcludeFile.h"

#include <mutex>

#include "common/SysUtil.h"
#include "common/SysUtilFile.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/OwnerOnlyFiles.h"

namespace UserExclude {
namespace {

std::mutex g_listMutex;
constexpr int kLockWaitMs = 5000;

class ListLock {
 public:
  explicit ListLock(const CString& path) : m_guard(g_listMutex) {
    // Root's alone: a lock file another account could open, it could hold for good.
    m_file.Acquire(path + u".lock", kLockWaitMs);
  }
  bool Held() const { return m_file.Held(); }

 private:
  // Declared before m_file, so the mutex is taken first and released last: one thread of this
  // process at a time waits for the lock file.
  std::unique_lock<std::mutex> m_guard;
  wfs::OwnLockFile m_file;
};

// Loads the whole list; a missing or empty file is an empty list.
bool LoadWhole(const CString& path, ExclusionListFile& list) {
  list.Entries().clear();
  const DWORD attrs = wfs::GetAttributes(path);
  // Only "not found" counts as an empty list; with any other error Update stops before it could
  // overwrite entries it never saw.
  if (attrs == win::INVALID_FILE_ATTRIBUTES) return win::GetLastError() == win::ERROR_FILE_NOT_FOUND ||
                                                    win::GetLastError() == win::ERROR_PATH_NOT_FOUND;
  if (attrs & win::FILE_ATTRIBUTE_DIRECTORY) return false;
  std::vector<uint8_t> bytes;
  if (!SysUtil::ReadOwnFile(path, bytes, ExclusionListFile::kMaxFileBytes)) {
    // Not root's: no user's list but another account's plant, which the write replaces.
    return win::GetLastError() == win::ERROR_ACCESS_DENIED;
  }
  if (bytes.empty()) return true;
  CArchive ar(std::move(bytes));
  return list.Serialize(ar);
}

}  // namespace

CString DefaultPath() { return SysUtil::GetTovUExcludePath(); }

bool Update(const CString& path, const std::function<bool(ExclusionListFile&)>& edit) {
  ListLock lock(path);
  if (!lock.Held()) return false;
  ExclusionListFile list;
  if (!LoadWhole(path, list)) return false;
  // No change is a success without a write, so a missing list is not created.
  if (!edit(list)) return true;
  return list.Write(path);
}

bool AddMalwareNames(const CString& path, const std::vector<CString>& names) {
  return Update(path, [&](ExclusionListFile& list) {
    bool added = false;
    for (const CString& name : names) {
      bool present = false;
      for (const ExclusionEntry& e : list.Entries())
        if (e.type == EXCLUDE_MALWARE && e.value == name) present = true;
      // Names added earlier in this loop are found too: "A", "A", "" adds one entry.
      if (present || name.empty()) continue;
      ExclusionEntry e;
      e.type = EXCLUDE_MALWARE;
      e.SetValue(name);
      list.AddEntry(e);
      added = true;
    }
    return added;
  });
}

bool Remove(const CString& path) {
  ListLock lock(path);
  if (!lock.Held()) return false;
  if (!wfs::Exists(path)) return true;
  return wfs::DeleteFile(path);
}

}  // namespace UserExclude
