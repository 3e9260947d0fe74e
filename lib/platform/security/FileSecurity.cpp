/*
 * Stores access lists and owners of files and folders as extended attributes on the host file
 * system and works out the list that applies to an object. The public calls first turn a Windows
 * path into a host path, then read or write one of two attributes. Inherited entries are not
 * stored by these calls: each lookup walks from the object up to the root and gathers them afresh.
 * That computed list is also what the setters check rights against, with the identifiers that the
 * registry module reports for the process.
 */
#include "platform/security/FileSecurity.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs/FileSystem.h"
#include "platform/security/Privilege.h"

namespace sec {

// Layout: a format byte 1, the protected flag, then per entry type, flags, a 4-byte little-endian
// mask, a 2-byte little-endian SID length and the SID bytes. One entry for "S-1-5-18" takes 2 + 8
// + 8 = 18 bytes. The present flag is not stored, since having the attribute at all means present.
std::vector<uint8_t> EncodeAcl(const win::KeyAcl& acl) {
  std::vector<uint8_t> b{1, static_cast<uint8_t>(acl.protectedDacl ? 1 : 0)};
  for (const win::Ace& a : acl.aces) {
    b.push_back(a.type);
    b.push_back(a.flags);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(a.mask >> (8 * i)));
    const size_t n = std::min<size_t>(a.sid.size(), 0xFFFF);
    b.push_back(static_cast<uint8_t>(n & 0xFF));
    b.push_back(static_cast<uint8_t>(n >> 8));
    b.insert(b.end(), a.sid.begin(), a.sid.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return b;
}

// On false the list may be partly filled, with present already true, so callers must drop it.
bool DecodeAcl(const std::vector<uint8_t>& b, win::KeyAcl& acl) {
  acl = win::KeyAcl{};
  if (b.size() < 2 || b[0] != 1) return false;
  acl.present = true;
  acl.protectedDacl = b[1] != 0;
  size_t p = 2;
  while (p < b.size()) {
    // Since p never passes the end, these unsigned subtractions cannot wrap.
    if (b.size() - p < 8) return false;
    win::Ace a;
    a.type = b[p];
    a.flags = b[p + 1];
    a.mask = static_cast<DWORD>(b[p + 2]) | (static_cast<DWORD>(b[p + 3]) << 8) |
             (static_cast<DWORD>(b[p + 4]) << 16) | (static_cast<DWORD>(b[p + 5]) << 24);
    const size_t n = b[p + 6] | (b[p + 7] << 8);
    p += 8;
    if (b.size() - p < n) return false;
    a.sid.assign(reinterpret_cast<const char*>(b.data() + p), n);
    p += n;
    acl.aces.push_back(std::move(a));
  }
  return true;
}

}  // namespace sec

namespace {

using namespace win;

constexpr const char* kAclXattr = "user.tov.acl";
constexpr const char* kOwnerXattr = "user.tov.owner";

// Reads an extended attribute of the host path; false when it is absent.
bool ReadXattr(const std::string& host, const char* name, std::vector<uint8_t>& out, DWORD& err) {
  // A false return with ERROR_SUCCESS means the attribute is absent; other failures set err.
  // Callers must look at both.
  err = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t n = ::lgetxattr(host.c_str(), name, nullptr, 0);
    if (n < 0) {
      if (errno != ENODATA) err = FromErrno(errno);
      return false;
    }
    out.resize(static_cast<size_t>(n));
    const ssize_t got = ::lgetxattr(host.c_str(), name, out.data(), out.size());
    if (got >= 0) {
      out.resize(static_cast<size_t>(got));
      return true;
    }
    if (errno != ERANGE) {  // ERANGE: it grew in between; read again
      err = FromErrno(errno);
      return false;
    }
  }
  err = ERROR_INVALID_DATA;
  return false;
}

DWORD WriteXattr(const std::string& host, const char* name, const std::vector<uint8_t>& data) {
  if (::lsetxattr(host.c_str(), name, data.data(), data.size(), 0) != 0) return FromErrno(errno);
  return ERROR_SUCCESS;
}

DWORD RemoveXattr(const std::string& host, const char* name) {
  // Removing an absent attribute counts as success.
  if (::lremovexattr(host.c_str(), name) != 0 && errno != ENODATA) return FromErrno(errno);
  return ERROR_SUCCESS;
}

struct Object {
  std::u16string path;  // normalised Windows path
  std::string host;
  bool folder = false;
};

// Uses lstat, like the l*xattr calls, so a symbolic link itself is examined and not its target.
DWORD Locate(WStr path, Object& o) {
  o.path = wfs::Normalize(path);
  o.host = o.path.empty() ? std::string() : wfs::ToHost(o.path);
  struct stat st {};
  if (o.host.empty() || ::lstat(o.host.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
  o.folder = S_ISDIR(st.st_mode);
  return ERROR_SUCCESS;
}

// The object's own list; present = false when it has none.
DWORD OwnAcl(const std::string& host, FileAcl& acl) {
  acl = FileAcl{};
  std::vector<uint8_t> bytes;
  DWORD err = ERROR_SUCCESS;
  if (!ReadXattr(host, kAclXattr, bytes, err)) return err;
  return sec::DecodeAcl(bytes, acl) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

std::u16string ParentOf(const std::u16string& path) {
  const size_t s = path.find_last_of(u'\\');
  if (s == std::u16string::npos || s + 1 >= path.size()) return {};  // a root ("C:\")
  // Keeps the backslash of a drive root: "C:\a" has its last one at 2 and gives "C:\", while
  // "C:\a\b" gives "C:\a".
  return path.substr(0, s == 2 ? 3 : s);
}

// Own entries come first, then those of each ancestor, nearest first. Granted depends on this
// order, because the earliest entry for a right wins.
DWORD EffectiveAcl(const Object& o, FileAcl& eff) {
  eff = FileAcl{};
  FileAcl own;
  if (DWORD rc = OwnAcl(o.host, own); rc != ERROR_SUCCESS) return rc;
  if (own.present) {
    eff.present = true;
    eff.protectedDacl = own.protectedDacl;
    for (const Ace& a : own.aces)
      if (!(a.flags & INHERIT_ONLY_ACE)) eff.aces.push_back(a);
    if (own.protectedDacl) return ERROR_SUCCESS;
  }
  const uint8_t inheritFlag = o.folder ? CONTAINER_INHERIT_ACE : OBJECT_INHERIT_ACE;
  // Counts ancestors without a list too, so level 1 is always the direct parent, the only one
  // whose no-propagate entries reach the object.
  int level = 1;
  for (std::u16string p = ParentOf(o.path); !p.empty(); p = ParentOf(p), ++level) {
    FileAcl up;
    if (DWORD rc = OwnAcl(wfs::ToHost(p), up); rc != ERROR_SUCCESS) return rc;
    if (!up.present) continue;
    // Set even if no entry is inheritable; the result is then an empty list, which grants nothing,
    // unlike an absent one.
    eff.present = true;
    for (const Ace& a : up.aces) {
      if (!(a.flags & inheritFlag)) continue;
      if ((a.flags & NO_PROPAGATE_INHERIT_ACE) && level > 1) continue;
      Ace inh = a;
      // Inherit-only is cleared because the entry now applies to this object. The inherited mark
      // lets SetNamedFileAcl tell it from an own entry.
      inh.flags = static_cast<uint8_t>((a.flags & ~INHERIT_ONLY_ACE) | INHERITED_ACE);
      eff.aces.push_back(inh);
    }
    // A protected folder still hands down its own entries but cuts off those above it.
    if (up.protectedDacl) break;
  }
  return ERROR_SUCCESS;
}

// An object without a stored owner belongs to Administrators.
DWORD OwnerOf(const std::string& host, std::string& sid) {
  std::vector<uint8_t> bytes;
  DWORD err = ERROR_SUCCESS;
  if (!ReadXattr(host, kOwnerXattr, bytes, err)) {
    if (err != ERROR_SUCCESS) return err;
    sid = sec::kSidAdministrators;
    return ERROR_SUCCESS;
  }
  sid.assign(bytes.begin(), bytes.end());
  return sid.empty() ? ERROR_INVALID_DATA : ERROR_SUCCESS;
}

bool IsCallerSid(const std::string& sid) {
  const auto sids = reg::ProcessSids();
  return std::find(sids.begin(), sids.end(), sid) != sids.end();
}

// Whether the effective list lets the caller have the right (allow entries before
// deny entries of the same right are what counts, in list order).
bool Granted(const FileAcl& eff, DWORD right) {
  if (!eff.present) return true;
  const auto sids = reg::ProcessSids();
  DWORD allowed = 0, denied = 0;
  for (const Ace& a : eff.aces) {
    if (std::find(sids.begin(), sids.end(), a.sid) == sids.end()) continue;
    // Keeps only bits not decided yet: after a deny of 0x40000, an allow of 0xC0000 adds just
    // 0x80000.
    const DWORD m = a.mask & ~allowed & ~denied;
    if (a.type == ACCESS_DENIED_ACE_TYPE) denied |= m;
    else if (a.type == ACCESS_ALLOWED_ACE_TYPE) allowed |= m;
  }
  return (allowed & right) == right;
}

}  // namespace

namespace win {

DWORD GetNamedFileAcl(WStr path, FileAcl& acl) {
  Object o;
  if (DWORD rc = Locate(path, o); rc != ERROR_SUCCESS) return rc;
  return EffectiveAcl(o, acl);
}

// The owner may always replace the list; others need WRITE_DAC from the effective one. Entries are
// checked before the write, so a bad one leaves the stored list unchanged.
DWORD SetNamedFileAcl(WStr path, const FileAcl& acl) {
  Object o;
  if (DWORD rc = Locate(path, o); rc != ERROR_SUCCESS) return rc;
  std::string owner;
  if (DWORD rc = OwnerOf(o.host, owner); rc != ERROR_SUCCESS) return rc;
  if (!IsCallerSid(owner)) {
    FileAcl eff;
    if (DWORD rc = EffectiveAcl(o, eff); rc != ERROR_SUCCESS) return rc;
    if (!Granted(eff, WRITE_DAC)) return ERROR_ACCESS_DENIED;
  }
  // Without a list of its own, the object falls back to what its ancestors pass down.
  if (!acl.present) return RemoveXattr(o.host, kAclXattr);
  FileAcl own;
  own.present = true;
  own.protectedDacl = acl.protectedDacl;
  for (Ace a : acl.aces) {
    if (a.type != ACCESS_ALLOWED_ACE_TYPE && a.type != ACCESS_DENIED_ACE_TYPE) return ERROR_INVALID_ACL;
    if (a.sid.empty()) return ERROR_INVALID_ACL;
    if (a.flags & INHERITED_ACE) {
      if (!acl.protectedDacl) continue;  // comes from the folders again
      // A protected list gets nothing from above, so inherited entries are kept as its own.
      a.flags = static_cast<uint8_t>(a.flags & ~INHERITED_ACE);
    }
    own.aces.push_back(std::move(a));
  }
  return WriteXattr(o.host, kAclXattr, sec::EncodeAcl(own));
}

DWORD GetNamedFileOwner(WStr path, std::string& ownerSid) {
  Object o;
  if (DWORD rc = Locate(path, o); rc != ERROR_SUCCESS) return rc;
  return OwnerOf(o.host, ownerSid);
}

DWORD SetNamedFileOwner(WStr path, const std::string& ownerSid) {
  Object o;
  if (DWORD rc = Locate(path, o); rc != ERROR_SUCCESS) return rc;
  if (ownerSid.empty()) return ERROR_INVALID_OWNER;
  // With the restore privilege any SID can become owner. Otherwise it must be one of the caller's,
  // and the caller needs the take-ownership privilege or WRITE_OWNER.
  if (!sec::IsPrivilegeEnabled(SE_RESTORE_NAME)) {
    if (!IsCallerSid(ownerSid)) return ERROR_INVALID_OWNER;
    if (!sec::IsPrivilegeEnabled(SE_TAKE_OWNERSHIP_NAME)) {
      FileAcl eff;
      if (DWORD rc = EffectiveAcl(o, eff); rc != ERROR_SUCCESS) return rc;
      if (!Granted(eff, WRITE_OWNER)) return ERROR_ACCESS_DENIED;
    }
  }
  return WriteXattr(o.host, kOwnerXattr, std::vector<uint8_t>(ownerSid.begin(), ownerSid.end()));
}

}  // namespace win
