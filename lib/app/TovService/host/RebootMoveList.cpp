/*
 * Keeps a list of paths in an archive file as a version string, a count and then the paths.
 * Serialize handles both directions, so its read and write halves must change together. Loading
 * reads the whole file into memory first, and only a file that was read but does not parse is
 * deleted.
 */
#include "host/RebootMoveList.h"

#include "common/SysUtil.h"
#include "platform/fs/FileSystem.h"

bool CRebootMoveList::Load() {
  return LoadFrom(SysUtil::GetQuarantineDir(true) + REBOOT_MOVE_FILE_NAME);
}

bool CRebootMoveList::LoadFrom(const CString& path) {
  std::vector<uint8_t> bytes;
  if (!CArchive::ReadFileBytes(path, bytes)) return false;
  CArchive ar(std::move(bytes));
  if (Serialize(ar)) return true;
  // A list that cannot be parsed is not tried again.
  SysUtil::ForceDeleteFileDurably(path);
  return false;
}

bool CRebootMoveList::ReplaceAt(const CString& path) {
  return m_paths.empty() ? SysUtil::ForceDeleteFileDurably(path) : StoreTo(path);
}

bool CRebootMoveList::StoreTo(const CString& path) {
  CArchive ar;
  return Serialize(ar) && ar.StoreToFile(path);
}

bool CRebootMoveList::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar.WriteString(m_version);
    ar.WriteLong(static_cast<LONG>(m_paths.size()));
    for (const auto& p : m_paths) ar.WriteString(p);
    return ar.Ok();
  }
  CString version;
  LONG count = 0;
  if (!ar.ReadString(version) || !ar.ReadLong(count) || count < 0) {
    // Entries from an earlier load go too, so a failed parse never leaves a partial list.
    m_paths.clear();
    return false;
  }
  m_version = version;
  for (LONG i = 0; i < count; ++i) {
    CString p;
    if (!ar.ReadString(p)) {
      m_paths.clear();
      return false;
    }
    m_paths.push_back(std::move(p));
  }
  return true;
}
