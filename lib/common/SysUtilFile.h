#pragma once
// SysUtil: files, drives and folder walks. Walks never follow a link: a link is an
// entry of its own (listed with the folders when it names a folder, like a junction,
// else with the files) and is never entered; FIFOs and devices are never listed or opened.
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/fs/FileSystem.h"

#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace SysUtil {

bool FileExists(const CString& path);
bool FileExistsNoRedirect(const CString& path);
bool DirectoryExists(const CString& path);
// -1 when the file cannot be opened or measured.
int64_t GetFileSize64(const CString& path);

bool ForceDeleteFile(const CString& path);

// Root's own record at a fixed name in the program folder, which other accounts may
// write to: read whole only when root owns it and no other account may write it (a
// link there is never followed). One that is not is refused with a log line
// (ERROR_ACCESS_DENIED), and reads as missing to callers that treat it so.
// A file larger than maxBytes is not read (ERROR_FILE_TOO_LARGE).
bool ReadOwnFile(const CString& path, std::vector<uint8_t>& bytes, uint64_t maxBytes);
// Also a folder the services rely on: made when missing, refused with a log line
// (false) when another account made it.
bool EnsureOwnFolder(const CString& path);
// The same, and the removal made durable (its folder synced), so a power cut cannot
// bring the file back; true when no file is left at the path.
bool ForceDeleteFileDurably(const CString& path);

// Copies into `target` as a new file: whatever stands there that is not a folder (a
// link planted in a folder others can write to included) is removed first and the
// copy is created exclusively, so nothing is ever written through a link. Keeps the
// source's times and mode. A copy cut short is removed.
bool CopyFileAsNew(const CString& source, const CString& target);
// The same from a file already open, copying at most maxBytes; a set `stop` ends the
// copy (false, nothing left).
bool CopyOpenFileAsNew(wfs::File& in, const CString& target, uint64_t maxBytes,
                       const std::atomic<bool>* stop = nullptr);
// The same for bytes in hand.
bool WriteFileAsNew(const CString& target, const std::vector<uint8_t>& bytes);
bool DeleteFileOnReboot(const CString& path);
// Deletes now, else queues the deletion for the next start (pending = true). False
// when the file is neither deleted nor queued (a missing file is neither).
bool DeleteFileOrOnReboot(const CString& path, bool& pending);
// The folder's content (files; subfolders too when recursive), then the folder itself
// when removeFolder. Links in the tree are removed as links: nothing outside the tree
// is ever touched.
bool DeleteDirectoryTree(const CString& path, bool recursive, bool removeFolder);

bool ListFilesAndDirs(const CString& folder, std::vector<CString>& files, std::vector<CString>& dirs, bool recursive);
bool ListFiles(const CString& folder, std::vector<CString>& files, bool recursive);
bool ListSubDirs(const CString& folder, std::vector<CString>& dirs, bool recursive);

// Asked every 100 files; true stops the count.
using CountCancelCallback = bool (*)(void* context);
// Number of files, or -1 when the callback stopped it.
int CountFiles(const CString& folder, bool recursive, CountCancelCallback callback, void* context);

void GetLogicalDriveList(std::vector<CString>& drives);
UINT GetDriveTypeOf(const CString& drive);

// Target of a shell link; "" on any failure.
CString ResolveShortcut(const CString& path);

CString GetFileName(const CString& path);
CString GetFileExtension(const CString& path, bool withDot);
CString FindExtension(const CString& path, bool withDot);
CString GetParentDir(const CString& path);
CString GetLastPathPart(const CString& path);

}  // namespace SysUtil
