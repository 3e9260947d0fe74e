#pragma once
// The lock of a signature slot (<module>\BD\Sig0 or Sig1). The fileset update holds
// it while it fills the inactive slot; the protection service deletes a slot only
// when it can take the lock, so a folder being written is never deleted under the
// writer. The lock is the lock file beside the folder, "<slot>.lock", held
// exclusively; it works between the two services' processes and ends with its holder.
#include "platform/fs/FileSystem.h"
#include "platform/text/Text.h"

class SigDirLock {
 public:
  SigDirLock() = default;
  SigDirLock(const SigDirLock&) = delete;
  SigDirLock& operator=(const SigDirLock&) = delete;
  ~SigDirLock() { Release(); }

  // Takes the lock of the slot folder (with or without its trailing backslash)
  // without waiting; false when another holder has it or the file cannot be made.
  bool TryAcquire(WStr slotDir);
  void Release() { m_file.Close(); }
  bool Held() const { return m_file.IsOpen(); }

  // "<slot>.lock" for a slot folder.
  static CString LockPathOf(WStr slotDir);

 private:
  wfs::File m_file;
};
