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

}  // namespace wfs
