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

// A fresh machine may lack a system folder on the way (common application data).
void CreateFolder(const CString& dir) {
  if (!SysUtil::DirectoryExists(dir)) wfs::CreateDirectoryTree(dir);
}

void CreateFolders() {
  CreateFolder(SysUtil::GetTovDir(false));
  CreateFolder(SysUtil::GetApLogDir(false));
  CreateFolder(SysUtil::GetModuleTempDir(false));
  CreateFolder(SysUtil::GetTovTmpDir());
  CreateFolder(SysUtil::GetFolderPath(SysUtil::CSIDL_COMMON_APPDATA, true) + u"Tovin");
  CreateFolder(SysUtil::GetTovArcTmpDir());
  CreateFolder(SysUtil::GetBdDir(false));
}

// The staged file goes back where it came from when it cannot enter quarantine.
void MoveBack(const CString& staged, const CString& origin) {
  if (wfs::MoveFile(staged, origin, false)) return;
  if (wfs::CopyFile(staged, origin, true)) {
    SysUtil::ForceDeleteFile(staged);
    return;
  }
  wfs::MoveFileDelayUntilReboot(staged, origin);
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

}  // namespace

void BootQuarantine() {
  const CString q = SysUtil::GetQuarantineDir(true);
  CLogFile::Print(u"** Boot Quarantine Start \n");
  CRebootMoveList list;
  if (list.Load()) {
    CLogFile::Print(u"  --- Boot Move File List --------------------------------\n");
    for (const auto& p : list.m_paths) CLogFile::Print(u"  %s \n", p);
    CLogFile::Print(u"  --------------------------------------------------------\n");
    for (const auto& entry : list.m_paths) {
      const CString p = CPath::GetFullPath(entry);
      if (!SysUtil::FileExists(p)) {
        CLogFile::Print(u"  Error!! : not exist file %s \n", p);
        continue;
      }
      const CString n = SysUtil::GetFileName(p);
      const size_t dot = n.find_last_of(u'.');
      const CString b = dot == CString::npos ? n : n.substr(0, dot);
      const CString pending = q + b + u".aqi~";
      if (!SysUtil::FileExists(pending)) {
        CLogFile::Print(u"  Error!! : not exist file(aqi) %s \n", p);
        continue;
      }
      const CString copy = q + n;
      if (wfs::CopyFile(p, copy, true) && ScrambleFile(copy)) {
        SysUtil::ForceDeleteFile(p);
        QuarantineInfoRecord rec;
        if (rec.Read(pending)) {
          // The final record goes beside its content, whatever path the pending one named.
          rec.aqiPath = q + b + u".aqi";
          if (rec.Write()) SysUtil::ForceDeleteFile(pending);
        }
      } else {
        CLogFile::Print(u"  Error!! : CopyFile(ChangeBitFile) %s \n", p);
        QuarantineInfoRecord rec;
        const bool read = rec.Read(pending);
        SysUtil::ForceDeleteFile(pending);
        if (read) MoveBack(p, rec.path);
      }
    }
  } else {
    CLogFile::Print(u"RebootMoveFile.dat not exeist \n");
  }
  std::vector<CString> files;
  SysUtil::ListFiles(SysUtil::GetQuarantineDir(false), files, false);
  for (const auto& f : files)
    if (!f.empty() && f.back() == u'~') wfs::MoveFile(f, f.substr(0, f.size() - 1), false);
  CLogFile::Print(u"** Boot Quarantine end \n");
}

void CheckQuarantineFiles() {
  const CString dir = SysUtil::GetQuarantineDir(false);
  CLogFile::Print(u"** Cheak Quarantine File start \n");
  std::vector<CString> files, dirs;
  SysUtil::ListFilesAndDirs(dir, files, dirs, false);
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
      records.push_back(f);
    } else if (ext == u".aqz") {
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
