#pragma once
// Opening a path that another account named, as a service that holds more rights
// than its caller must: on Windows, CreateFile with FILE_FLAG_OPEN_REPARSE_POINT at
// each step, a reparse point followed only when it is trusted, and the opened file
// compared by GetFileInformationByHandle (volume serial number and file index) with
// the file that was scanned. On Linux the host path is walked one component at a
// time from "/" with openat and O_NOFOLLOW; a symbolic link is followed only when no
// other account can have made or changed it (owned by root or this process's
// account, in a folder where no other account may replace it), and what was found
// is then held by its descriptor, so later renames by others change nothing.
// Errors: ERROR_ACCESS_DENIED for a refused link, ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND for a missing name, ERROR_FILE_EXISTS where a new name is
// taken, ERROR_SHARING_VIOLATION for a file another process holds exclusively.
#include <string>

#include "platform/fs/FileSystem.h"

namespace wfs {

class PinnedPath {
 public:
  PinnedPath() = default;
  ~PinnedPath();
  PinnedPath(PinnedPath&& o) noexcept;
  PinnedPath& operator=(PinnedPath&& o) noexcept;
  PinnedPath(const PinnedPath&) = delete;
  PinnedPath& operator=(const PinnedPath&) = delete;

  // Holds the folder of the path's last component; folders missing on the way are
  // made (0755, this process's account) when asked. The last name may be missing.
  bool OpenParent(WStr path, bool createMissing);
  // Holds the existing regular file the path names, open for reading.
  bool OpenFile(WStr path);
  // Holds the folder the path names; when missing it is made with the given mode.
  bool OpenFolder(WStr path, bool createMissing, uint32_t mode = 0755);

  int FolderFd() const { return m_dir; }       // the folder holding the last name
  const std::string& Name() const { return m_name; }  // the last name, as on the host
  int Fd() const { return m_fd; }              // the file or folder itself; -1 after OpenParent
  FileId Id() const { return FileIdOf(m_fd); }
  uint32_t OwnerUid() const { return m_uid; }
  uint32_t OwnerGid() const { return m_gid; }
  uint32_t Mode() const { return m_mode; }  // permission bits of the held file or folder

  // Whether another account could change which file or folder the path names: some
  // folder on the way lets it replace the next name. Links never make it so: a link
  // that could be changed is not followed at all.
  bool ChangeableByOthers() const { return m_changeable; }
  // Nothing stands at the last name, not even a link.
  bool NameFree() const;
  // Removes the last name when it still names the held file; true when it does no more.
  bool RemoveNameIfSame() const;

 private:
  enum class Want { Parent, File, Folder };
  bool Walk(WStr path, Want want, bool createMissing, uint32_t mode);
  void Reset();

  int m_dir = -1;
  int m_fd = -1;
  std::string m_name;
  bool m_changeable = false;
  uint32_t m_uid = 0, m_gid = 0, m_mode = 0;
};

// Gives the held file a second name in the held folder (a hard link). Across volumes
// the file is copied through its descriptor instead, but only while no other
// process holds it exclusively (a file in use cannot be copied whole).
bool LinkOrCopyInto(const PinnedPath& file, const PinnedPath& folder, const std::string& name);

// Moves the file `name` of the held folder `from` to the last name of `to` (its folder
// held), as a new file there: it is given the owner and permission bits first, then
// renamed without replacing anything; across volumes it is copied whole, synced, and
// only then named at the target (a process cut short leaves nothing there, never part
// of the file), and the source is removed. Whatever stands at the target, a link
// included, is never written through or replaced (ERROR_FILE_EXISTS).
bool MoveIntoAsNew(const PinnedPath& from, const std::string& name, const PinnedPath& to, uint32_t uid,
                   uint32_t gid, uint32_t mode);
// The same, except that across volumes the source is left (sourceLeft) for the
// caller to remove once it has noted that the whole copy stands at the target.
bool PlaceIntoAsNew(const PinnedPath& from, const std::string& name, const PinnedPath& to, uint32_t uid,
                    uint32_t gid, uint32_t mode, bool& sourceLeft);

// Removes the file `name` from the held folder.
bool RemoveFrom(const PinnedPath& folder, const std::string& name);

}  // namespace wfs
