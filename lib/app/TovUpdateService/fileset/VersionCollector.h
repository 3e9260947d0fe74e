#pragma once
// The versions the update service records and reports after each fileset step:
// the program's own version and file time, its signature data and engine versions,
// and the "BD" engine's data and engine versions from the slots' update.txt.
#include "platform/text/Text.h"

struct VersionInfo {
  CString programVersion;   // ProductVersion of <module>\Vantrel.exe, commas as dots
  CString programFileTime;  // its last-write time, "%Y%m%d%H%M%S"
  CString dataVersion;      // "DB_VER" of <module>\Tov\TovSigList.dat, commas as dots
  CString engineVersion;    // ProductVersion of <module>\Tov\TovEngine.dll, commas as dots
  CString bdDataVersion;    // signature number "." date "%Y%m%d"
  CString bdEngineVersion;  // update.txt version + ".0.0"
};

// One parsed update.txt.
struct EngineUpdateInfo {
  CString signatureNumber;
  CString date;  // "%Y%m%d"
  CString dataVersion;
  CString engineVersion;
};

namespace TovUtil {

// Fills what it can; a value that cannot be had stays empty. Always true.
bool GetVersionInfo(VersionInfo& out);
// Lines 2 to 4 of an update.txt; false when it cannot be read or has fewer than
// four lines. The time counts seconds from 1971-01-01 00:00:00, without a zone.
bool ReadEngineUpdateInfo(const CString& path, EngineUpdateInfo& out);
// The newer of the two slots' Plugins\update.txt (a tie takes the inactive slot's).
bool GetEngineUpdateInfo(EngineUpdateInfo& out);

}  // namespace TovUtil
