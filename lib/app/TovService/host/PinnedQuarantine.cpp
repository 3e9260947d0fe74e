#include "host/PinnedQuarantine.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>

#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "common/Registry.h"
#include "common/SysUtil.h"
#include "host/RebootMoveList.h"
#include "host/ServiceGlobals.h"
#include "platform/fs/OwnerOnlyFiles.h"
#include "platform/fs/PendingRename.h"
#include "platform/fs/PinnedPath.h"
#include "platform/registry/Registry.h"
#include "protection/TreatmentJournal.h"
#include "realtime/OnAccessMgr.h"

namespace PinnedQuarantine {
namespace {

// Owner, group and permission bits of each item's file at quarantine, one binary
// value per item named as its record file; the quarantine folder itself keeps only items.
constexpr const char16_t* kOwnerSubKey = u"\\QuarantineOwner";
constexpr uint32_t kUnknownOwnerMode = 0600;  // root's, readable by root only

struct Owner {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = kUnknownOwnerMode;
};

CString OwnerKey() { return CString(CRegSettings::kKeyPath) + kOwnerSubKey; }

void PutU32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t GetU32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}

void SaveOwner(const CString& aqiPath, const Owner& o) {
  std::vector<uint8_t> b;
  PutU32(b, o.uid);
  PutU32(b, o.gid);
  PutU32(b, o.mode);
  if (!CRegistry::SetValue(win::HKEY_LOCAL_MACHINE, OwnerKey(), SysUtil::GetFileName(aqiPath), win::REG_BINARY,
                           b.data(), static_cast<DWORD>(b.size())))
    CLogFile::Print(u"Error!! : Quarantine owner record NG : %s \n", aqiPath);
}

Owner LoadOwner(const CString& aqiPath) {
  Owner o;
  HKEY key = nullptr;
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, OwnerKey().c_str(), 0, win::KEY_QUERY_VALUE, &key) != win::ERROR_SUCCESS)
    return o;
  DWORD type = 0;
  std::vector<uint8_t> b;
  if (reg::QueryValue(key, SysUtil::GetFileName(aqiPath), type, b) == win::ERROR_SUCCESS && type == win::REG_BINARY &&
      b.size() == 12)
    o = {GetU32(b, 0), GetU32(b, 4), GetU32(b, 8) & 07777};
  win::RegCloseKey(key);
  return o;
}

void ForgetOwner(const CString& aqiPath) { CRegistry::DeleteValue(OwnerKey(), SysUtil::GetFileName(aqiPath)); }

// The staging folder, root's alone: made when missing, refused when anyone else
// could change it.
bool OpenStaging(wfs::PinnedPath& stage) {
  if (!stage.OpenFolder(StagingDir(false), true, 0700) || stage.ChangeableByOthers()) {
    CLogFile::Print(u"Error!! : Quarantine staging folder NG : %s \n", StagingDir(false));
    return false;
  }
  return true;
}

// A name in the staging folder for one item: its record's base name and a suffix.
std::string StagingName(const CString& aqiPath, const char* suffix) {
  CString name = SysUtil::GetFileName(aqiPath);
  const size_t dot = name.find_last_of(u'.');
  if (dot != CString::npos) name.resize(dot);
  return wfs::ToHostName(name) + suffix;
}

std::function<void()> g_stepHook;

// The item a staged file belongs to, beside it ("<base>.src.rec" for a quarantine,
// "<base>.rst.rec" for a restore, written whole before the file is staged and removed
// once the file has gone): where the file came from or goes back to, and the item's
// names. It is what the next start needs to finish the job of a process cut short.
constexpr const char* kQuarantineRecord = ".src.rec";
constexpr const char* kRestoreRecord = ".rst.rec";

bool WriteStagingRecord(const QuarantineInfoRecord& item, const char* suffix) {
  CArchive ar;
  QuarantineInfoRecord copy = item;
  if (copy.Serialize(ar) && ar.StoreToFile(StagingDir(true) + wfs::FromHostName(StagingName(item.aqiPath, suffix))))
    return true;
  CLogFile::Print(u"Error!! : Quarantine staging record NG : %s \n", item.aqiPath);
  return false;
}

void DropStagingRecord(const wfs::PinnedPath& stage, const QuarantineInfoRecord& item, const char* suffix) {
  wfs::RemoveFrom(stage, StagingName(item.aqiPath, suffix));
}

// The real-time scanner lets the quarantiner's own accesses to the staged file pass.
class RestoreListEntry {
 public:
  explicit RestoreListEntry(const CString& path) : m_path(path), m_mgr(g_pOnAccessMgr.Get()) {
    if (m_mgr && !m_path.empty()) m_mgr->AddRestoreFile(m_path);
  }
  ~RestoreListEntry() {
    if (m_mgr && !m_path.empty()) m_mgr->RemoveRestoreFile(m_path);
  }
  RestoreListEntry(const RestoreListEntry&) = delete;
  RestoreListEntry& operator=(const RestoreListEntry&) = delete;

 private:
  CString m_path;
  const std::shared_ptr<COnAccessMgr> m_mgr;  // the entry is taken off the list it went on
};

// The engine writes an item's files under a mask that keeps them root's alone from
// their first moment: the content holds the file's bytes under a fixed scramble.
int EngineQuarantine(CVtQuarantiner* quarantiner, QuarantineInfoRecord& item) {
  wfs::OwnerOnlyFilesScope rootOnly;
  return quarantiner->Quarantine(&item);
}

// The content stays root's alone whatever mode the engine gave it; the record is
// readable, as the agent lists the records and names one in its restore request.
void SecureNames(const QuarantineInfoRecord& item) {
  if (wfs::Exists(item.aqzPath)) SetContentMode(item.aqzPath);
  if (wfs::Exists(item.aqiPath)) wfs::SetFileModeNoFollow(item.aqiPath, 0644);
}

// What the registry holds of a treatment (the owner record, a move queued for the
// restart) is on disk before the treatment is reported done.
void FlushRegistry() {
  if (win::RegFlushKey(win::HKEY_LOCAL_MACHINE) != win::ERROR_SUCCESS)
    CLogFile::Print(u"Error!! : Registry flush NG (err=%d) \n", win::GetLastError());
}

void SyncFile(const CString& path) {
  wfs::File f;
  if (f.Open(path, wfs::Access::Read, wfs::Disposition::OpenExisting)) f.Sync();
}

// A new item: its files and names durable, its file's owner recorded, before the
// caller reports it (whatever the engine synced itself).
void Keep(const QuarantineInfoRecord& item, const Owner& owner) {
  SecureNames(item);
  SyncFile(item.aqzPath);
  SyncFile(item.aqiPath);
  wfs::SyncFolderOf(item.aqiPath);
  SaveOwner(item.aqiPath, owner);
  FlushRegistry();
}

}  // namespace

bool SetContentMode(const CString& aqzPath) {
  if (wfs::SetFileModeNoFollow(aqzPath, kContentMode)) return true;
  CLogFile::Print(u"Error!! : Quarantine content mode NG (err=%d) : %s \n", win::GetLastError(), aqzPath);
  return false;
}

CString StagingDir(bool backslash) {
  return SysUtil::GetModuleDir(true) + (backslash ? u"QuarStage\\" : u"QuarStage");
}

int Quarantine(CVtQuarantiner* quarantiner, QuarantineInfoRecord& item, const wfs::FileId* seen) {
  if (!quarantiner) return -1;
  wfs::PinnedPath file;
  if (!file.OpenFile(item.path)) {
    CLogFile::Print(u"Error!! : Quarantine path refused (err=%d) : %s \n", win::GetLastError(), item.path);
    return -1;
  }
  if (seen && (!seen->Valid() || file.Id() != *seen)) {
    CLogFile::Print(u"Error!! : Quarantine file is not the scanned one : %s \n", item.path);
    return -1;
  }
  // What was scanned is what may be taken: a file that grew or shrank since is another.
  const int64_t size = file.Size();
  if (size < 0 || (seen && static_cast<uint64_t>(size) != seen->size)) {
    CLogFile::Print(u"Error!! : Quarantine file changed since the scan : %s \n", item.path);
    return -1;
  }
  const Owner owner{file.OwnerUid(), file.OwnerGid(), file.Mode()};
  if (!file.ChangeableByOthers()) {
    const int r = EngineQuarantine(quarantiner, item);
    if (r >= 0) Keep(item, owner);
    return r;
  }

  wfs::PinnedPath stage;
  if (!OpenStaging(stage)) return -1;
  const std::string name = StagingName(item.aqiPath, ".src");
  // Whoever finishes the job, this call or the next start, gives the file back its owner.
  SaveOwner(item.aqiPath, owner);
  if (!WriteStagingRecord(item, kQuarantineRecord)) return -1;
  Step();
  if (!wfs::LinkOrCopyInto(file, stage, name, static_cast<uint64_t>(size))) {
    CLogFile::Print(u"Error!! : Quarantine staging NG (err=%d) : %s \n", win::GetLastError(), item.path);
    DropStagingRecord(stage, item, kQuarantineRecord);
    return -1;
  }
  Step();
  QuarantineInfoRecord call = item;
  call.path = StagingDir(true) + wfs::FromHostName(name);
  int r;
  {
    RestoreListEntry pass(call.path);
    r = EngineQuarantine(quarantiner, call);
  }
  Step();
  if (r < 0) {
    wfs::RemoveFrom(stage, name);
    DropStagingRecord(stage, item, kQuarantineRecord);
    return -1;
  }
  // The engine took the staged name (or queued it for the restart); the name in the
  // other account's folder goes too, and the record names where the file was.
  file.RemoveNameIfSame();
  QuarantineInfoRecord record = call;
  record.path = item.path;
  if (r == 1) record.aqiPath = item.aqiPath + u"~";
  if (!record.Write()) CLogFile::Print(u"Error!! : Quarantine record NG : %s \n", record.aqiPath);
  Keep(item, owner);
  Step();
  // A move waiting for the restart keeps the staging record until the start after it.
  if (r == 0) DropStagingRecord(stage, item, kQuarantineRecord);
  return r;
}

namespace {

// The held folder of the item's path, when nothing stands at its name.
bool OpenDestination(const QuarantineInfoRecord& item, wfs::PinnedPath& dest) {
  if (dest.OpenParent(item.path, true) && dest.NameFree()) return true;
  CLogFile::Print(u"Error!! : Restore path refused (err=%d) : %s \n", win::GetLastError(), item.path);
  return false;
}

// Moves the file `name` of the held folder to the item's place with its owner: across
// volumes the whole copy stands at the place before the staged file goes.
bool PlaceAsNew(const wfs::PinnedPath& folder, const std::string& name, const wfs::PinnedPath& dest,
                const QuarantineInfoRecord& item) {
  const Owner owner = LoadOwner(item.aqiPath);
  bool sourceLeft = false;
  if (!wfs::PlaceIntoAsNew(folder, name, dest, owner.uid, owner.gid, owner.mode, sourceLeft)) {
    CLogFile::Print(u"Error!! : Restore path taken (err=%d) : %s \n", win::GetLastError(), item.path);
    return false;
  }
  if (sourceLeft) {
    Step();
    wfs::RemoveFrom(folder, name);
  }
  ForgetOwner(item.aqiPath);
  return true;
}

}  // namespace

bool Restore(CVtQuarantiner* quarantiner, const QuarantineInfoRecord& item) {
  if (!quarantiner) return false;
  wfs::PinnedPath dest, stage;
  if (!OpenDestination(item, dest) || !OpenStaging(stage)) return false;
  const std::string name = StagingName(item.aqiPath, ".rst");
  QuarantineInfoRecord call = item;
  call.path = StagingDir(true) + wfs::FromHostName(name);
  // Once the engine has taken the item apart, the staged file is the only copy: the
  // next start finishes the restore, or puts the file back, from this record.
  if (!WriteStagingRecord(item, kRestoreRecord)) return false;
  Step();
  RestoreListEntry pass(call.path);
  const bool restored = quarantiner->Restore(&call);
  Step();
  if (!restored) {
    DropStagingRecord(stage, item, kRestoreRecord);
    return false;
  }
  if (PlaceAsNew(stage, name, dest, item)) {
    Step();
    DropStagingRecord(stage, item, kRestoreRecord);
    return true;
  }
  // Back into quarantine under the same names, as it was.
  QuarantineInfoRecord back = item;
  back.path = call.path;
  if (EngineQuarantine(quarantiner, back) == 0) {
    back.path = item.path;
    back.Write();
    SecureNames(back);
    DropStagingRecord(stage, item, kRestoreRecord);
  } else {
    CLogFile::Print(u"Error!! : Restore NG, file kept in %s \n", call.path);
  }
  return false;
}

bool MoveBack(const CString& staged, const QuarantineInfoRecord& item) {
  wfs::PinnedPath folder, dest;
  if (!folder.OpenFolder(SysUtil::GetParentDir(staged), false, 0) || !OpenDestination(item, dest)) return false;
  return PlaceAsNew(folder, wfs::ToHostName(SysUtil::GetFileName(staged)), dest, item);
}

bool ItemWhole(const CString& aqiPath, const CString& aqzPath) {
  QuarantineInfoRecord r;
  return r.Read(aqiPath) && SysUtil::FileExists(aqzPath);
}

namespace {
bool HoldsContentOf(const wfs::PinnedPath& file, const CString& ours, bool scrambled);
}

bool ItemHolds(const CString& aqiPath, const CString& aqzPath, const CString& file) {
  wfs::PinnedPath held;
  return ItemWhole(aqiPath, aqzPath) && held.OpenFile(file) && HoldsContentOf(held, aqzPath, true);
}

bool EnterQuarantine(const CString& from, const CString& aqzPath) {
  const CString work = aqzPath + u".tmp";
  wfs::DeleteFile(work);
  // Root's alone from its first byte: the copy would otherwise take the staged file's mode.
  bool ok;
  {
    wfs::OwnerOnlyFilesScope rootOnly;
    ok = wfs::CopyFile(from, work, true) && SetContentMode(work) && ScrambleFile(work);
  }
  if (ok) {
    wfs::File f;
    ok = f.Open(work, wfs::Access::Write, wfs::Disposition::OpenExisting) && f.Sync();
  }
  // An earlier try's copy that no record claims yet is replaced.
  if (ok && wfs::MoveFile(work, aqzPath, true) && wfs::SyncFolderOf(aqzPath)) return true;
  wfs::DeleteFile(work);
  return false;
}

namespace {

// Whether the held file holds what `ours` holds, a file of the service's own folders:
// the same file or the same bytes, or, with `scrambled`, those bytes scrambled as an
// item's content holds them. Either way neither is the only copy of what it holds.
bool HoldsContentOf(const wfs::PinnedPath& file, const CString& ours, bool scrambled) {
  wfs::File other;
  if (!other.Open(ours, wfs::Access::Read, wfs::Disposition::OpenExisting, wfs::SHARE_READ)) return false;
  if (!scrambled && other.Id() == file.Id()) return true;
  const int64_t size = file.Size();
  if (size < 0 || size != other.Size()) return false;
  uint32_t counter = kScrambleStartValue;
  std::vector<uint8_t> theirs;
  int64_t compared = 0;
  return wfs::ReadHeld(file, static_cast<uint64_t>(size),
                       [&](const uint8_t* p, size_t n) {
                         theirs.resize(n);
                         if (!other.ReadExact(theirs.data(), n)) return false;
                         // Scrambling twice gives the bytes back.
                         if (scrambled) ScrambleBytes(theirs.data(), n, counter);
                         compared += static_cast<int64_t>(n);
                         return std::equal(theirs.begin(), theirs.end(), p);
                       }) &&
         compared == size;
}

// A quarantine of the file's own path cut short after the engine made the item and
// before the file went (the journal's entry has no outcome yet): the item is whole and
// holds the file's bytes, so the file goes, as the quarantine would have taken it.
void FinishCutQuarantines() {
  for (const CString& aqi : TreatmentJournal::UnfinishedQuarantines()) {
    QuarantineInfoRecord item;
    if (!item.Read(aqi) || !SysUtil::FileExists(item.aqzPath)) continue;
    wfs::PinnedPath original;
    if (!original.OpenFile(item.path) || !HoldsContentOf(original, item.aqzPath, true)) continue;
    CLogFile::Print(u"  Quarantine finished : %s \n", item.path);
    original.RemoveNameIfSame();
  }
}

// A record written by the engine for a staged name names the staging folder until
// its caller puts the file's own path in: a process cut short in between leaves it so.
void FixItemPath(const QuarantineInfoRecord& staged) {
  QuarantineInfoRecord r;
  if (!r.Read(staged.aqiPath)) return;
  const CString stage = StagingDir(true);
  if (r.path.size() < stage.size() || !text::EqualsNoCase(r.path.substr(0, stage.size()), stage)) return;
  r.path = staged.path;
  r.aqiPath = staged.aqiPath;
  r.Write();
}

// Makes the staged file an item under the record's names.
bool MakeItem(const CString& staged, const QuarantineInfoRecord& item) {
  if (!EnterQuarantine(staged, item.aqzPath)) return false;
  Step();
  return item.Write();
}

// One staged file of a process cut short; false when it has to stay. `soleCopy`: the
// file is nowhere else (it left its place, or the item was taken apart for it).
bool Settle(const CString& staged, bool itemWhole, bool soleCopy, const QuarantineInfoRecord& item) {
  if (itemWhole) {
    // The item stands: the staged file is a copy of it.
  } else if (!soleCopy) {
    // A quarantine that never went through: the name it was made from is taken only
    // once the item stands, so the file never left its place.
  } else if (MoveBack(staged, item)) {
    CLogFile::Print(u"  Staged file back in place : %s \n", item.path);
    // A record whose content never came, or one a restore cut short left behind.
    if (SysUtil::FileExists(item.aqiPath)) SysUtil::ForceDeleteFile(item.aqiPath);
    return true;
  } else if (wfs::PinnedPath placed; placed.OpenFile(item.path) && HoldsContentOf(placed, staged, false)) {
    // Placed whole before the process was cut short.
  } else if (MakeItem(staged, item)) {
    CLogFile::Print(u"  Staged file to quarantine : %s \n", item.aqiPath);
  } else {
    CLogFile::Print(u"  Error!! : Staged file kept : %s \n", staged);
    return false;
  }
  CLogFile::Print(u"  Delete staged : %s \n", staged);
  Step();
  return wfs::DeleteFile(staged) || !wfs::Exists(staged);
}

}  // namespace

void SetStepHookForTests(std::function<void()> hook) { g_stepHook = std::move(hook); }

void Step() {
  if (g_stepHook) g_stepHook();
}

void TidyAtStart() {
  // Files whose move waits for the machine's restart, and the reboot move list's
  // entries, which the boot quarantine keeps for the next start.
  std::set<std::u16string> waiting;
  for (const wfs::PendingRename& p : wfs::PendingRenames()) {
    waiting.insert(text::Upper(wfs::Normalize(p.from)));
    if (!p.to.empty()) waiting.insert(text::Upper(wfs::Normalize(p.to)));
  }
  CRebootMoveList list;
  if (list.Load())
    for (const CString& p : list.m_paths) waiting.insert(text::Upper(wfs::Normalize(p)));

  // The staging folder's files by item: "<base>.<suffix>".
  const CString stage = StagingDir(true);
  std::map<std::u16string, std::vector<CString>> byItem;
  for (const wfs::FindData& f : wfs::List(StagingDir(false))) {
    if (f.attributes & win::FILE_ATTRIBUTE_DIRECTORY) continue;
    const CString path = stage + f.name;
    if (f.name.rfind(u".~", 0) == 0) {
      // A record's interrupted write: never the only copy of anything.
      wfs::DeleteFile(path);
      continue;
    }
    const size_t dot = f.name.find(u'.');
    byItem[text::Upper(f.name.substr(0, dot))].push_back(f.name);
  }
  for (const auto& [base, names] : byItem) {
    bool waits = false;
    for (const CString& n : names) waits = waits || waiting.count(text::Upper(wfs::Normalize(stage + n)));
    if (waits) continue;
    QuarantineInfoRecord item;
    CString recordName;
    for (const CString& n : names)
      if (text::EqualsNoCase(SysUtil::GetFileExtension(n, true), u".rec")) recordName = n;
    const bool known = !recordName.empty() && item.Read(stage + recordName);
    const bool itemWhole = known && ItemWhole(item.aqiPath, item.aqzPath);
    if (itemWhole) {
      FixItemPath(item);
      // A quarantine that went through takes the name in the other account's folder
      // too, when that still holds what the item holds.
      const CString kind = text::FromUtf8(kQuarantineRecord);
      wfs::PinnedPath original;
      if (recordName.size() > kind.size() &&
          text::EqualsNoCase(recordName.substr(recordName.size() - kind.size()), kind) &&
          original.OpenFile(item.path) && HoldsContentOf(original, item.aqzPath, true)) {
        CLogFile::Print(u"  Quarantine finished : %s \n", item.path);
        original.RemoveNameIfSame();
      }
    }
    bool kept = false;
    // The staged files first, then what only accompanies them (an engine's
    // temporaries, the record).
    for (const CString& n : names) {
      const CString ext = SysUtil::GetFileExtension(n, true);
      const bool source = text::EqualsNoCase(ext, u".src");
      if (!source && !text::EqualsNoCase(ext, u".aqz") && !text::EqualsNoCase(ext, u".rst")) continue;
      // A file staged for a quarantine left its place only when the engine took it or
      // queued it for the restart (a pending record stands then); one moved by the
      // restart (".aqz") or by a restore (".rst") is the only copy.
      const bool soleCopy =
          !source || (known && (wfs::Exists(item.aqiPath) || wfs::Exists(item.aqiPath + u"~")));
      if (!known) {
        CLogFile::Print(u"  Error!! : Staged file kept : %s \n", stage + n);
        kept = true;
      } else if (!Settle(stage + n, itemWhole, soleCopy, item)) {
        kept = true;
      }
    }
    if (kept || !known) continue;
    for (const CString& n : names) {
      if (!wfs::Exists(stage + n)) continue;
      if (n != recordName) CLogFile::Print(u"  Delete staged : %s \n", stage + n);
      if (n != recordName) wfs::DeleteFile(stage + n);
    }
    Step();
    wfs::DeleteFile(stage + recordName);
  }

  FinishCutQuarantines();

  const CString q = SysUtil::GetQuarantineDir(true);
  std::vector<CString> gone;
  {
    CRegistry key;
    if (!key.Open(win::HKEY_LOCAL_MACHINE, OwnerKey(), win::KEY_READ)) return;
    CString name;
    for (DWORD i = 0; key.EnumValue(i, name); ++i)
      if (!wfs::Exists(q + name) && !wfs::Exists(q + name + u"~")) gone.push_back(name);
  }
  for (const CString& name : gone) CRegistry::DeleteValue(OwnerKey(), name);
}

}  // namespace PinnedQuarantine
