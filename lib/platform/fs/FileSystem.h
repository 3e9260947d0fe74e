#pragma once
// The Windows file system over the Linux one. Every path the services handle is
// Windows text; only this layer maps it to a host path through the mount table
// (longest prefix wins, both directions). Lookup is case-insensitive per component;
// listings hold regular files, folders and links (as reparse points) only; a link
// is never followed by walks or deletes. Failures set win::GetLastError().
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs/HostName.h"
#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace wfs {

struct Mount {
  std::u16string prefix;  // "C:\" or "C:\Program Files\Shared\" (ends with '\')
  std::string host;       // host folder, no trailing '/'
};

// Defaults: C:\ -> <root>/C, then "mount.<prefix>=<host>" settings, then Z:\ -> /;
// longest prefix first. The table of the settings as they stand, shared, not copied.
using MountTable = std::shared_ptr<const std::vector<Mount>>;
MountTable Mounts();

// Collapses '/', '.', '..', duplicate separators and the "\\?\" prefix. "" when the
// text is not an absolute drive or UNC path.
std::u16string Normalize(WStr winPath);
// Host path for a Windows path (existing components matched case-insensitively);
// "" when no mount covers it.
std::string ToHost(WStr winPath);
// Windows path of a host path; "" when no mount covers it. Names map as HostName.h
// says, so every host path has one Windows form and ToHost gives the same path back.
std::u16string FromHost(const std::string& hostPath);

// GetFullPathName: an absolute, normalised path; relative names against the
// process's current folder (C:\ unless set).
std::u16string FullPath(WStr name);
std::u16string CurrentDirectory();
bool SetCurrentDirectory(WStr path);

// 100-ns intervals since 1601-01-01 UTC, as FILETIME.
using FileTime = uint64_t;
FileTime FileTimeFromUnix(int64_t seconds, int64_t nanoseconds = 0);
int64_t UnixFromFileTime(FileTime ft);

struct FindData {
  std::u16string name;  // file name only
  DWORD attributes = 0;
  uint64_t size = 0;
  FileTime creationTime = 0, lastAccessTime = 0, lastWriteTime = 0;
};

// INVALID_FILE_ATTRIBUTES when missing. A regular file reports
// FILE_ATTRIBUTE_ENCRYPTED when the file system encrypts it (statx) or when a test
// marked it with SetEncryptedForTests (the extended attribute "user.tov.encrypted").
DWORD GetAttributes(WStr path);
bool SetEncryptedForTests(WStr path, bool encrypted);
// Read-only (a file's write bits) and hidden (the extended attribute
// "user.tov.hidden", also on folders) are kept; the other bits are ignored.
bool SetAttributes(WStr path, DWORD attributes);
bool Stat(WStr path, FindData& out);               // a link reports itself, never its target
// Stat without the hidden attribute, which costs a look of its own.
bool StatPlain(WStr path, FindData& out);

// Which file a name stood for when it was looked at (GetFileInformationByHandle's
// volume serial number and file index): the device and inode, and its size then.
// Two ids name the same file when device and inode agree, whatever its size.
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  uint64_t size = 0;
  bool Valid() const { return volume != 0 || index != 0; }
  bool operator==(const FileId& o) const { return volume == o.volume && index == o.index; }
};
// The id of an open file; an invalid one when it cannot be had.
FileId FileIdOf(int fd);
bool Exists(WStr path);
bool IsDirectory(WStr path);  // true for a real folder, false for a link to one

// FindFirstFile-like: "C:\dir\*.log" or a folder path (all entries). Never lists
// "." and "..", FIFOs, sockets or devices. Sorted by name (case-insensitive).
std::vector<FindData> List(WStr pattern);

// A folder's entries for a walk, with the host folder they were read from, so that an
// entry opens without its path being mapped again (File::OpenListed). The entries are
// List's (files, folders and links, in name order) with their kind only:
// FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_REPARSE_POINT for a link,
// FILE_ATTRIBUTE_ARCHIVE for a file; no size, times or other attributes, which would
// cost a look at each entry. False with the last error set when `folder` is not a real
// folder (a link to one is not followed).
struct FolderListing {
  std::u16string folder;  // normalised, without a trailing backslash
  std::string host;
  std::vector<FindData> entries;
};
bool ListFolder(WStr folder, FolderListing& out);

bool CreateDirectory(WStr path);       // parent must exist; ERROR_ALREADY_EXISTS
bool CreateDirectoryTree(WStr path);   // creates parents; true when it exists as a folder
bool DeleteFile(WStr path);            // files and links; never a folder
bool RemoveDirectory(WStr path);       // empty folders, or a link to a folder (the link itself)
bool MoveFile(WStr from, WStr to, bool replaceExisting);
// Keeps the source's permission bits, so a copied program can still be run.
bool CopyFile(WStr from, WStr to, bool failIfExists);
class File;
// What CopyFile keeps of its source: the times and the permission bits.
void CopyTimesAndMode(const File& from, const File& to);

bool ReadAll(WStr path, std::vector<uint8_t>& out);
// Writes to a temporary name beside the file, syncs, then renames over it and syncs
// the folder, so neither a crash nor a power cut leaves half a file or loses the rename.
bool WriteAtomic(WStr path, const void* data, size_t size);
inline bool WriteAtomic(WStr path, const std::vector<uint8_t>& d) { return WriteAtomic(path, d.data(), d.size()); }
bool SetFileTimes(WStr path, FileTime lastWrite);
// Makes the names in the folder that holds path durable (a rename into it, a new or
// removed name): the folder itself is synced, as the file's data is by File::Sync.
bool SyncFolderOf(WStr path);
// A file just written is done: its data synced, then the folder that names it, so
// the caller may let the old copy or record go.
bool SyncFileAndFolder(WStr path);

// Tests make a file look "in use by another process" (ERROR_SHARING_VIOLATION).
void InjectInUse(WStr path, bool inUse);
// Whether a test marked the path as in use.
bool IsInjectedInUse(WStr path);

enum class Access { Read = 1, Write = 2, ReadWrite = 3 };
enum class Disposition {
  OpenExisting,   // fails when missing
  CreateNew,      // fails when present
  CreateAlways,   // truncates
  OpenAlways,     // creates when missing
  TruncateExisting,
};
// Share modes as on Windows; an open that shares nothing takes the file exclusively.
constexpr DWORD SHARE_READ = 1, SHARE_WRITE = 2, SHARE_DELETE = 4, SHARE_ALL = 7;

// An open file: CFile/HANDLE. Closed by its destructor.
class File {
 public:
  File() = default;
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool Open(WStr path, Access access, Disposition disp, DWORD share = SHARE_ALL);
  // Opens an existing regular file for reading with the file access of another
  // account (a pipe client's, as an impersonating open would): the open runs with
  // this thread's file-system identity set to uid, gid and the account's groups,
  // so only a file that account may read is opened. Once open, the file is read
  // with this process's rights. The process's own account opens as Open does;
  // another one needs the right to switch identity (else ERROR_ACCESS_DENIED).
  bool OpenReadAs(WStr path, uint32_t uid, uint32_t gid);
  // Opens an existing regular file for reading unless the path's last component is a
  // link (ERROR_ACCESS_DENIED then): for files in folders others can write to.
  bool OpenReadNoLink(WStr path);
  // Opens an entry of a listing for reading, as Open with SHARE_ALL does, through the
  // host folder it was listed in. The entry is taken as it is now: one replaced by a
  // link since the listing is not followed (ERROR_CANT_RESOLVE_FILENAME), one removed
  // is missing (ERROR_FILE_NOT_FOUND), even when a folder of the path was meanwhile
  // recreated under another case: map the path again to find that one.
  bool OpenListed(const FolderListing& listing, WStr name);
  bool IsOpen() const { return m_fd >= 0; }
  void Close();
  // Reads up to size bytes; false on an error. *got is 0 at the end of the file.
  bool Read(void* buf, size_t size, size_t* got);
  // Reads exactly size bytes; false on an error or a short read.
  bool ReadExact(void* buf, size_t size);
  bool Write(const void* buf, size_t size);
  bool Seek(int64_t offset, int whence /* SEEK_SET, SEEK_CUR, SEEK_END */);
  int64_t Tell() const;
  int64_t Size() const;
  bool SetEnd();  // truncate at the current position
  bool Flush();
  bool Sync();  // to stable storage
  // FILE_APPEND_DATA: every write lands at the end of the file, also when other
  // handles (in other processes) write to it at the same time.
  bool SetAppend();
  int Fd() const { return m_fd; }
  const std::u16string& Path() const { return m_path; }
  // Taken by the open: no further look at the file.
  const FileId& Id() const { return m_id; }

 private:
  int m_fd = -1;
  FileId m_id;
  std::u16string m_path;
};

}  // namespace wfs
