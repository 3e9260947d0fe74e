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

// Appends a staged path to the reboot move list of the quarantine folder.
bool AddToRebootMoveList(const CString& quarantineDir, const CString& staged) {
  const CString listPath = quarantineDir + REBOOT_MOVE_FILE_NAME;
  CRebootMoveList list;
  std::vector<uint8_t> bytes;
  if (CArchive::ReadFileBytes(listPath, bytes)) {
    CArchive ar(std::move(bytes));
    if (!list.Serialize(ar)) list.m_paths.clear();
  }
  list.m_paths.push_back(staged);
  return list.StoreTo(listPath);
}

// Writes what the open file holds to dst (which must not exist) through a
// temporary name, scrambled.
bool CopyScrambled(wfs::File& src, const CString& dst) {
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  size_t got = 0;
  if (!src.Seek(0, SEEK_SET)) return false;
  do {
    if (!src.Read(buf, sizeof buf, &got)) return false;
    bytes.insert(bytes.end(), buf, buf + got);
  } while (got > 0);
  const CString tmp = dst + u".tmp";
  if (!wfs::WriteAtomic(tmp, bytes)) return false;
  if (!ScrambleFile(tmp) || !wfs::MoveFile(tmp, dst, false)) {
    RemoveFile(tmp);
    return false;
  }
  return true;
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
    if (!pending.Write()) return -1;
    if (!wfs::MoveFileDelayUntilReboot(src, staged) || !AddToRebootMoveList(FolderOf(item->aqiPath), staged)) {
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
  if (!ScrambleFile(tmp)) {
    RemoveFile(tmp);
    return false;
  }
  // The original bytes may ask for a hold, as they did when the file was quarantined.
  HoldWhileFileAsks(tmp);
  if (!wfs::MoveFile(tmp, dst, false)) {
    RemoveFile(tmp);
    return false;
  }
  KillStep();
  RemoveFile(item->aqzPath);
  KillStep();
  if (!item->aqiPath.empty()) RemoveFile(item->aqiPath);
  return true;
}

}  // namespace tovscan
