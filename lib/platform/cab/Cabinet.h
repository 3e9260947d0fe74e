#pragma once
// Cabinet files: the extraction (FDI) and MSZIP creation (FCI) sides of the system's
// cabinet library, backed by libgcab. Paths are Windows paths; member names are the
// cabinet's own ("sub\file.dat"). A member name that would leave the destination
// folder (absolute, a drive, "..", characters no Windows name may hold) makes the
// whole extraction fail before anything is written. Member times are DOS local
// times, as the cabinet format stores them. Failures set win::GetLastError():
// ERROR_BAD_FORMAT for a file that is no cabinet, a cabinet set or an unsafe member
// name; ERROR_FILE_NOT_FOUND for a missing source or cabinet; ERROR_FILE_TOO_LARGE for
// a cabinet whose members hold more than the extraction may write.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs/FileSystem.h"
#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace cab {

// Called once a member is in place, with its full Windows path; -1 stops the
// extraction (which then fails), any other value goes on.
using MemberDone = std::function<int(const std::u16string& path)>;

// True when the file starts like a single cabinet (no previous or next cabinet).
bool IsCabinet(WStr path);

// Extracts every member into destFolder (created when missing), subfolders of
// member names included; an existing file is replaced. Each member is written
// beside its target and renamed into place, so a failed extraction never leaves a
// half-written member. names (may be null) receives the member names placed, in
// order, also when a later member fails. maxBytes (0: none) bounds what the members
// hold together: the library writes each member at exactly the size the cabinet gives
// it, so a cabinet whose sizes add up to more fails before anything is written.
bool Extract(WStr cabPath, WStr destFolder, const MemberDone& done, std::vector<std::u16string>* names,
             uint64_t maxBytes = 0);

// Packs the files, each under its own file name (no folder part), into one MSZIP
// cabinet at cabPath, with their last-write times (local, DOS form) and their
// read-only, hidden, system and archive attributes. The cabinet is written to a
// temporary name and renamed, so a failure leaves no cabinet behind.
bool Create(const std::vector<std::u16string>& sources, WStr cabPath);

// A member given by its bytes: its own file name, last-write time and attributes.
struct MemberData {
  std::u16string name;
  const std::vector<uint8_t>* bytes = nullptr;
  wfs::FileTime lastWrite = 0;
  DWORD attributes = 0;
};
// Packs the members into one MSZIP cabinet held in memory (*out); no file is read.
bool CreateInMemory(const std::vector<MemberData>& members, std::vector<uint8_t>& out);

// A member name that stays inside its destination: relative, pieces separated by
// '\' or '/', none empty, "." or "..", no drive, no character Windows forbids.
// The name with '\' separators in out.
bool SafeMemberName(WStr name, std::u16string& out);

}  // namespace cab
