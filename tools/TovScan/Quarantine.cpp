// The engine's quarantiner. A quarantined file becomes two files in the quarantine
// folder: its content, scrambled, at the item's aqzPath and the item record at its
// aqiPath. A file in use cannot move now: it is staged for the next start of the
// machine (a move queued beside the file, a pending record ending in "~", and an
// entry in the reboot move list), which the service's boot maintenance completes.
#include <vector>

#include "Engine.h"
#include "ScanHold.h"
#include "host/RebootMoveList.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/PendingRename.h"
#include "protection/QuarantineInfoRecord.h"

namespace tovscan {
namespace {

CString FolderOf(const CString& path) {
  const size_t s = path.find_last_of(u'\\');
  return s == CString::npos ? CString() : path.substr(0, s + 1);
}

CString NameOf(const CString& path) {
  const size_t s = path.find_last_of(u'\\');
  return s == CString::npos ? path : path.substr(s + 1);
}

bool RemoveFile(const CString& path) {
  wfs::SetAttributes(path, win::FILE_ATTRIBUTE_NORMAL);
  return wfs::DeleteFile(path);
}

// Adds a staged path to the reboot move list of the quarantine folder, or takes it off.
bool ChangeRebootMoveList(const CString& quarantineDir, const CString& staged, bool add) {
  const CString listPath = quarantineDir + REBOOT_MOVE_FILE_NAME;
  CRebootMoveList list;
  std::vector<uint8_t> bytes;
  if (CArchive::ReadFileBytes(listPath, bytes)) {
    CArchive ar(std::move(bytes));
    if (!list.Serialize(ar)) list.m_paths.clear();
  }
  if (add) {
    list.m_paths.push_back(staged);
  } else {
    std::erase(list.m_paths, staged);
    if (list.m_paths.empty()) return RemoveFile(listPath) || !wfs::Exists(listPath);
  }
  return list.StoreTo(listPath);
}

// Writes what the open file holds to dst (which must not exist) through a
// temporary name, scrambled piece by piece, so the file is never held whole. The
// content is on disk before it takes its name, and the name before anyone relies on it.
bool CopyScrambled(wfs::File& src, const CString& dst) {
  const CString tmp = dst + u".tmp";
  RemoveFile(tmp);  // an earlier try's, cut short
  wfs::File out;
  if (!src.Seek(0, SEEK_SET) || !out.Open(tmp, wfs::Access::Write, wfs::Disposition::CreateNew, 0)) return false;
  uint32_t counter = kScrambleStartValue;
  uint8_t buf[65536];
  size_t got = 0;
  bool ok = true;
  for (;;) {
    ok = src.Read(buf, sizeof buf, &got);
    if (!ok || got == 0) break;
    ScrambleBytes(buf, got, counter);
    ok = out.Write(buf, got);
    if (!ok) break;
  }
  ok = ok && out.Sync();
  out.Close();
  if (!ok || !wfs::MoveFile(tmp, dst, false)) {
    RemoveFile(tmp);
    return false;
  }
  return wfs::SyncFolderOf(dst);
}

// A file's content is on disk, for a rename that must not name a file emptied by a power cut.
bool SyncContent(const CString& path) {
  wfs::File f;
  return f.Open(path, wfs::Access::Read, wfs::Disposition::OpenExisting) && f.Sync();
}

}  // namespace

// A file whose first bytes ask for a hold holds the step that reads them.
static void HoldWhileFileAsks(const CString& path) {
  wfs::File head;
  char first[80] = {};
  size_t got = 0;
  if (head.Open(path, wfs::Access::Read, wfs::Disposition::OpenExisting, wfs::SHARE_ALL) &&
      head.Read(first, sizeof first, &got)) {
    static const std::atomic<bool> never{false};
    HoldWhileAsked(std::string(first, got), never);
  }
}

int Quarantiner::Quarantine(QuarantineInfoRecord* item) {
  if (!item || item->path.empty() || item->aqiPath.empty() || item->aqzPath.empty()) return -1;
  HoldWhileFileAsks(item->path);
  std::lock_guard<std::mutex> g(m_lock);
  const CString src = item->path;
  if (!wfs::Exists(src) || wfs::IsDirectory(src)) return -1;
  if (wfs::Exists(item->aqzPath) || wfs::Exists(item->aqiPath)) return -1;  // never over another item

  // Hold the file exclusively while it moves, so that nobody changes it underneath.
  wfs::File hold;
  if (!hold.Open(src, wfs::Access::Read, wfs::Disposition::OpenExisting, 0)) {
    if (win::GetLastError() != win::ERROR_SHARING_VIOLATION) return -1;
    // In use: staged beside the file under the content's name, moved there at the next start.
    const CString staged = FolderOf(src) + NameOf(item->aqzPath);
    QuarantineInfoRecord pending = QuarantineInfoRecord::CopyConstruct(*item);
    pending.aqiPath = item->aqiPath + u"~";
    // The list entry before the queued move: a process cut short in between leaves
    // an entry whose file never moved, which the next start drops, and never a queued
    // move that nothing claims.
    if (!pending.Write()) return -1;
    const CString folder = FolderOf(item->aqiPath);
    if (!ChangeRebootMoveList(folder, staged, true)) {
      RemoveFile(pending.aqiPath);
      return -1;
    }
    KillStep();
    if (!wfs::MoveFileDelayUntilReboot(src, staged)) {
      ChangeRebootMoveList(folder, staged, false);
      RemoveFile(pending.aqiPath);
      return -1;
    }
    return 1;
  }
  if (!CopyScrambled(hold, item->aqzPath)) return -1;
  KillStep();
  if (!item->Write()) {
    RemoveFile(item->aqzPath);
    return -1;
  }
  KillStep();
  hold.Close();
  if (!RemoveFile(src)) {
    // The original stays where it was; so does nothing else.
    RemoveFile(item->aqiPath);
    RemoveFile(item->aqzPath);
    return -1;
  }
  // Gone for good before the caller says so: a power cut must not bring it back beside the item.
  wfs::SyncFolderOf(src);
  return 0;
}

bool Quarantiner::Restore(QuarantineInfoRecord* item) {
  if (!item || item->path.empty() || item->aqzPath.empty()) return false;
  std::lock_guard<std::mutex> g(m_lock);
  const CString dst = item->path;
  if (!wfs::Exists(item->aqzPath) || wfs::Exists(dst)) return false;  // never over a file that came back
  const CString folder = FolderOf(dst);
  if (!folder.empty() && !wfs::IsDirectory(folder) && !wfs::CreateDirectoryTree(folder)) return false;
  // Unscrambled under a temporary name first: the original path never holds scrambled bytes.
  const CString tmp = dst + u".tovrestore";
  if (!wfs::CopyFile(item->aqzPath, tmp, true)) return false;
  KillStep();
  if (!ScrambleFile(tmp) || !SyncContent(tmp)) {
    RemoveFile(tmp);
    return false;
  }
  // The original bytes may ask for a hold, as they did when the file was quarantined.
  HoldWhileFileAsks(tmp);
  // The restored file's name is on disk before the item, its only other copy, goes.
  if (!wfs::MoveFile(tmp, dst, false)) {
    RemoveFile(tmp);
    return false;
  }
  if (!wfs::SyncFolderOf(dst)) {
    RemoveFile(dst);  // the item stays whole
    return false;
  }
  KillStep();
  RemoveFile(item->aqzPath);
  KillStep();
  if (!item->aqiPath.empty()) RemoveFile(item->aqiPath);
  return true;
}

}  // namespace tovscan
