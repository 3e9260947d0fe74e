#pragma once
// Security of files and folders as GetNamedSecurityInfoW / SetNamedSecurityInfoW with
// SE_FILE_OBJECT see it: the discretionary access list and the owner.
//
// Linux backing: the list is the extended attribute "user.tov.acl" of the file,
// encoded as the registry encodes key lists; the owner is "user.tov.owner" (SID
// text). A file without a list of its own takes the inheritable entries of its
// folders (object-inherit for files, container-inherit for folders) up to a
// protected list; a file without an owner record is owned by Administrators, as the
// files the services create are. The lists are kept and checked for changes of the
// security itself; they do not govern reading or writing the file's data.
//
// Access rules (the caller acts as reg::ProcessSids()):
// - replacing the list needs WRITE_DAC: the owner always has it, others when the
//   effective list grants it and does not deny it;
// - changing the owner needs WRITE_OWNER, or SeTakeOwnershipPrivilege enabled, and a
//   new owner among the caller's SIDs (else ERROR_INVALID_OWNER); with
//   SeRestorePrivilege enabled any SID may be set.
// Errors: ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_ACL,
// ERROR_INVALID_OWNER, ERROR_INVALID_DATA for a damaged record.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace win {

// File rights used by the services' access lists.
constexpr DWORD FILE_READ_DATA = 0x0001;
constexpr DWORD FILE_DELETE_CHILD = 0x0040;
constexpr DWORD FILE_ALL_ACCESS = 0x1F01FF;

// A file's list has the shape of a key's.
using FileAcl = KeyAcl;

// The effective list (own entries, then inherited ones flagged INHERITED_ACE);
// present = false when neither the file nor a folder above it has one.
DWORD GetNamedFileAcl(WStr path, FileAcl& acl);
// Replaces the file's own list (inherited entries are dropped unless the list is
// protected, as SetNamedSecurityInfoW does); present = false removes it.
DWORD SetNamedFileAcl(WStr path, const FileAcl& acl);
DWORD GetNamedFileOwner(WStr path, std::string& ownerSid);
DWORD SetNamedFileOwner(WStr path, const std::string& ownerSid);

}  // namespace win

namespace sec {

constexpr const char* kSidSystem = "S-1-5-18";
constexpr const char* kSidAdministrators = "S-1-5-32-544";
constexpr const char* kSidAuthenticatedUsers = "S-1-5-11";
constexpr const char* kSidUsers = "S-1-5-32-545";

// The stored form of an access list, shared by files and registry keys: a version
// byte 1, a protected flag, then per entry type, flags, the 32-bit mask
// (little-endian), a 16-bit SID length and the SID text.
std::vector<uint8_t> EncodeAcl(const win::KeyAcl& acl);
// False for a damaged record.
bool DecodeAcl(const std::vector<uint8_t>& bytes, win::KeyAcl& acl);

}  // namespace sec
