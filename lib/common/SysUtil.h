#pragma once
// SysUtil: the system helpers both services share. Free functions only; each call
// reads the system, the file system or the registry afresh.
#include <vector>

#include "common/SysUtilFile.h"
#include "common/SysUtilProcess.h"
#include "platform/shell/Shell.h"
#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace SysUtil {

// CSIDL_* folder numbers for GetFolderPath and GetConsoleUserFolderPath.
using namespace shell::csidl;

// ---- Folders and product paths ----
// A "backslash" flag asks for one trailing '\' on the result.

// Windows folders.
CString GetSystemDrive();  // "C"
CString GetSystem32Dir(bool backslash);
CString GetWindowsDir(bool backslash);
CString GetSystemFolderPath(bool backslash);  // CSIDL_SYSTEM
CString GetTempDir();                         // with its backslash
CString GetDriversDir(bool backslash);
CString GetDriverInstallDir();                // with its backslash
CString GetHostsFilePath();
// SHGetFolderPathW for the service's own account; "" when the call fails.
CString GetFolderPath(int csidl, bool backslash);
// The folder for the user logged on at the console; "" when nobody is, and also
// when that user's token cannot be had (never the service account's folder).
CString GetConsoleUserFolderPath(int csidl, bool backslash);
// Program Files; native asks for the 64-bit one on 64-bit Windows.
CString GetProgramFilesDir(bool backslash, bool native);
// The built-in browser's folders under <Windows>\SystemApps, each with a backslash.
void GetEdgeDirs(std::vector<CString>& dirs);
// Folder of the office suite's spreadsheet program (its registered local server),
// with a trailing backslash; "" when not found.
CString GetMicrosoftOfficeDir();

// The folder of the running program's file.
CString GetModuleDir(bool backslash);
// <module>\Log\ (always with the backslash).
CString GetLogDir();
CString GetQuarantineDir(bool backslash);
// <module>\BD: the scan engine and its two signature slots.
CString GetBdDir(bool backslash);
// The signature slot BdDirNo names (<module>\BD\Sig0 or Sig1) and the other one. A
// BdDirNo other than 0 or 1 is first rewritten as 0.
CString GetActiveSigDir(bool backslash);
CString GetInactiveSigDir(bool backslash);
// Flips BdDirNo: 0 becomes 1, anything else 0.
void SwitchSigDir();
CString GetApLogDir(bool backslash);
CString GetTovDir(bool backslash);
CString GetTovTmpDir();  // never with a backslash
CString GetModuleTempDir(bool backslash);
// <common application data>\Tovin\TovArcTmp, never with a backslash.
CString GetTovArcTmpDir();

CString GetTovUExcludePath();
CString GetTovSExcludePath();
CString GetTovRtExcludePath();
CString GetTovExcludePath();  // under <module>\Tov
CString GetTovDigiSignExcludePath();
CString GetTovConfigPath();

}  // namespace SysUtil
