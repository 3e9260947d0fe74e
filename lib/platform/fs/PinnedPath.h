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
// taken, ERROR_SHARING_VIOLATION for a file another process holds exclusively,
// ERROR_FILE_INVALID for a file whose size is no longer the one that was scanned.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
  // The same below a held folder that others may write to, by host names joined by
  // '/' ("." and ".." refused, at most kMaxHeldDepth names): every name is opened
  // through the folder found before it and no link is followed, whoever made it;
  // missing folders on the way are made (0755) when asked.
  bool OpenParentBelow(const PinnedPath& folder, const std::string& relative, bool createMissing);
  bool OpenFileBelow(const PinnedPath& folder, const std::string& relative);
  bool OpenFolderBelow(const PinnedPath& folder, const std::string& relative, bool createMissing,
                       uint32_t mode = 0755);

  int FolderFd() const { return m_dir; }       // the folder holding the last name
  const std::string& Name() const { return m_name; }  // the last name, as on the host
  int Fd() const { return m_fd; }              // the file or folder itself; -1 after OpenParent
  FileId Id() const { return FileIdOf(m_fd); }
  uint32_t OwnerUid() const { return m_uid; }
  uint32_t OwnerGid() const { return m_gid; }
  uint32_t Mode() const { return m_mode; }  // permission bits of the held file or folder
  // The held file's size now; -1 when nothing is held.
  int64_t Size() const;
  // Whether another account may write the held file's content: it owns the file, or
  // the permission bits let a group or everyone write.
  bool ContentChangeableByOthers() const;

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
  // Takes the walk's last entry `e`, found in the held folder `dir`, as what was asked
  // for; either descriptor is closed when it is not kept.
  bool HoldLast(int dir, int e, const struct ::stat& es, const std::string& name, Want want, bool changeable);
  bool WalkBelow(const PinnedPath& folder, const std::string& relative, Want want, bool createMissing,
                 uint32_t mode);
  void Reset();

  int m_dir = -1;
  int m_fd = -1;
  std::string m_name;
  bool m_changeable = false;
  uint32_t m_uid = 0, m_gid = 0, m_mode = 0;
};

// Gives the held file a second name in the held folder (a hard link), when the file
// still has the size that was scanned. A file whose content another account can
// write, one on another volume and one with no room for another link are copied
// through the descriptor instead: exactly `scannedSize` bytes into a new file of the
// folder (0600), its holes kept (a sparse file costs the copy no more room than it
// costs itself), and only while no other process holds the file exclusively (a file
// in use cannot be copied whole). A file that grew or shrank meanwhile is another
// file than the one scanned and is refused, so nothing more than was scanned is taken.
bool LinkOrCopyInto(const PinnedPath& file, const PinnedPath& folder, const std::string& name,
                    uint64_t scannedSize);

// Copies at most `maxBytes` of the held file, from its start, into a new file at the
// last name of `to` (its folder held by OpenParent), made readable by this process's
// account only (0600) and never through what stands at that name (ERROR_FILE_EXISTS).
// ERROR_FILE_TOO_LARGE, and nothing left behind, when the file holds more than that.
bool CopyHeldInto(const PinnedPath& file, const PinnedPath& to, uint64_t maxBytes);

// Reads the held file from its start and hands each piece to `piece` (false stops):
// ERROR_FILE_TOO_LARGE when it holds more than maxBytes, counted while reading,
// whatever size the file claims, so nothing past the bound is ever read.
bool ReadHeld(const PinnedPath& file, uint64_t maxBytes, const std::function<bool(const uint8_t*, size_t)>& piece);
bool ReadHeld(const PinnedPath& file, uint64_t maxBytes, std::vector<uint8_t>& out);

// Moves the file `name` of the held folder `from` to the last name of `to` (its folder
// held), as a new file there: it is given the owner and permission bits first, then
// renamed without replacing anything; across volumes it is copied whole, synced, and
// only then named at the target (a process cut short leaves nothing there, never part
// of the file), and the source is left (sourceLeft) for the caller to remove once it
// has noted that the whole copy stands at the target. Whatever stands at the target,
// a link included, is never written through or replaced (ERROR_FILE_EXISTS).
bool PlaceIntoAsNew(const PinnedPath& from, const std::string& name, const PinnedPath& to, uint32_t uid,
                    uint32_t gid, uint32_t mode, bool& sourceLeft);

// Removes the file `name` from the held folder.
bool RemoveFrom(const PinnedPath& folder, const std::string& name);

// Folders open to other accounts, handled below a held folder through descriptors
// only: each entry is looked at through the folder it was found in, a link is never
// followed (a link to a folder is an entry like a file), and a walk goes at most
// kMaxHeldDepth folders down.
constexpr int kMaxHeldDepth = 32;

// Removes everything below the held folder but the entry `keep` directly in it:
// files and links by their names, folders emptied first. True when nothing else is left.
bool RemoveBelow(const PinnedPath& folder, const std::string& keep);

// Removes what stands at the last name of `at` (its folder held by OpenParentBelow):
// a file or a link by its name, a folder emptied first as RemoveBelow does. True when
// nothing is left at the name.
bool RemoveTreeAt(const PinnedPath& at);

// A regular file met below a held folder.
struct HeldFileData {
  std::string relative;        // host names from the held folder down, joined by '/'
  std::u16string name;         // its own name, in Windows form
  std::vector<uint8_t> bytes;  // its content, read through its own open
  uint64_t size = 0;
  FileTime lastWrite = 0;
  bool readOnly = false;
};
// Reads every regular file below the held folder. A file larger than maxFileBytes is
// not read and is listed in *tooLarge (with its size) instead; false with
// ERROR_FILE_TOO_LARGE once the files read would hold more than maxTotalBytes together.
// At most maxEntries entries (files, folders and anything else) are looked at in all;
// the rest of the folders listed are left out and counted in *leftOut.
bool ReadFilesBelow(const PinnedPath& folder, uint64_t maxFileBytes, uint64_t maxTotalBytes,
                    std::vector<HeldFileData>& files, std::vector<HeldFileData>* tooLarge,
                    size_t maxEntries = SIZE_MAX, uint64_t* leftOut = nullptr);

// Copies into the held folder `to`, under `name`, at most maxBytes of the open file
// `inFd` from its start, as a new file made through the folder's descriptor (the
// owner's permission bits of `inFd`'s file, nothing for others; its last-write time):
// what stands at the name (a file, a link, a folder with its content) is removed
// first and never written through. A set `stop` ends the copy; a copy cut short is
// removed.
bool CopyOpenInto(int inFd, const PinnedPath& to, const std::string& name, uint64_t maxBytes,
                  const std::atomic<bool>* stop = nullptr);
// Copies the regular files directly in the held folder `from` (and, when recursive,
// its folders, at most kMaxHeldDepth down) into the held folder `to` as CopyOpenInto
// does. Names beginning with "." are left out; a link on either side is never
// followed, and a folder at a name in `to` is taken only when root or this process's
// account made it (anything else there is removed and the folder made anew, 0700).
// False when something could not be listed, made or copied (the rest is copied).
bool CopyFilesInto(const PinnedPath& from, const PinnedPath& to, bool recursive);

// Writes bytes as a new file at the last name of `to` (its folder held by OpenParent):
// made under a fresh name nobody can guess in that folder, as a new file with the
// given permission bits, synced, then renamed over the name (the folder synced), so
// nothing standing at either name is ever written through.
bool WriteNewInto(const PinnedPath& to, const void* data, size_t size, uint32_t mode);

}  // namespace wfs
