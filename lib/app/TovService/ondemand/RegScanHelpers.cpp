/*
 * Lists registry keys and values, turns a registered command into the path of an existing file,
 * and opens machine keys whose access list gets in the way. For the last, OpenKeyWithRepair tries
 * a plain open, has the key's access list rewritten on failure, and tries once more. The listing
 * functions append to the caller's vector and do not clear it.
 */
#include "ondemand/RegScanHelpers.h"

#include <algorithm>

#include "common/Registry.h"
#include "common/SysUtil.h"
#include "platform/fs/FileSystem.h"

using namespace win;

namespace {

constexpr DWORD kSetAccessInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
constexpr const char* kSidAdministrators = "S-1-5-32-544";
constexpr const char* kSidSystem = "S-1-5-18";
constexpr const char* kSidUsers = "S-1-5-32-545";

bool IsExistingFile(WStr path) { return wfs::Exists(path) && !wfs::IsDirectory(path); }

// SET_ACCESS: the trustee's own allow and deny entries give way to the new one.
void SetAccess(KeyAcl& acl, const std::string& sid, DWORD mask) {
  std::erase_if(acl.aces, [&](const Ace& a) { return a.sid == sid && !(a.flags & INHERITED_ACE); });
  acl.aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, static_cast<uint8_t>(kSetAccessInherit), mask, sid});
}

}  // namespace

CString GetRegRootName(HKEY root) {
  if (root == HKEY_CLASSES_ROOT) return u"HCR";
  if (root == HKEY_CURRENT_USER) return u"HCU";
  if (root == HKEY_LOCAL_MACHINE) return u"HLM";
  if (root == HKEY_USERS) return u"HU";
  if (root == HKEY_CURRENT_CONFIG) return u"HCC";
  return u"";
}

bool ListSubKeyPaths(HKEY root, WStr keyPath, std::vector<CString>& out) {
  CRegistry key;
  if (!key.Open(root, keyPath, KEY_ALL_ACCESS)) return false;
  CString prefix(keyPath);
  if (prefix.empty() || prefix.back() != u'\\') prefix += u'\\';
  CString name;
  for (DWORD i = 0; key.EnumSubKey(i, name); ++i) out.push_back(prefix + name);
  return true;
}

bool ListValueNames(HKEY root, WStr keyPath, std::vector<CString>& out) {
  CRegistry key;
  if (!key.Open(root, keyPath, KEY_ALL_ACCESS)) return false;
  CString name;
  for (DWORD i = 0; key.EnumValue(i, name); ++i) out.push_back(name);
  return true;
}

// -1 means the key or value could not be read; 0 is a real registry type, so test for a negative
// result.
int GetRegValueType(WStr keyPath, WStr valueName) {
  CRegistry key;
  if (!key.Open(HKEY_LOCAL_MACHINE, keyPath, KEY_QUERY_VALUE)) return -1;
  const CString name(valueName);
  DWORD type = 0;
  if (RegQueryValueEx(key.GetKey(), name.c_str(), nullptr, &type, nullptr, nullptr) != 0) return -1;
  return static_cast<int>(type);
}

bool GetRegisteredFilePath(WStr keyPath, WStr valueName, CString& path) {
  {
    CRegistry key;
    if (!key.Open(HKEY_LOCAL_MACHINE, keyPath, KEY_ALL_ACCESS)) return false;
  }
  // Tried in this order, the empty entry standing for the text as it is. Folder and text are
  // joined without a separator, so each folder has to end in a backslash.
  const CString folders[] = {u"", SysUtil::GetDriversDir(true), SysUtil::GetSystemDrive() + u":\\",
                             SysUtil::GetWindowsDir(true), SysUtil::GetSystemFolderPath(true)};
  const int type = GetRegValueType(keyPath, valueName);
  if (type != static_cast<int>(REG_SZ) && type != static_cast<int>(REG_EXPAND_SZ)) return false;
  CString text = CRegistry::GetStringValue(HKEY_LOCAL_MACHINE, keyPath, valueName, u"");
  if (text.empty()) return false;
  if (text[0] == u'"') {
    // The closing quote's index less one is the length between the quotes; without a closing quote
    // the rest is taken.
    text = text.substr(1, text.find(u'"', 1) == CString::npos ? CString::npos : text.find(u'"', 1) - 1);
  } else {
    text = text.substr(0, text.find(u' '));
  }
  auto starts = [&](WStr p) { return WStr(text).substr(0, p.size()) == p; };
  if (starts(u"\\??\\")) text.erase(0, 3);
  else if (starts(u"%SystemRoot%")) text.erase(0, 12);
  else if (starts(u"\\SystemRoot\\")) text.erase(0, 12);
  else if (starts(u"%SYSTEM%")) text.erase(0, 8);
  if (!text.empty() && text[0] == u'\\') text.erase(0, 1);
  if (text.empty()) return false;
  for (const CString& folder : folders) {
    const CString candidate = folder + text;
    if (IsExistingFile(candidate)) {
      path = candidate;
      return true;
    }
  }
  return false;
}

// Any failure of the first open leads to the repair, and the result comes from the second open
// whatever the repair did. On 0 the caller owns key and must close it.
LONG OpenKeyWithRepair(WStr keyPath, HKEY& key) {
  const CString sub(keyPath);
  key = nullptr;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_QUERY_VALUE, &key);
  if (rc == 0) return 0;
  RepairMachineKeyAcl(keyPath);
  key = nullptr;
  return RegOpenKeyEx(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_QUERY_VALUE, &key);
}

bool RepairMachineKeyAcl(WStr keyPath) { return RepairKeyAcl(u"MACHINE\\" + CString(keyPath)); }

bool RepairKeyAcl(WStr objectName) {
  KeyAcl acl;
  if (GetNamedKeyAcl(objectName, acl) != 0 || !acl.present) return false;
  // Deny entries go for every account, as one left in place could still block the rights granted
  // below.
  std::erase_if(acl.aces, [](const Ace& a) { return a.type == ACCESS_DENIED_ACE_TYPE; });
  SetAccess(acl, kSidAdministrators, KEY_ALL_ACCESS);
  SetAccess(acl, kSidSystem, KEY_ALL_ACCESS);
  SetAccess(acl, kSidUsers, KEY_READ);
  // Cuts the key off from its parent's inheritable entries, so a deny entry set higher up does not
  // flow back in.
  acl.protectedDacl = true;
  return SetNamedKeyAcl(objectName, acl) == 0;
}
