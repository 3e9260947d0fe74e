#pragma once
// SysUtil: the system helpers both services share. Free functions only; each call
// reads the system, the file system or the registry afresh.
#include <vector>

#include "platform/shell/Shell.h"
#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace SysUtil {

// CSIDL_* folder numbers for GetFolderPath and GetConsoleUserFolderPath.
using namespace shell::csidl;

// ---- Folders and product paths ----
// A "backslash" flag asks for one trailing '\' on the result.

// The folder of the running program's file.
CString GetModuleDir(bool backslash);
// <module>\Log\ (always with the backslash).
CString GetLogDir();
CString GetQuarantineDir(bool backslash);
// <module>\BD: the scan engine and its two signature slots.
CString GetBdDir(bool backslash);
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

// SHGetFolderPathW for the service's own account; "" when the call fails.
CString GetFolderPath(int csidl, bool backslash);

}  // namespace SysUtil
