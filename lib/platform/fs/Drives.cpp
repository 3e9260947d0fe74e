/*
 * Answers drive queries from the mount table and the host: a letter counts as a drive when its
 * mount's host folder exists.
 */
#include "platform/fs/Drives.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "platform/fs/FileSystem.h"

namespace wfs {
namespace {

int DriveIndex(WStr prefix) {
  // Accepts just the three-unit form "X:\", so mounts on deeper folders are passed over.
  if (prefix.size() != 3 || prefix[1] != u':' || prefix[2] != u'\\') return -1;
  const char16_t c = text::ToUpper(prefix[0]);
  return c >= u'A' && c <= u'Z' ? c - u'A' : -1;
}

}  // namespace

DWORD GetLogicalDrives(int last) {
  DWORD mask = 0;
  for (const Mount& m : *Mounts()) {
    const int i = DriveIndex(m.prefix);
    if (i < 0 || i > last) continue;
    struct stat st {};
    if (::stat(m.host.empty() ? "/" : m.host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) mask |= 1u << i;
  }
  return mask;
}

UINT GetDriveType(WStr rootPath) {
  const int i = DriveIndex(rootPath);
  // The index is tested first, as shifting by -1 is undefined. "D:\" gives 3, so drives up to D:
  // are looked at and bit 3 decides.
  if (i < 0 || !(GetLogicalDrives(i) & (1u << i))) return DRIVE_NO_ROOT_DIR;
  return DRIVE_FIXED;
}

bool GetDiskFreeSpaceEx(WStr path, uint64_t* freeToCaller) {
  struct statvfs v {};
  if (::statvfs(ToHost(path).c_str(), &v) != 0) return false;
  *freeToCaller = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
  return true;
}

}  // namespace wfs
