#include "host/ClientOperation.h"

#include "common/LogFile.h"
#include "common/ProductGuid.h"
#include "common/RegSettings.h"
#include "common/Registry.h"
#include "common/SysUtil.h"
#include "common/SysUtilFile.h"
#include "common/TovUtil.h"
#include "host/RegisterExport.h"
#include "host/SysUtilUpdate.h"
#include "platform/fs/FileSystem.h"
#include "platform/shell/Shell.h"

namespace ClientOperation {
namespace {

constexpr int kUninstallShortcutString = 100;
const char16_t kShortcut[] = u"Vantrel.lnk";
const char16_t kMenuFolder[] = u"Vantrel";

CString TempDir() { return SysUtil::GetModuleDir(true) + u"Temp\\"; }

bool IsFile(WStr path) { return wfs::Exists(path) && !wfs::IsDirectory(path); }

// Copies a file over and removes the source only when the copy is whole.
void MoveFileOver(const CString& from, const CString& to) {
  if (!IsFile(from)) return;
  if (wfs::CopyFile(from, to, false)) wfs::DeleteFile(from);
}

void MoveFolderOver(const CString& from, const CString& to) {
  if (!wfs::IsDirectory(from)) return;
  if (SysUtil::CopyDirectoryTree(from, to)) SysUtil::DeleteDirectoryTree(from, true, true);
}

void HideUninstallEntry() {
  const CString key = UninstallKey();
  if (!CRegistry::KeyExists(win::HKEY_LOCAL_MACHINE, key)) return;
  // The entry is only deleted once its file holds all of it: otherwise it could
  // never come back.
  if (!CRegisterExport::ExportRegistry(u"HKEY_LOCAL_MACHINE", key, UninstallRegFile())) {
    CLogFile::Print(u"Error!! : RegisterExport.ExportRegistry() NG \n");
    return;
  }
  CRegistry::DeleteKeyTree(win::HKEY_LOCAL_MACHINE, key, true);
}

void RestoreUninstallEntry() {
  const CString key = UninstallKey();
  if (CRegistry::KeyExists(win::HKEY_LOCAL_MACHINE, key)) return;
  const CString file = UninstallRegFile();
  if (!IsFile(file)) return;
  if (CRegisterExport::ImportRegistry(file, win::HKEY_LOCAL_MACHINE, key)) wfs::DeleteFile(file);
}

}  // namespace

CString UninstallRegFile() { return TempDir() + u"QuarUninstallReg.reg"; }

CString UninstallKey() {
  return CString(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + kProductGuid;
}

void Apply() {
  const CString temp = TempDir();
  if (!wfs::IsDirectory(temp)) wfs::CreateDirectoryTree(temp);
  const CString desktop = SysUtil::GetFolderPath(shell::csidl::CSIDL_COMMON_DESKTOPDIRECTORY, true);
  const CString programs = SysUtil::GetFolderPath(shell::csidl::CSIDL_COMMON_PROGRAMS, true);
  const CString menuFolder = programs + kMenuFolder;
  const CString uninstallLink = TovUtil::LoadStringFormat(kUninstallShortcutString);

  if (CRegSettings::GetClientOperation() == 1) {
    if (!desktop.empty()) MoveFileOver(desktop + kShortcut, temp + kShortcut);
    if (!programs.empty()) MoveFolderOver(menuFolder, temp + kMenuFolder);
    HideUninstallEntry();
    TovUtil::RegisterTovCtxMenu(false);
    return;
  }

  if (!desktop.empty()) MoveFileOver(temp + kShortcut, desktop + kShortcut);
  if (!programs.empty()) MoveFolderOver(temp + kMenuFolder, menuFolder);
  RestoreUninstallEntry();
  TovUtil::RegisterTovCtxMenu(CRegSettings::GetConfigScanRMouse());

  const DWORD limitUninstall = CRegSettings::GetDword(u"ConfigLimitUninstall", 0);
  const bool haveLink = !uninstallLink.empty() && !programs.empty();
  if (limitUninstall == 0 || limitUninstall == 1) {
    if (haveLink) MoveFileOver(temp + uninstallLink, menuFolder + u"\\" + uninstallLink);
    RestoreUninstallEntry();
  } else if (limitUninstall == 2) {
    if (haveLink) MoveFileOver(menuFolder + u"\\" + uninstallLink, temp + uninstallLink);
    HideUninstallEntry();
  }
}

}  // namespace ClientOperation
