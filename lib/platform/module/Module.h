#pragma once
// Program modules: the running program's own path and libraries loaded at run
// time by their Windows path (LoadLibraryW / GetProcAddress / FreeLibrary).
// A ".dll" here is a shared object of this build under its Windows file name.
#include <cstdint>
#include <string>

#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace mod {

using HMODULE = void*;

// GetModuleFileNameW(NULL): the running program's full Windows path, mapped back
// through the mount table from the host path of the executable; "" when no mount
// covers it.
CString GetModuleFileName();
// The folder of GetModuleFileName with its trailing backslash; "" when that is "".
CString GetModuleFolder();
// Tests that run a program's code inside the test binary name the program file it
// stands for; "" restores the real one.
void SetModuleFileNameOverride(WStr winPath);

// LoadLibraryW of a full Windows path: null and the last error (126 when the file is
// missing or is no loadable library) on failure. Symbols stay local to the library.
HMODULE LoadLibrary(WStr winPath);
// GetProcAddress by name: null and error 127 when the library has no such export.
void* GetProcAddress(HMODULE module, const char* name);
bool FreeLibrary(HMODULE module);

// String resources. A library carries its string table as the exported array
// "TovStringTable" of {id, text} entries, ended by an entry whose text is null.
struct StringResource {
  uint32_t id;
  const char16_t* text;
};
constexpr const char* kStringTableSymbol = "TovStringTable";
// LoadStringW: copies the string with that id into the buffer, cut to bufferChars - 1
// units and ended by a 0; the number of units copied, 0 (with ERROR_RESOURCE_NAME_NOT_FOUND)
// when the library has no such string or no table.
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
int LoadString(HMODULE module, uint32_t id, char16_t* buffer, int bufferChars);

}  // namespace mod
