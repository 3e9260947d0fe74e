#pragma once
// The shell's folder lookups and the few environment-driven folder calls:
// SHGetFolderPathW by CSIDL (for the process's own account or a given user),
// GetTempPathW, GetEnvironmentVariableW and GetLongPathNameW.
//
// Folders follow the layout of Windows Vista and later. The services run as the
// local system account, whose profile is "<Windows>\system32\config\systemprofile";
// a named user's profile is "C:\Users\<name>". Common folders are under
// "C:\ProgramData" and "C:\Users\Public". A 32-bit program on 64-bit Windows
// (platform setting "os.wow64" = 1, as the registry reads it) gets "C:\Program Files (x86)" and SysWOW64.
// Nothing is created by a lookup.
#include <cstdint>
#include <string>

#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace shell {

namespace csidl {
constexpr int CSIDL_DESKTOP = 0x0000;
constexpr int CSIDL_PROGRAMS = 0x0002;
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_FAVORITES = 0x0006;
constexpr int CSIDL_STARTUP = 0x0007;
constexpr int CSIDL_RECENT = 0x0008;
constexpr int CSIDL_SENDTO = 0x0009;
constexpr int CSIDL_STARTMENU = 0x000b;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
constexpr int CSIDL_TEMPLATES = 0x0015;
constexpr int CSIDL_COMMON_STARTMENU = 0x0016;
constexpr int CSIDL_COMMON_PROGRAMS = 0x0017;
constexpr int CSIDL_COMMON_STARTUP = 0x0018;
constexpr int CSIDL_COMMON_DESKTOPDIRECTORY = 0x0019;
constexpr int CSIDL_APPDATA = 0x001a;
constexpr int CSIDL_LOCAL_APPDATA = 0x001c;
constexpr int CSIDL_INTERNET_CACHE = 0x0020;
constexpr int CSIDL_COOKIES = 0x0021;
constexpr int CSIDL_HISTORY = 0x0022;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_WINDOWS = 0x0024;
constexpr int CSIDL_SYSTEM = 0x0025;
constexpr int CSIDL_PROGRAM_FILES = 0x0026;
constexpr int CSIDL_MYPICTURES = 0x0027;
constexpr int CSIDL_PROFILE = 0x0028;
constexpr int CSIDL_SYSTEMX86 = 0x0029;
constexpr int CSIDL_PROGRAM_FILESX86 = 0x002a;
constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x002b;
constexpr int CSIDL_COMMON_TEMPLATES = 0x002d;
constexpr int CSIDL_COMMON_DOCUMENTS = 0x002e;
// Flags that may be or-ed into a CSIDL; only the low byte selects the folder.
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr int CSIDL_FLAG_DONT_VERIFY = 0x4000;
}  // namespace csidl

// SHGetFolderPathW: the folder without a trailing backslash. user "" asks for the
// calling process's own account (the local system account), a name for that user
// (as a user token would). E_INVALIDARG for a CSIDL this system does not know.
HRESULT GetFolderPath(int csidl, WStr user, CString& out);

// GetTempPathW: the first of TMP, TEMP and USERPROFILE that holds an absolute
// Windows path, else the Windows folder; always with a trailing backslash.
CString GetTempPath();

// GetEnvironmentVariableW of the process's environment; false (ERROR_ENVVAR_NOT_FOUND)
// when unset.
constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
bool GetEnvironmentVariable(WStr name, CString& out);

// GetLongPathNameW: every component replaced by the name it has on disk; a short
// (8.3) alias such as "PROGRA~1" is matched against the folder's long names. ""
// with ERROR_FILE_NOT_FOUND when a component does not exist.
CString GetLongPathName(WStr path);
// The 8.3 alias Windows would give the index-th (from 1) name of a folder that
// shares the alias's stem; the name itself when it is already a valid short name.
CString ShortNameOf(WStr longName, int index);

// ShellExecuteW of a program with the verb "open" or "runas" (null counts as
// "open"; this machine has no elevation prompt, so "runas" starts it alike). The
// result is above 32 when the program started; otherwise SE_ERR_FNF for a missing
// program, SE_ERR_NOASSOC for another verb, SE_ERR_ACCESSDENIED when it could not run.
constexpr intptr_t SE_ERR_FNF = 2;
constexpr intptr_t SE_ERR_ACCESSDENIED = 5;
constexpr intptr_t SE_ERR_NOASSOC = 31;
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
intptr_t ShellExecute(const char16_t* verb, WStr file, WStr parameters, WStr directory, int showCommand);

}  // namespace shell
