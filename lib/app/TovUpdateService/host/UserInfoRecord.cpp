/*
 * Reads and writes the small user record through one Serialize method for both directions.
 */
#include "host/UserInfoRecord.h"

#include "common/SysUtil.h"
#include "platform/fs/FileSystem.h"

CString UserInfoRecord::FilePath() { return SysUtil::GetModuleTempDir(true) + u"user_info.dat"; }

// Both branches must keep the same field order, as the strings are read back by position.
bool UserInfoRecord::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar.WriteString(strVersion);
    ar.WriteString(strUserName);
    return true;
  }
  ar.ReadString(strVersion);
  ar.ReadString(strUserName);
  return ar.Ok();
}

bool UserInfoRecord::Load() {
  wfs::File f;
  if (!f.Open(FilePath(), wfs::Access::Read, wfs::Disposition::OpenExisting)) return false;
  const int64_t size = f.Size();
  // Checked before the buffer is allocated from the file's size.
  if (size < 0 || static_cast<uint64_t>(size) > kMaxFileBytes) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size > 0 && !f.ReadExact(bytes.data(), bytes.size())) return false;
  CArchive ar(std::move(bytes));
  // Filled separately, so a failed load leaves this record unchanged.
  UserInfoRecord loaded;
  if (!loaded.Serialize(ar)) return false;
  *this = std::move(loaded);
  return true;
}
