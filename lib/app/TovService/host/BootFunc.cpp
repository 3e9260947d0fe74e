#include "host/BootFunc.h"

#include <vector>

#include "common/DateUtil.h"
#include "common/LogFile.h"
#include "common/Path.h"
#include "common/RegSettings.h"
#include "common/Registry.h"
#include "common/SysUtil.h"
#include "common/SystemInfo.h"
#include "common/TovUtil.h"
#include "host/PinnedQuarantine.h"
#include "platform/fs/OwnerOnlyFiles.h"
#include "host/RebootMoveList.h"
#include "host/WscMonitor.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/PendingRename.h"
#include "platform/module/Module.h"
#include "protection/QuarantineInfoRecord.h"

namespace {

constexpr const char16_t* kSafeBootKeys[] = {u"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Minimal\\",
                                             u"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\"};
constexpr const char16_t* kSafeBootNames[] = {u"Minimal", u"Network"};
constexpr const char16_t* kRunKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char16_t* kUninstallKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

void InitScheduleDates() {
  const CString now = DateUtil::FormatNow(u"%Y%m%d%H%M%S");
  if (CRegSettings::GetLastScheduleDate_Normal().empty()) CRegSettings::SetLastScheduleDate_Normal(now);
  if (CRegSettings::GetLastScheduleDate_Detail().empty()) CRegSettings::SetLastScheduleDate_Detail(now);
}

void EnsureSafeModeStart() {
  for (int i = 0; i < 2; ++i) {
    const CString key = CString(kSafeBootKeys[i]) + u"TovService";
    const CString value = CRegistry::GetStringValue(win::HKEY_LOCAL_MACHINE, key, u"", u"");
    if (text::EqualsNoCase(value, u"service")) continue;
    CLogFile::Print(u"Not Exist : HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\%s - TovService \n",
                    kSafeBootNames[i]);
    CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, key, u"", u"Service");
  }
}

void EnsureAgentLogonStart() {
  if (CRegistry::ValueExists(kRunKey, u"Vantrel")) return;
  CLogFile::Print(u"Not Exist : HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run \n");
  CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, kRunKey, u"Vantrel",
                            Format(u"\"%s%s\" /boot_run", SysUtil::GetModuleDir(true), u"TovAgent.exe"));
}

// A fresh machine may lack a system folder on the way (common application data). The
// program folder may be open to users: a folder another account made there first is
// refused (logged), never taken for ours.
void CreateFolder(const CString& dir) { SysUtil::EnsureOwnFolder(dir); }

void CreateFolders() {
  CreateFolder(SysUtil::GetTovDir(false));
  CreateFolder(SysUtil::GetApLogDir(false));
  CreateFolder(SysUtil::GetModuleTempDir(false));
  CreateFolder(SysUtil::GetTovTmpDir());
  CreateFolder(SysUtil::GetFolderPath(SysUtil::CSIDL_COMMON_APPDATA, true) + u"Tovin");
  CreateFolder(SysUtil::GetTovArcTmpDir());
  CreateFolder(SysUtil::GetBdDir(false));
}

void RegisterShellExtension() {
  if (CRegistry::KeyExists(win::HKEY_CLASSES_ROOT, CString(u"CLSID\\") + TovUtil::kTovCtxClsid)) return;
  CLogFile::Print(u"** Regist TovCtx.dll (When installing it, it was not registered) \n");
  mod::HMODULE h = mod::LoadLibrary(SysUtil::GetModuleDir(true) + u"TovCtx.dll");
  if (!h) {
    CLogFile::Print(u"Error!! : TovCtx.dll LoadLibrary() NG \n");
    return;
  }
  using PFN = HRESULT (*)();
  if (auto reg = reinterpret_cast<PFN>(mod::GetProcAddress(h, "DllRegisterServer"))) reg();
  mod::FreeLibrary(h);
}

void RecordInstalledSize() {
  CSystemInfo info;
  info.Collect();
  if (info.GetInfo().osCode != 14) return;
  const CString key = CString(kUninstallKey) + kProductGuid;
  if (CRegistry::ValueExists(key, u"EstimatedSize")) return;
  std::vector<CString> files;
  SysUtil::ListFiles(SysUtil::GetModuleDir(false), files, true);
  uint32_t total = 0;
  for (const auto& f : files) {
    const int64_t size = SysUtil::GetFileSize64(f);
    if (size > 0) total += static_cast<uint32_t>(size);
  }
  const DWORD kb = total >> 10;
  CLogFile::Print(u"Write registry  EstimatedSize = %d \n", kb);
  CRegistry::SetDwordValue(key, u"EstimatedSize", kb);
}

// Whether the machine's next start still has to move a file to that path.
bool MoveQueuedTo(const CString& path, const std::vector<wfs::PendingRename>& queue) {
  const std::u16string target = wfs::Normalize(path);
  for (const wfs::PendingRename& p : queue)
    if (!p.to.empty() && text::EqualsNoCase(wfs::Normalize(p.to), target)) return true;
  return false;
}

// The pending record of a staged file: the quarantine folder, the file's base name, ".aqi~".
CString PendingRecordOf(const CString& q, const CString& staged) {
  const CString n = SysUtil::GetFileName(staged);
  const size_t dot = n.find_last_of(u'.');
  return q + (dot == CString::npos ? n : n.substr(0, dot)) + u".aqi~";
}

// Whether the item's record names the path the pending record names.
bool ItemOfSamePath(const CString& aqiPath, const CString& pending) {
  QuarantineInfoRecord item, waiting;
  return item.Read(aqiPath) && waiting.Read(pending) && text::EqualsNoCase(item.path, waiting.path);
}

}  // namespace

void BootQuarantine() {
  const CString q = SysUtil::GetQuarantineDir(true);
  CLogFile::Print(u"** Boot Quarantine Start \n");
  CRebootMoveList list;
  // Entries left for a later start: their move waits for the machine's restart (the
  // service started again before the machine did), or the file could neither enter
  // quarantine nor go back. They keep their place and their records stay pending.
  CRebootMoveList left;
  std::vector<CString> pendingKept;
  auto keep = [&](const CString& entry, const CString& pending) {
    left.m_paths.push_back(entry);
    pendingKept.push_back(pending);
  };
  // The list stays until its entries are dealt with and is then replaced whole, so a
  // start cut short works it off again: every step below can be taken twice.
  if (list.Load()) {
    CLogFile::Print(u"  --- Boot Move File List --------------------------------\n");
    for (const auto& p : list.m_paths) CLogFile::Print(u"  %s \n", p);
    CLogFile::Print(u"  --------------------------------------------------------\n");
    const std::vector<wfs::PendingRename> queue = wfs::PendingRenames();
    for (const auto& entry : list.m_paths) {
      const CString p = CPath::GetFullPath(entry);
      const CString n = SysUtil::GetFileName(p);
      const CString pending = PendingRecordOf(q, p);
      const CString b = pending.substr(q.size(), pending.size() - q.size() - 5);
      const CString copy = q + n;
      const CString final = q + b + u".aqi";
      if (!SysUtil::FileExists(p)) {
        if (MoveQueuedTo(p, queue)) {
          CLogFile::Print(u"  Wait for restart : %s \n", p);
          keep(entry, pending);
          continue;
        }
        if (PinnedQuarantine::ItemWhole(final, copy) &&
            (!SysUtil::FileExists(pending) || ItemOfSamePath(final, pending))) {
          // Done by a start cut short before its last removal.
          if (SysUtil::FileExists(pending)) SysUtil::ForceDeleteFileDurably(pending);
          continue;
        }
        CLogFile::Print(u"  Error!! : not exist file %s \n", p);
        continue;
      }
      // Done only when the item holds this very file: another item may have the name.
      if (!PinnedQuarantine::ItemHolds(final, copy, p)) {
        if (!SysUtil::FileExists(pending)) {
          CLogFile::Print(u"  Error!! : not exist file(aqi) %s \n", p);
          continue;
        }
        // The content whole and durable first, then its record, and only then does the
        // staged file go: a cut at any point leaves the file at one of the two places.
        // A record that stands at the item's name already belongs to another item: the
        // copy fails, and the file is kept.
        QuarantineInfoRecord rec;
        const bool read = rec.Read(pending);
        bool entered = read && !SysUtil::FileExists(final) && PinnedQuarantine::EnterQuarantine(p, copy);
        PinnedQuarantine::Step();
        if (entered) {
          // The final record goes beside its content, whatever path the pending one named.
          rec.aqiPath = final;
          entered = rec.Write();
          if (!entered) SysUtil::ForceDeleteFile(copy);
          PinnedQuarantine::Step();
        }
        if (!entered) {
          CLogFile::Print(u"  Error!! : CopyFile(ChangeBitFile) %s \n", p);
          if (read && PinnedQuarantine::MoveBack(p, rec)) {
            PinnedQuarantine::Step();
            SysUtil::ForceDeleteFileDurably(pending);
          } else {
            // Neither place could take it: the staged file waits for the next start.
            CLogFile::Print(u"  Error!! : Boot move kept : %s \n", p);
            keep(entry, pending);
          }
          continue;
        }
      }
      SysUtil::ForceDeleteFileDurably(p);
      PinnedQuarantine::Step();
      if (SysUtil::FileExists(pending)) SysUtil::ForceDeleteFileDurably(pending);
      PinnedQuarantine::Step();
    }
    if (!left.ReplaceAt(q + REBOOT_MOVE_FILE_NAME)) CLogFile::Print(u"  Error!! : RebootMoveFile.dat write NG \n");
    PinnedQuarantine::Step();
  } else {
    CLogFile::Print(u"RebootMoveFile.dat not exeist \n");
  }
  std::vector<CString> files;
  SysUtil::ListFiles(SysUtil::GetQuarantineDir(false), files, false);
  for (const auto& f : files) {
    if (f.empty() || f.back() != u'~') continue;
    bool waits = false;
    for (const auto& r : pendingKept) waits = waits || text::EqualsNoCase(r, f);
    if (!waits) wfs::MoveFile(f, f.substr(0, f.size() - 1), false);
  }
  CLogFile::Print(u"** Boot Quarantine end \n");
}

void CheckQuarantineFiles() {
  const CString dir = SysUtil::GetQuarantineDir(false);
  CLogFile::Print(u"** Cheak Quarantine File start \n");
  std::vector<CString> files, dirs;
  // Every entry, also those whose names begin with a dot: the temporary files of an
  // interrupted write are no items either, and may hold a file's raw bytes.
  for (const wfs::FindData& e : wfs::List(dir)) {
    const CString path = dir + u"\\" + e.name;
    if (e.attributes & win::FILE_ATTRIBUTE_DIRECTORY) dirs.push_back(path);
    else files.push_back(path);
  }
  for (const auto& d : dirs) {
    CLogFile::Print(u"  Delete Trash0 : %s \n", d);
    SysUtil::DeleteDirectoryTree(d, true, true);
  }
  std::vector<CString> records, contents;
  for (const auto& f : files) {
    const CString name = SysUtil::GetFileName(f);
    if (name == REBOOT_MOVE_FILE_NAME) continue;
    const CString ext = SysUtil::GetFileExtension(f, true);
    if (ext == u".aqi") {
      // The agent lists the records: one the engine wrote root's alone (a pending
      // one made whole at this start) is made readable.
      wfs::SetFileModeNoFollow(f, 0644);
      records.push_back(f);
    } else if (ext == u".aqz") {
      // Earlier builds left content readable by every account.
      PinnedQuarantine::SetContentMode(f);
      contents.push_back(f);
    } else if (ext != u".aqi~" && ext != u".aqz~") {
      CLogFile::Print(u"  Delete Trash1 : %s \n", f);
      SysUtil::ForceDeleteFile(f);
    }
  }
  for (const auto& r : records) {
    QuarantineInfoRecord rec;
    if (!rec.Read(r)) continue;  // unreadable: left in place, claims nothing
    // A log-only item is a record alone; its content is kept all the same.
    if (rec.action == 1) {
      for (auto it = contents.begin(); it != contents.end(); ++it)
        if (text::EqualsNoCase(*it, rec.aqzPath)) {
          contents.erase(it);
          break;
        }
      continue;
    }
    if (!SysUtil::FileExists(rec.aqzPath)) {
      CLogFile::Print(u"  Delete Trash2 : %s \n", r);
      SysUtil::ForceDeleteFile(r);
    }
    for (auto it = contents.begin(); it != contents.end(); ++it)
      if (text::EqualsNoCase(*it, rec.aqzPath)) {
        contents.erase(it);
        break;
      }
  }
  for (const auto& c : contents) {
    CLogFile::Print(u"  Delete Trash3 : %s \n", c);
    SysUtil::ForceDeleteFile(c);
  }
  CLogFile::Print(u"** Cheak Quarantine File end \n");
}

void BootFunc() {
  CLogFile::Print(u"** Boot Func Start \n");
  InitScheduleDates();
  EnsureSafeModeStart();
  EnsureAgentLogonStart();
  CreateFolders();
  SysUtil::DeleteDirectoryTree(SysUtil::GetTovArcTmpDir(), true, false);
  BootQuarantine();
  PinnedQuarantine::TidyAtStart();
  CheckQuarantineFiles();
  RegisterShellExtension();
  RecordInstalledSize();
  if (TovUtil::IsPreviousVersionInstalled()) {
    CLogFile::Print(u"** Vantrel V5 exeist. uninstall start (back grand uninstall) \n");
    TovUtil::UninstallPreviousVersion();
  }
  if (CRegSettings::GetLastScanStatus() == 20) CRegSettings::SetLastScanStatus(9);
  CLogFile::Print(u"** Boot Func end \n");
}
