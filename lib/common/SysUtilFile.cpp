/*
 * Answers questions about files and folders, deletes and creates files, walks folder trees and
 * splits path strings, on top of the wfs layer. The three list functions share one walk that
 * appends to the caller's vectors, and the writers of new files share one step that clears the
 * target name and creates it exclusively. Deletion comes in layers: a forced delete, a durable
 * form of it, and one that falls back to the next restart. Nothing is remembered between calls.
 */
#include "common/SysUtilFile.h"

#include <algorithm>

#include "common/LogFile.h"
#include "common/Path.h"
#include "platform/fs/Drives.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/OwnerOnlyFiles.h"
#include "platform/fs/PendingRename.h"
#include "platform/fs/Tree.h"
#include "platform/shell/ShellLink.h"

namespace SysUtil {
namespace {

bool IsFolder(const wfs::FindData& e) { return (e.attributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0; }

// The walk behind the three list functions: entries whose name starts with '.' are
// left out, folders are listed before their content.
bool Walk(const CString& folder, std::vector<CString>* files, std::vector<CString>* dirs, bool recursive) {
  if (folder.empty()) return false;
  return wfs::WalkTree(folder, recursive, [&](const std::u16string& path, const wfs::FindData& e) {
    // SkipContent on a dot folder also keeps out what lies below it: with "a\.x\f", neither ".x"
    // nor "f" is listed.
    if (!e.name.empty() && e.name[0] == u'.') return wfs::WalkAction::SkipContent;
    if (IsFolder(e)) {
      if (dirs) dirs->push_back(path);
    } else if (files) {
      files->push_back(path);
    }
    return wfs::WalkAction::Continue;
  });
}

// PathFindExtensionW: the last '.' of the last component, as long as no blank
// follows it; "" when there is none.
size_t ExtensionStart(const CString& path) {
  // One pass from the left: in "a.tar.gz" dot moves from 1 to 5, while in "v1.2\readme" the
  // backslash clears it, so a dot in a folder name does not count.
  size_t dot = CString::npos;
  for (size_t i = 0; i < path.size(); ++i) {
    const char16_t c = path[i];
    if (c == u'.') dot = i;
    else if (c == u'\\' || c == u' ') dot = CString::npos;
  }
  return dot == CString::npos ? path.size() : dot;
}

// PathRemoveFileSpecW: cuts the last component and its separator, keeping the root's
// backslash ("C:\x" gives "C:\"); false when nothing was removed.
bool RemoveFileSpec(CString& path) {
  size_t start = 0;
  while (start < path.size() && start < 2 && path[start] == u'\\') ++start;
  size_t cut = start;
  for (size_t i = start; i < path.size(); ++i) {
    if (path[i] == u'\\') {
      cut = i;
    } else if (path[i] == u':') {
      // After a colon the cut lies behind the root's backslash, and the extra step over that
      // backslash stops the branch above from moving it back. "C:\a" is cut at 3 and gives "C:\",
      // while "C:\a\b" is cut at 4 and gives "C:\a".
      cut = i + 1;
      if (i + 1 < path.size() && path[i + 1] == u'\\') {
        cut = i + 2;
        ++i;
      }
    }
  }
  // A root such as "C:\" has its cut at the end and stays whole; a bare "name" has its cut at 0
  // and becomes empty, with true.
  if (cut >= path.size()) return false;
  path.resize(cut);
  return true;
}

}  // namespace

bool FileExists(const CString& path) {
  // Existence alone: the attributes' other looks (hidden, encryption) are not needed here.
  wfs::FindData d;
  return wfs::StatPlain(path, d) && !(d.attributes & win::FILE_ATTRIBUTE_DIRECTORY);
}

// There is no file-system redirection for 32-bit programs here.
bool FileExistsNoRedirect(const CString& path) { return FileExists(path); }

bool DirectoryExists(const CString& path) {
  if (path.empty()) return false;
  CString p = path;
  if (p.back() == u'\\') p.pop_back();
  if (p.empty()) return false;
  const DWORD a = wfs::GetAttributes(p);
  // The failure value has all bits set, so the folder bit alone would take a missing path for a
  // folder.
  return a != win::INVALID_FILE_ATTRIBUTES && (a & win::FILE_ATTRIBUTE_DIRECTORY);
}

int64_t GetFileSize64(const CString& path) {
  wfs::File f;
  if (!f.Open(path, wfs::Access::Read, wfs::Disposition::OpenExisting, wfs::SHARE_READ | wfs::SHARE_WRITE)) return -1;
  return f.Size();
}

bool ReadOwnFile(const CString& path, std::vector<uint8_t>& bytes, uint64_t maxBytes) {
  if (wfs::ReadOwnFile(path, bytes, maxBytes)) return true;
  // Read before the log call, which may change the last error, and put back afterwards, so a
  // caller can still tell a refusal from another failure.
  const DWORD error = win::GetLastError();
  if (error == win::ERROR_ACCESS_DENIED) CLogFile::Print(u"Error!! : Not the service's own file, refused (%s) \n", path);
  win::SetLastError(error);
  return false;
}

bool EnsureOwnFolder(const CString& path) {
  if (wfs::EnsureOwnFolder(path)) return true;
  const DWORD error = win::GetLastError();
  if (error == win::ERROR_ACCESS_DENIED) CLogFile::Print(u"Error!! : Folder made by another account, refused (%s) \n", path);
  win::SetLastError(error);
  return false;
}

bool ForceDeleteFile(const CString& path) {
  wfs::SetAttributes(path, win::FILE_ATTRIBUTE_NORMAL);
  return wfs::DeleteFile(path);
}

bool ForceDeleteFileDurably(const CString& path) {
  // A failed delete is accepted when nothing is at the path, so an already missing file still gets
  // its folder synced and returns true.
  if (!ForceDeleteFile(path) && wfs::Exists(path)) return false;
  wfs::SyncFolderOf(path);
  return true;
}

namespace {

// Removes what stands at `target` unless it is a folder, then makes the file anew.
bool OpenAsNew(const CString& target, wfs::File& out) {
  // A folder is left standing, and CreateNew then fails on the taken name; the same happens when
  // the old entry could not be removed.
  if (wfs::Exists(target) && !wfs::IsDirectory(target)) ForceDeleteFile(target);
  return out.Open(target, wfs::Access::Write, wfs::Disposition::CreateNew, 0);
}

}  // namespace

bool WriteFileAsNew(const CString& target, const std::vector<uint8_t>& bytes) {
  wfs::File out;
  if (!OpenAsNew(target, out)) return false;
  if (bytes.empty() || out.Write(bytes.data(), bytes.size())) return true;
  // Closed before the deletion, because the file was opened without sharing and its open handle
  // could block the removal.
  out.Close();
  wfs::DeleteFile(target);
  return false;
}

bool CopyOpenFileAsNew(wfs::File& in, const CString& target, uint64_t maxBytes, const std::atomic<bool>* stop) {
  wfs::File out;
  if (!OpenAsNew(target, out)) return false;
  std::vector<uint8_t> buf(1 << 16);
  // Reading starts where `in` stands, and stop is looked at once per block of 65536 bytes. With
  // maxBytes 100000 the blocks are 65536 and 34464; a longer source simply ends there, and the
  // result is still true.
  for (uint64_t left = maxBytes; left > 0;) {
    size_t got = 0;
    const bool stopped = stop && stop->load();
    if (stopped || !in.Read(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), left)), &got) ||
        (got > 0 && !out.Write(buf.data(), got))) {
      out.Close();
      wfs::DeleteFile(target);
      return false;
    }
    if (got == 0) break;
    left -= got;
  }
  // Done after the last write, since writing would change the modification time again.
  wfs::CopyTimesAndMode(in, out);
  return true;
}

bool CopyFileAsNew(const CString& source, const CString& target) {
  wfs::File in;
  if (!in.Open(source, wfs::Access::Read, wfs::Disposition::OpenExisting, wfs::SHARE_READ | wfs::SHARE_WRITE))
    return false;
  return CopyOpenFileAsNew(in, target, UINT64_MAX);
}

bool DeleteFileOnReboot(const CString& path) {
  if (path.empty()) return false;
  return wfs::MoveFileDelayUntilReboot(path, u"");
}

bool DeleteFileOrOnReboot(const CString& path, bool& pending) {
  pending = false;
  if (ForceDeleteFile(path)) return true;
  const DWORD err = win::GetLastError();
  // A missing file must not be queued for the restart; for other errors, such as a file in use,
  // queuing is tried.
  if (err == win::ERROR_FILE_NOT_FOUND || err == win::ERROR_PATH_NOT_FOUND) return false;
  if (!DeleteFileOnReboot(path)) return false;
  pending = true;
  return true;
}

bool DeleteDirectoryTree(const CString& path, bool recursive, bool removeFolder) {
  if (path.empty() || !DirectoryExists(path)) return false;
  return wfs::DeleteTree(path, recursive, removeFolder);
}

bool ListFilesAndDirs(const CString& folder, std::vector<CString>& files, std::vector<CString>& dirs, bool recursive) {
  return Walk(folder, &files, &dirs, recursive);
}

bool ListFiles(const CString& folder, std::vector<CString>& files, bool recursive) {
  return Walk(folder, &files, nullptr, recursive);
}

bool ListSubDirs(const CString& folder, std::vector<CString>& dirs, bool recursive) {
  return Walk(folder, nullptr, &dirs, recursive);
}

int CountFiles(const CString& folder, bool recursive, CountCancelCallback callback, void* context) {
  if (folder.empty()) return 0;
  int count = 0;
  bool cancelled = false;
  wfs::WalkTree(folder, recursive, [&](const std::u16string&, const wfs::FindData& e) {
    if (!e.name.empty() && e.name[0] == u'.') return wfs::WalkAction::SkipContent;
    if (IsFolder(e)) return wfs::WalkAction::Continue;  // a folder link is neither counted nor entered
    ++count;
    // Asked at 100, 200 and so on, so a folder with 99 files is counted without a question. A null
    // context switches the callback off too.
    if (count % 100 == 0 && callback && context && callback(context)) {
      cancelled = true;
      return wfs::WalkAction::Stop;
    }
    return wfs::WalkAction::Continue;
  });
  return cancelled ? -1 : count;
}

void GetLogicalDriveList(std::vector<CString>& drives) {
  const DWORD mask = wfs::GetLogicalDrives();
  for (int i = 0; i < 26; ++i)
    if (mask & (1u << i)) drives.push_back(CString(1, static_cast<char16_t>(u'A' + i)));
}

UINT GetDriveTypeOf(const CString& drive) {
  CString root = drive;
  if (root.size() == 1) root += u":\\";
  else if (root.size() == 2) root += u"\\";
  return wfs::GetDriveType(root);
}

CString ResolveShortcut(const CString& path) {
  shell::ShellLink link;
  if (!link.Load(CPath(path).GetPathString())) return {};
  // SLGP_RAWPATH returns the target as stored, so environment variables in it may come back
  // unexpanded.
  return link.GetPath(shell::SLGP_RAWPATH, win::MAX_PATH);
}

CString GetFileName(const CString& path) { return CPath(path).GetPathString().GetFileName(); }

CString GetFileExtension(const CString& path, bool withDot) {
  // The extension is the name's: no need to look at the file.
  CString ext = CPath::GetFullPath(path).GetExtension();
  if (!withDot && !ext.empty() && ext[0] == u'.') ext.erase(0, 1);
  return ext;
}

CString FindExtension(const CString& path, bool withDot) {
  CString ext = path.substr(ExtensionStart(path));
  if (!withDot && !ext.empty()) ext.erase(0, 1);
  return ext;
}

CString GetParentDir(const CString& path) {
  // With MAX_PATH at 260, a path of 259 characters is the longest that is split.
  if (path.size() >= static_cast<size_t>(win::MAX_PATH)) return {};
  CString p = path;
  if (!RemoveFileSpec(p)) return {};
  return p;
}

CString GetLastPathPart(const CString& path) {
  const CString parent = GetParentDir(path);
  if (parent.empty()) {
    // No parent to cut off: a bare name is its own last part; a root, or a path too
    // long to split, has none (rather than a part with its first character lost).
    return path.find_first_of(u"\\:") == CString::npos ? path : CString();
  }
  // For "C:\a\b.txt" this is 10 - 4 = 6, less 1 for the separator, giving "b.txt". The parent
  // "C:\" already includes its separator, so "C:\x" keeps 4 - 3 = 1. "C:\a\" comes to 0 and gives
  // "".
  long n = static_cast<long>(path.size()) - static_cast<long>(parent.size());
  const bool driveRoot = parent.size() == 3 && parent[1] == u':' && parent[2] == u'\\';
  if (!driveRoot) n -= 1;
  if (n <= 0) return {};
  return path.substr(path.size() - static_cast<size_t>(n));
}

}  // namespace SysUtil
