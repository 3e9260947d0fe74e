/*
 * Replaces a file by writing its new content under a temporary name in the same folder and
 * renaming that over the destination. ReplaceFile owns the order: check the path, take the
 * destination exclusively, write and sync, rename. ReplaceFileFrom only supplies a writer that
 * copies another file, then carries the time over.
 */
#include "fileset/SafeReplace.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace fileset {
namespace {

std::atomic<void (*)(const CString&, int)> g_stepHook{nullptr};

void Step(const CString& dest, int step) {
  if (auto hook = g_stepHook.load()) hook(dest, step);
}

}  // namespace

void SetReplaceStepHookForTest(void (*hook)(const CString& destination, int step)) { g_stepHook = hook; }

bool ReplaceFile(const CString& destination, const std::function<bool(wfs::File& out)>& writer) {
  const CString dest = wfs::Normalize(destination);
  const size_t slash = dest.find_last_of(u'\\');
  if (dest.empty() || slash == CString::npos || slash + 1 == dest.size()) {
    win::SetLastError(win::ERROR_INVALID_NAME);
    return false;
  }
  // A backslash at index 2 ends a drive root, which must keep it: C:\a.dll gives C:\, while
  // C:\bin\a.dll gives C:\bin.
  const CString parent = dest.substr(0, slash == 2 ? 3 : slash);
  if (!wfs::IsDirectory(parent)) {
    win::SetLastError(win::ERROR_PATH_NOT_FOUND);
    return false;
  }
  // Held until the rename: the exclusive open is what tells "in use".
  wfs::File current;
  if (wfs::Exists(dest) &&
      !current.Open(dest, wfs::Access::ReadWrite, wfs::Disposition::OpenExisting, 0)) {
    return false;
  }
  // What an interrupted replacement of this file left beside it is ours to remove.
  const CString prefix = u".~" + dest.substr(slash + 1) + u".";
  for (const wfs::FindData& e : wfs::List(dest.substr(0, slash + 1) + prefix + u"*")) {
    wfs::DeleteFile(dest.substr(0, slash + 1) + e.name);
  }
  static std::atomic<unsigned> counter{0};
  const CString beside = dest.substr(0, slash + 1) + u".~" + dest.substr(slash + 1) + u"." +
                         text::FromUtf8(std::to_string(::getpid()) + "." + std::to_string(counter++));
  bool ok = false;
  {
    // This scope closes the new file before it is renamed or deleted below.
    wfs::File out;
    if (out.Open(beside, wfs::Access::Write, wfs::Disposition::CreateNew, 0)) {
      ok = writer(out) && out.Sync();
    }
  }
  // Saved here because deleting the temporary file below may overwrite the last error the caller
  // is to see.
  DWORD err = win::GetLastError();
  if (ok) Step(dest, 1);
  if (ok && wfs::MoveFile(beside, dest, true)) {
    wfs::SyncFolderOf(dest);
    Step(dest, 2);
    return true;
  }
  if (ok) err = win::GetLastError();
  wfs::DeleteFile(beside);
  win::SetLastError(err ? err : win::ERROR_WRITE_FAULT);
  return false;
}

bool ReplaceFileFrom(const CString& from, const CString& destination) {
  wfs::File in;
  // The source is opened first, so a missing one fails before the destination is touched.
  if (!in.Open(from, wfs::Access::Read, wfs::Disposition::OpenExisting, wfs::SHARE_READ)) return false;
  wfs::FindData info;
  const bool haveTime = wfs::Stat(from, info);
  const CString dest = wfs::Normalize(destination);
  const bool ok = ReplaceFile(dest, [&](wfs::File& out) {
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      size_t got = 0;
      if (!in.Read(buf.data(), buf.size(), &got)) return false;
      // A read of zero bytes is the end of the source; an empty source therefore yields an empty
      // destination.
      if (got == 0) return true;
      if (!out.Write(buf.data(), got)) return false;
    }
  });
  // Set after the rename, on the file now in place. A failure here does not change the result,
  // since the content is already installed.
  if (ok && haveTime) wfs::SetFileTimes(dest, info.lastWriteTime);
  return ok;
}

}  // namespace fileset
