/*
 * Derives the lock file's path from the slot folder and takes the lock by opening that file, after
 * letting go of a lock already held.
 */
#include "common/SigDirLock.h"

CString SigDirLock::LockPathOf(WStr slotDir) {
  CString dir(slotDir);
  while (!dir.empty() && (dir.back() == u'\\' || dir.back() == u'/')) dir.pop_back();
  return dir.empty() ? CString() : dir + u".lock";
}

bool SigDirLock::TryAcquire(WStr slotDir) {
  Release();
  const CString path = LockPathOf(slotDir);
  if (path.empty()) return false;
  return m_file.Open(path, wfs::Access::ReadWrite, wfs::Disposition::OpenAlways, 0);
}
