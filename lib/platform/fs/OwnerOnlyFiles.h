#pragma once
// Files that must be root's alone from the moment they exist (quarantined content)
// while a program outside our control writes them.
//
// On Linux the file-creation mask is per process unless a thread leaves the shared
// file-system state (unshare(CLONE_FS)); a thread that opens a scope does so once,
// for good, and then has a mask of its own: files it creates during the scope get
// no bits for group or others, and no other thread's files are affected. The
// thread's current folder stays where it was (the services never change it).
#include <cstdint>
#include <vector>

#include "platform/fs/FileSystem.h"
#include "platform/text/Text.h"

namespace wfs {

class OwnerOnlyFilesScope {
 public:
  OwnerOnlyFilesScope();
  ~OwnerOnlyFilesScope();
  OwnerOnlyFilesScope(const OwnerOnlyFilesScope&) = delete;
  OwnerOnlyFilesScope& operator=(const OwnerOnlyFilesScope&) = delete;
  // False when the thread could not get a mask of its own (nothing was changed).
  bool Active() const { return m_active; }

 private:
  bool m_active = false;
  uint32_t m_previous = 0;
};

// Sets the permission bits of a regular file, never through a link (ERROR_ACCESS_DENIED
// for a link or anything but a regular file); false with the last error set.
bool SetFileModeNoFollow(WStr path, uint32_t mode);

// Root's own files and folders at fixed names in folders other accounts may write to
// (the program folder when it is opened to users, its Temp and Log folders): what
// stands at such a name is taken for ours only when root (or this process's account)
// owns it and no other account may write it. A link at the name is never followed.
//
// Opens such a file for reading; ERROR_ACCESS_DENIED for a link, anything but a
// regular file, or a file another account owns or a group or everyone may write.
bool OpenOwnFile(WStr path, File& file);
// The same, read whole when it claims at most maxBytes (else ERROR_FILE_TOO_LARGE,
// unread); bytes it gains while being read are left out.
bool ReadOwnFile(WStr path, std::vector<uint8_t>& out, uint64_t maxBytes);
// Opens an existing regular file (never through a link at its name) that only `uid`
// may write: it owns it and no group or everyone may write it. ERROR_ACCESS_DENIED
// otherwise. For a record that one account leaves for the services.
bool OpenFileOwnedBy(WStr path, uint32_t uid, File& file);

// A folder the services rely on: made with the mode when missing (its parents too),
// else taken only when it is a real folder root or this process's account owns;
// ERROR_ACCESS_DENIED for one another account made or a link.
bool EnsureOwnFolder(WStr path, uint32_t mode = 0755);

// A lock file beside a shared record ("<record>.lock") that only this account can
// open, so nobody else can hold it: made 0600 and opened without following a link;
// anything else standing at the name (another account's file, a link, a file others
// may open) is removed and the file made anew. Locked with an exclusive flock, and
// taken only while the name still stands for the locked file.
class OwnLockFile {
 public:
  OwnLockFile() = default;
  ~OwnLockFile();
  OwnLockFile(const OwnLockFile&) = delete;
  OwnLockFile& operator=(const OwnLockFile&) = delete;
  // Waits at most about waitMs for the lock; false with the last error set.
  bool Acquire(WStr path, int waitMs);
  bool Held() const { return m_fd >= 0; }
  void Release();

 private:
  int m_fd = -1;
};

}  // namespace wfs
