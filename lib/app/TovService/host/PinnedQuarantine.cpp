#include "host/PinnedQuarantine.h"

#include <atomic>
#include <set>

#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "common/Registry.h"
#include "common/SysUtil.h"
#include "host/ServiceGlobals.h"
#include "platform/fs/OwnerOnlyFiles.h"
#include "platform/fs/PendingRename.h"
#include "platform/fs/PinnedPath.h"
#include "platform/registry/Registry.h"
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
  return text::ToUtf8(name) + suffix;
}

// The real-time scanner lets the quarantiner's own accesses to the staged file pass.
class RestoreListEntry {
 public:
  explicit RestoreListEntry(const CString& path) : m_path(path) {
    if (g_pOnAccessMgr && !m_path.empty()) g_pOnAccessMgr->AddRestoreFile(m_path);
  }
  ~RestoreListEntry() {
    if (g_pOnAccessMgr && !m_path.empty()) g_pOnAccessMgr->RemoveRestoreFile(m_path);
  }
  RestoreListEntry(const RestoreListEntry&) = delete;
  RestoreListEntry& operator=(const RestoreListEntry&) = delete;

 private:
  CString m_path;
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

// A new item: its names made durable, its file's owner recorded.
void Keep(const QuarantineInfoRecord& item, const Owner& owner) {
  SecureNames(item);
  wfs::SyncFolderOf(item.aqiPath);
  SaveOwner(item.aqiPath, owner);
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
  const Owner owner{file.OwnerUid(), file.OwnerGid(), file.Mode()};
  if (!file.ChangeableByOthers()) {
    const int r = EngineQuarantine(quarantiner, item);
    if (r >= 0) Keep(item, owner);
    return r;
  }

  wfs::PinnedPath stage;
  if (!OpenStaging(stage)) return -1;
  const std::string name = StagingName(item.aqiPath, ".src");
  if (!wfs::LinkOrCopyInto(file, stage, name)) {
    CLogFile::Print(u"Error!! : Quarantine staging NG (err=%d) : %s \n", win::GetLastError(), item.path);
    return -1;
  }
  QuarantineInfoRecord call = item;
  call.path = StagingDir(true) + text::FromUtf8(name);
  int r;
  {
    RestoreListEntry pass(call.path);
    r = EngineQuarantine(quarantiner, call);
  }
  if (r < 0) {
    wfs::RemoveFrom(stage, name);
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
  return r;
}

namespace {

// The held folder of the item's path, when nothing stands at its name.
bool OpenDestination(const QuarantineInfoRecord& item, wfs::PinnedPath& dest) {
  if (dest.OpenParent(item.path, true) && dest.NameFree()) return true;
  CLogFile::Print(u"Error!! : Restore path refused (err=%d) : %s \n", win::GetLastError(), item.path);
  return false;
}

// Moves the file `name` of the held folder to the item's place with its owner.
bool PlaceAsNew(const wfs::PinnedPath& folder, const std::string& name, const wfs::PinnedPath& dest,
                const QuarantineInfoRecord& item) {
  const Owner owner = LoadOwner(item.aqiPath);
  if (!wfs::MoveIntoAsNew(folder, name, dest, owner.uid, owner.gid, owner.mode)) {
    CLogFile::Print(u"Error!! : Restore path taken (err=%d) : %s \n", win::GetLastError(), item.path);
    return false;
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
  call.path = StagingDir(true) + text::FromUtf8(name);
  RestoreListEntry pass(call.path);
  if (!quarantiner->Restore(&call)) return false;
  if (PlaceAsNew(stage, name, dest, item)) return true;
  // Back into quarantine under the same names, as it was.
  QuarantineInfoRecord back = item;
  back.path = call.path;
  if (EngineQuarantine(quarantiner, back) == 0) {
    back.path = item.path;
    back.Write();
    SecureNames(back);
  } else {
    CLogFile::Print(u"Error!! : Restore NG, file kept in %s \n", call.path);
  }
  return false;
}

bool MoveBack(const CString& staged, const QuarantineInfoRecord& item) {
  wfs::PinnedPath folder, dest;
  if (!folder.OpenFolder(SysUtil::GetParentDir(staged), false, 0) || !OpenDestination(item, dest)) return false;
  return PlaceAsNew(folder, text::ToUtf8(SysUtil::GetFileName(staged)), dest, item);
}

void TidyAtStart() {
  std::set<std::u16string> waiting;
  for (const wfs::PendingRename& p : wfs::PendingRenames()) {
    waiting.insert(text::Upper(wfs::Normalize(p.from)));
    if (!p.to.empty()) waiting.insert(text::Upper(wfs::Normalize(p.to)));
  }
  const CString stage = StagingDir(true);
  for (const wfs::FindData& f : wfs::List(StagingDir(false))) {
    const CString path = stage + f.name;
    if (f.attributes & win::FILE_ATTRIBUTE_DIRECTORY) continue;
    if (waiting.count(text::Upper(wfs::Normalize(path)))) continue;
    CLogFile::Print(u"  Delete staged : %s \n", path);
    wfs::DeleteFile(path);
  }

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
