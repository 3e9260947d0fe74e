#pragma once
// "RebootMoveFile.dat" in the quarantine folder: files that could only be moved
// into quarantine at the next restart. Written by the scan engine, worked off at
// every start of the service.
#include <vector>

#include "platform/archive/Archive.h"
#include "platform/text/Text.h"

constexpr const char16_t* REBOOT_MOVE_FILE_NAME = u"RebootMoveFile.dat";

class CRebootMoveList {
 public:
  CRebootMoveList() = default;

  // Reads the list from the quarantine folder; false when it cannot be opened or
  // parsed. The file stays until the entries are dealt with (ReplaceAt), so a start
  // cut short never loses a waiting entry; one that cannot be parsed is deleted.
  bool Load();
  // The same for a list file at the given path.
  bool LoadFrom(const CString& path);
  // Writes the list to the given path through a temporary name (the engine's side of
  // the file, and what is left of it after the start).
  bool StoreTo(const CString& path);
  // Replaces the file with what the list now holds: the file goes when it is empty.
  bool ReplaceAt(const CString& path);
  // Loading appends each path; a malformed list leaves the list empty.
  bool Serialize(CArchive& ar);

  std::vector<CString> m_paths;
  CString m_version = u"6.000";
};
