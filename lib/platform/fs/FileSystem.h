#pragma once
// The Windows file system over the Linux one. Every path the services handle is
// Windows text; only this layer maps it to a host path through the mount table
// (longest prefix wins, both directions). Lookup is case-insensitive per component;
// listings hold regular files, folders and links (as reparse points) only; a link
// is never followed by walks or deletes. Failures set win::GetLastError().
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace wfs {

struct Mount {
  std::u16string prefix;  // "C:\" or "C:\Program Files\Shared\" (ends with '\')
  std::string host;       // host folder, no trailing '/'
};

// Defaults: C:\ -> <root>/C, then "mount.<prefix>=<host>" settings, then Z:\ -> /.
std::vector<Mount> Mounts();

// Collapses '/', '.', '..', duplicate separators and the "\\?\" prefix. "" when the
// text is not an absolute drive or UNC path.
std::u16string Normalize(WStr winPath);
// Host path for a Windows path (existing components matched case-insensitively);
// "" when no mount covers it.
std::string ToHost(WStr winPath);
// Windows path of a host path; "" when no mount covers it.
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
bool Exists(WStr path);
bool IsDirectory(WStr path);  // true for a real folder, false for a link to one

// FindFirstFile-like: "C:\dir\*.log" or a folder path (all entries). Never lists
// "." and "..", FIFOs, sockets or devices. Sorted by name (case-insensitive).
std::vector<FindData> List(WStr pattern);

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
// Writes to a temporary name beside the file, syncs, then renames over it, so a
// crash never leaves half a file.
bool WriteAtomic(WStr path, const void* data, size_t size);
inline bool WriteAtomic(WStr path, const std::vector<uint8_t>& d) { return WriteAtomic(path, d.data(), d.size()); }
bool SetFileTimes(WStr path, FileTime lastWrite);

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

 private:
  int m_fd = -1;
  std::u16string m_path;
};

}  // namespace wfs
