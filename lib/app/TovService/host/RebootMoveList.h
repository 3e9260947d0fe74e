#pragma once
// "RebootMoveFile.dat" in the quarantine folder: files that could only be moved
// into quarantine at the next restart. Written by the scan engine, consumed at
// every start of the service.
#include <vector>

#include "platform/archive/Archive.h"
#include "platform/text/Text.h"

constexpr const char16_t* REBOOT_MOVE_FILE_NAME = u"RebootMoveFile.dat";

class CRebootMoveList {
 public:
  CRebootMoveList() = default;

  // Reads the list from the quarantine folder and deletes the file, whatever the
  // result; false when it cannot be opened (it then stays) or parsed.
  bool Load();
  // The same for a list file at the given path.
  bool LoadFrom(const CString& path);
  // Writes the list to the given path (the engine's side of the file).
  bool StoreTo(const CString& path);
  // Loading appends each path; a malformed list leaves the list empty.
  bool Serialize(CArchive& ar);

  std::vector<CString> m_paths;
  CString m_version = u"6.000";
};
