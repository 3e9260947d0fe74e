// The quick scan of the system areas: cookies, hosts, the engine's own system scan,
// the registry's autorun places, the shared service host's DLLs, shortcuts, the
// system folders one level deep, the startup folders in full, and the adware check.
#include "ondemand/ScanQuick.h"

#include <algorithm>

#include "common/LogFile.h"
#include "common/Registry.h"
#include "common/SysUtil.h"
#include "common/TovUtil.h"
#include "ondemand/Adware.h"
#include "ondemand/RegScanHelpers.h"
#include "ondemand/ScanMgr.h"
#include "platform/fs/FileSystem.h"
#include "platform/process/Session.h"
#include "platform/security/FileSecurity.h"
#include "platform/text/Format.h"

using namespace win;
using namespace shell::csidl;

namespace {

// This length counts the terminator: CheckServiceDll adds one to a path's size before comparing,
// so the longest ServiceDll path it accepts has 259 characters.
constexpr size_t kMaxPath = 260;
constexpr DWORD kDeleteRights = DELETE | FILE_DELETE_CHILD;  // 0x10040
// MergeRights puts these flags on each entry it adds, so on a folder the entry would also pass
// down to the files and folders inside.
constexpr uint8_t kInheritBelow = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

constexpr const char16_t* kServicesKey = u"SYSTEM\\CurrentControlSet\\Services";
constexpr const char16_t* kSvcHostKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SvcHost";

// Keys whose values are scanned, by root, in scan order.
constexpr const char16_t* kMachineRunKeys[] = {
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
    u"Software\\Microsoft\\Windows\\CurrentVersion\\RunServicesOnce",
    u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
};
// These keys are read twice, once under HKEY_CLASSES_ROOT and once under HKEY_LOCAL_MACHINE with
// "Software\CLASSES\" in front.
constexpr const char16_t* kOpenCommandKeys[] = {
    u"exefile\\shell\\open\\command", u"comfile\\shell\\open\\command", u"batfile\\shell\\open\\command",
    u"hatfile\\shell\\open\\command", u"piffile\\shell\\open\\command",
};
// The leading backslash is needed because the console user's SID is put directly in front, giving
// a path below HKEY_USERS.
constexpr const char16_t* kUserRunKeys[] = {
    u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
    u"\\Software\\Microsoft\\Windows\\CurrentVersion\\RunServices",
    u"\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
};

// ---- overlap of walks ----

struct Walk {
  CString path;  // upper-cased, without a trailing backslash ("C:" for the root)
  bool recursive = false;
  // Set only from a user's target; the quick scan's own folders pass false.
  bool isFile = false;
};

// Brings a path to the one form the comparisons below rely on, since they compare character by
// character: "c:\Windows\" becomes "C:\WINDOWS" and "C:\" becomes "C:". A path of backslashes
// alone ends up empty, which Covers turns down.
Walk WalkOf(const CString& path, bool recursive, bool isFile) {
  CString p = text::Upper(path);
  while (!p.empty() && p.back() == u'\\') p.pop_back();
  return {p, recursive, isFile};
}

// The character after the folder's name must be a backslash, otherwise "C:\WINDOWS2" would count
// as below "C:\WINDOWS". The size test comes first so that this character exists when it is read.
bool IsAtOrBelow(const CString& path, const CString& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == u'\\');
}

// Compares everything before the last backslash with the folder: in "C:\WINDOWS\A.EXE" that
// backslash is at index 10, the length of "C:\WINDOWS", so the file is directly in it.
// "C:\WINDOWS\SYSTEM32\A.EXE" has its last backslash further on and does not match.
bool IsDirectlyIn(const CString& path, const CString& folder) {
  const size_t s = path.find_last_of(u'\\');
  return s != CString::npos && path.compare(0, s, folder) == 0 && s == folder.size();
}

// Whether every file walk b scans is scanned by walk a too. A file target scans
// nothing in a detail scan (it is walked as a folder), so it covers nothing.
bool Covers(const Walk& a, const Walk& b) {
  // An empty folder must not get through: IsAtOrBelow would find every path that begins with a
  // backslash, such as a network path, below it.
  if (a.isFile || a.path.empty() || b.path.empty()) return false;
  if (a.recursive) return IsAtOrBelow(b.path, a.path);
  // From here on walk a is one level deep, so it reaches a single file only when that file lies
  // directly in its folder.
  if (b.isFile) return IsDirectlyIn(b.path, a.path);
  // A recursive walk b goes deeper than a one-level a can, even from the same folder, so only an
  // equal one-level walk is covered.
  return !b.recursive && b.path == a.path;
}

// ---- the console user ----

bool HasConsoleUserToken() {
  // Both a token for the active console session and a user name in it are required. ScanQuick uses
  // the answer to choose where the per-user folders come from.
  sess::UserToken token;
  return sess::QueryUserToken(sess::ActiveConsoleSessionId(), token) && !token.user.empty();
}

// Keeps a folder whose path could not be found out of the walk lists.
void AddIfSet(std::vector<CString>& list, const CString& path) {
  if (!path.empty()) list.push_back(path);
}

// ---- access lists ----

// Gives the trustee the rights of one kind: its own entries of the other kind lose
// them, and one inherited-below entry of this kind carries them (deny entries go
// first, as Windows orders lists).
void MergeRights(FileAcl& acl, const std::string& sid, DWORD rights, bool deny) {
  const uint8_t kind = deny ? ACCESS_DENIED_ACE_TYPE : ACCESS_ALLOWED_ACE_TYPE;
  const uint8_t other = deny ? ACCESS_ALLOWED_ACE_TYPE : ACCESS_DENIED_ACE_TYPE;
  // Inherited entries are left alone because they belong to the parent's list. When denying
  // 0x10040 to a trustee with its own allow mask of 0x1F01FF, that mask becomes 0x1E01BF and its
  // other rights stay.
  for (Ace& a : acl.aces)
    if (a.sid == sid && a.type == other && !(a.flags & INHERITED_ACE)) a.mask &= ~rights;
  // An entry that carried nothing but the removed rights now has an empty mask and is dropped.
  std::erase_if(acl.aces, [](const Ace& a) { return a.mask == 0; });
  const Ace entry{kind, kInheritBelow, rights, sid};
  // An equal entry already in the list ends the work, so repeated calls with the same arguments do
  // not make the list grow.
  if (std::find(acl.aces.begin(), acl.aces.end(), entry) != acl.aces.end()) return;
  if (deny) acl.aces.insert(acl.aces.begin(), entry);
  else acl.aces.push_back(entry);
}

}  // namespace

// Targets are trimmed first, and the quick folders are then compared only with the targets that
// remain. When a target and a quick folder cover each other, such as the same folder at the same
// depth, only the target goes; comparing both ways at once would drop both and leave the folder
// unscanned. The lists are changed in place, so the caller must hold whatever lock guards them.
void RemoveQuickScanOverlaps(std::vector<ScanTarget>& targets, std::vector<CString>& oneLevel,
                             std::vector<CString>& recursive, bool targetsWalked) {
  std::vector<Walk> quick;
  for (const CString& f : oneLevel) quick.push_back(WalkOf(f, false, false));
  for (const CString& f : recursive) quick.push_back(WalkOf(f, true, false));
  std::erase_if(targets, [&](const ScanTarget& t) {
    const Walk w = WalkOf(t.path, t.recursive, t.isFile);
    return std::any_of(quick.begin(), quick.end(), [&](const Walk& q) { return Covers(q, w); });
  });
  // The quick folders give way only to targets that are walked after them.
  if (!targetsWalked) return;
  // Must be built after the erase above, since a target that was dropped can no longer stand in
  // for a quick folder.
  std::vector<Walk> walked;
  for (const ScanTarget& t : targets) walked.push_back(WalkOf(t.path, t.recursive, t.isFile));
  auto coveredByTarget = [&](const CString& folder, bool rec) {
    const Walk w = WalkOf(folder, rec, false);
    return std::any_of(walked.begin(), walked.end(), [&](const Walk& t) { return Covers(t, w); });
  };
  // With a recursive target "C:\Windows", the quick folder "C:\Windows\System32" is dropped here,
  // while "C:" stays because the target does not reach the files in the root.
  std::erase_if(oneLevel, [&](const CString& f) { return coveredByTarget(f, false); });
  std::erase_if(recursive, [&](const CString& f) { return coveredByTarget(f, true); });
}

// Only gathers the items; ScanQuickRegistry scans them afterwards. A key that cannot be listed
// adds nothing and does not stop the rest.
void CollectQuickRegistryItems(std::vector<RegScanItem>& services, std::vector<RegScanItem>& values) {
  std::vector<CString> keys;
  ListSubKeyPaths(HKEY_LOCAL_MACHINE, kServicesKey, keys);
  for (const CString& k : keys) services.push_back({HKEY_LOCAL_MACHINE, k, CString(), 1});
  for (const char16_t* k : kMachineRunKeys) CScanMgr::CollectRegistryValues(values, HKEY_LOCAL_MACHINE, k);
  for (const char16_t* k : kOpenCommandKeys) CScanMgr::CollectRegistryValues(values, HKEY_CLASSES_ROOT, k);
  // HKEY_CLASSES_ROOT is a merged view in which a user's entry can hide the machine's, so the
  // machine's own classes are read as well. A value seen through both paths is listed twice.
  for (const char16_t* k : kOpenCommandKeys)
    CScanMgr::CollectRegistryValues(values, HKEY_LOCAL_MACHINE, u"Software\\CLASSES\\" + CString(k));
  CString sid;
  // The console user's hive is reached through HKEY_USERS because HKEY_CURRENT_USER would be that
  // of the account this process runs as. Without a console user these keys are skipped.
  if (SysUtil::GetConsoleUserSid(sid) && !sid.empty())
    for (const char16_t* k : kUserRunKeys) CScanMgr::CollectRegistryValues(values, HKEY_USERS, sid + k);
  for (const char16_t* parent : {u"CLSID", u"TypeLib"}) {
    std::vector<CString> subkeys;
    ListSubKeyPaths(HKEY_CLASSES_ROOT, parent, subkeys);
    for (const CString& k : subkeys) CScanMgr::CollectRegistryValues(values, HKEY_CLASSES_ROOT, k);
  }
}

// Sets path only when it returns true; on each false return the caller's string is unchanged.
bool CheckServiceDll(const CString& serviceName, CString& path) {
  const CString keyPath = Format(u"SYSTEM\\CurrentControlSet\\Services\\%ws\\Parameters", serviceName);
  HKEY key = nullptr;
  // This open is only a probe: the handle is closed unused and the value is later read by key
  // path. Its purpose is to notice a denied key and have it repaired before that read.
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key);
  if (rc == static_cast<LONG>(ERROR_ACCESS_DENIED)) {
    CLogFile::Print(u"Reg ERROR_ACCESS_DENIED = %ws\n", keyPath);
    rc = OpenKeyWithRepair(keyPath, key);
  }
  if (rc != 0) return false;
  RegCloseKey(key);
  CString file;
  if (!GetRegisteredFilePath(keyPath, u"ServiceDll", file) || file.size() + 1 > kMaxPath) return false;
  CLogFile::Print(u"ServiceDll = %ws\n", file);
  const DWORD attributes = wfs::GetAttributes(file);
  // The test for a failed query must come first: INVALID_FILE_ATTRIBUTES has all bits set, so a
  // file that is not there would otherwise pass as read-only and hidden.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN)))
    return false;
  CLogFile::Print(u"ServiceDll is Infected \n");
  path = file;
  return true;
}

bool SetTokenPrivilege(bool enable, WStr privilege, const Token& token) {
  // Disabled, not removed: a removed privilege could never be enabled again for the
  // next file that needs it.
  if (!AdjustTokenPrivileges(token, false, {{CString(privilege), enable ? SE_PRIVILEGE_ENABLED : 0u}})) return false;
  // AdjustTokenPrivileges also succeeds when the token does not hold the privilege and reports
  // that only through the last error, so no other call may come between the two.
  return GetLastError() != ERROR_NOT_ALL_ASSIGNED;
}

// Reads the file's list, merges the change for each trustee in memory and writes the result once,
// so a failure to read leaves the file untouched.
bool SetFileDeleteAccess(const CString& path, bool deny) {
  Token token;
  if (!OpenProcessToken(token)) return false;
  // The file's own entries stay; only the delete rights of these trustees change.
  FileAcl acl;
  if (GetNamedFileAcl(path, acl) != ERROR_SUCCESS) return false;
  acl.present = true;
  std::vector<std::string> trustees = {TokenUserSid(token), sec::kSidSystem, sec::kSidAuthenticatedUsers,
                                       sec::kSidAdministrators};
  for (size_t i = 0; i < trustees.size(); ++i) {
    const std::string& sid = trustees[i];
    // Skips a trustee already handled earlier in the list: when the process runs as SYSTEM, the
    // token's user and the second entry are the same SID. An empty SID is skipped too.
    if (sid.empty() || std::find(trustees.begin(), trustees.begin() + i, sid) != trustees.begin() + i) continue;
    MergeRights(acl, sid, kDeleteRights, deny);
  }
  DWORD rc = SetNamedFileAcl(path, acl);
  if (rc == ERROR_ACCESS_DENIED) {
    // A file's owner may change its access list even when the list itself forbids it, so ownership
    // is taken and the write tried once more. The privilege is enabled only around the change of
    // owner. The results of these three steps are not checked because the second write decides the
    // outcome.
    SetTokenPrivilege(true, SE_TAKE_OWNERSHIP_NAME, token);
    SetNamedFileOwner(path, sec::kSidAdministrators);
    SetTokenPrivilege(false, SE_TAKE_OWNERSHIP_NAME, token);
    rc = SetNamedFileAcl(path, acl);
  }
  return rc == ERROR_SUCCESS;
}

// ---- the session's quick-scan operations ----

void CScanMgr::CollectRegistryValues(std::vector<RegScanItem>& list, HKEY root, const CString& keyPath) {
  // Appends one item per value name and keeps what the list already holds, so several keys can
  // share one list. A key that cannot be read adds nothing, which is why callers pass optional
  // keys without checking them.
  std::vector<CString> names;
  if (!ListValueNames(root, keyPath, names)) return;
  for (const CString& n : names) list.push_back({root, keyPath, n, 0});
}

bool CScanMgr::ScanRegistryValue(const RegScanItem& item) {
  const VtScannerRef scanner = Scanner();
  if (!scanner) return false;
  // Only VT_SCAN_ERROR counts as failure; any other result gives true, so true does not tell
  // whether something was detected.
  if (scanner->ScanRegistry(reinterpret_cast<uintptr_t>(item.root), item.keyPath, item.valueName, item.flag, 0) ==
      VT_SCAN_ERROR) {
    CLogFile::Print(u"Error!! : ScanFile NG : %s\\%s\\%s \n", GetRegRootName(item.root), item.keyPath, item.valueName);
    return false;
  }
  return true;
}

void CScanMgr::ScanServiceDlls() {
  std::vector<CString> names;
  {
    CRegistry key;
    if (!key.Open(HKEY_LOCAL_MACHINE, kSvcHostKey, KEY_READ)) return;
    DWORD type = 0;
    std::vector<uint8_t> data;
    // The data is split as a list of strings, so a value of another type is not used.
    if (reg::QueryValue(key.GetKey(), u"netsvcs", type, data) != ERROR_SUCCESS || type != REG_MULTI_SZ) return;
    names = reg::MultiSzFromBytes(data);
  }
  for (const CString& name : names) {
    CString path;
    if (!CheckServiceDll(name, path)) continue;
    bool ok = ScanFileBuffer(path);
    CLogFile::Print(u"ScanFileBuffer = %d\n", ok ? 1 : 0);
    // The file scan below is the second attempt, made only when the buffer scan returned false.
    // The access list is changed only on this path: delete rights are granted before the scan and
    // denied once it returns, whatever its result.
    if (ok) continue;
    SetFileDeleteAccess(path, false);
    ok = ScanFile(path);
    SetFileDeleteAccess(path, true);
    CLogFile::Print(u"ScanFile = %d\n", ok ? 1 : 0);
  }
}

void CScanMgr::ScanQuickRegistry() {
  SetCurFile(TovUtil::LoadStringFormat(3001));
  std::vector<RegScanItem> services, values;
  // Both lists are complete before the first item is scanned, so registry values added during the
  // scan are not picked up.
  CollectQuickRegistryItems(services, values);
  ScanServiceDlls();
  for (const RegScanItem& item : services) {
    ScanRegistryValue(item);
    // Checked after each item, so a cancel takes effect once the item in progress is done. The
    // result of a single item is ignored, and one failing item does not end the step.
    if (WaitIfPaused() == SCAN_STATE_CANCELLED) return;
  }
  for (RegScanItem item : values) {
    item.flag = 0;
    ScanRegistryValue(item);
    if (WaitIfPaused() == SCAN_STATE_CANCELLED) return;
  }
}

void CScanMgr::ScanQuick() {
  // Called between steps and between files; this is where a pause holds the scan and a cancel ends
  // it.
  auto cancelled = [this] { return WaitIfPaused() == SCAN_STATE_CANCELLED; };
  CLogFile::Print(u"** Quick Scan Start \n");
  if (cancelled()) return;

  // Without a signed-in console user there is no profile to ask for the per-user folders, so the
  // ones stored in the parameter file are used.
  const bool fromParamFile = !HasConsoleUserToken();
  CLogFile::Print(u"IsUsedScanParamFilePath() = %d", fromParamFile ? 1 : 0);
  auto userFolder = [&](int csidl, const CString& fromParam) {
    return fromParamFile ? fromParam : SysUtil::GetConsoleUserFolderPath(csidl, false);
  };

  if (!m_bCookieDelete) {
    SetCurFile(TovUtil::LoadStringFormat(3000));
    CLogFile::Print(u"CScanMgr::ScanQuick() - Cookie Scan Start\n");
    // Each engine step fetches the scanner anew, so once Stop has let go of it the remaining
    // engine steps are skipped.
    if (const VtScannerRef scanner = Scanner()) scanner->ScanCookies();
    CLogFile::Print(u"CScanMgr::ScanQuick() - Cookie Scan End\n");
  }
  if (cancelled() || cancelled()) return;

  CLogFile::Print(u"CScanMgr::ScanQuick() - Scan Hosts File Start\n");
  if (const VtScannerRef scanner = Scanner()) scanner->ScanHostsFile(SysUtil::GetHostsFilePath());
  CLogFile::Print(u"CScanMgr::ScanQuick() - Scan Hosts File End\n");

  SetCurFile(TovUtil::LoadStringFormat(3003));
  CLogFile::Print(u"CScanMgr::ScanQuick() - System Scan Start :: Goto TovEngine.dll\n");
  // A timeout is only logged; the remaining steps still run.
  if (const VtScannerRef scanner = Scanner(); scanner && scanner->SystemScan() == VT_SCAN_TASK_TIMEOUT)
    CLogFile::Print(u"CScanMgr::ScanQuick() - ERROR Task scheduler time out\n");
  CLogFile::Print(u"CScanMgr::ScanQuick() - System Scan End\n");
  if (cancelled()) return;

  CLogFile::Print(u"CScanMgr::ScanQuick() - Scan Quick Regstry Start\n");
  ScanQuickRegistry();
  CLogFile::Print(u"CScanMgr::ScanQuick() - Scan Quick Regstry End\n");

  CLogFile::Print(u"CScanMgr::ScanQuick() - Link File Scan Start\n");
  std::vector<CString> links;
  // The flag tells whether subfolders are listed too: the program menus are read in full, the
  // desktops only at their top level.
  const std::pair<CString, bool> linkFolders[] = {
      {SysUtil::GetConsoleUserFolderPath(CSIDL_COMMON_PROGRAMS, false), true},
      {userFolder(CSIDL_PROGRAMS, m_scanParam.programsDir), true},
      {SysUtil::GetConsoleUserFolderPath(CSIDL_COMMON_DESKTOPDIRECTORY, false), false},
      {userFolder(CSIDL_DESKTOP, m_scanParam.desktopDir), false},
  };
  // Files from all four folders are gathered in one list before any is scanned. An empty folder
  // path is passed over.
  for (const auto& [folder, subfolders] : linkFolders)
    if (!folder.empty()) SysUtil::ListFiles(folder, links, subfolders);
  if (cancelled()) return;
  for (const CString& file : links) {
    if (cancelled()) return;
    ScanFile(file);
  }
  CLogFile::Print(u"CScanMgr::ScanQuick() - Link File Scan End\n");
  if (cancelled()) return;

  std::vector<CString> oneLevel, recursive;
  // The drive's root is written without a backslash, the form WalkOf also produces.
  oneLevel.push_back(SysUtil::GetSystemDrive() + u":");
  AddIfSet(oneLevel, SysUtil::GetWindowsDir(false));
  AddIfSet(oneLevel, SysUtil::GetSystemFolderPath(false));
  AddIfSet(oneLevel, SysUtil::GetDriversDir(false));
  AddIfSet(oneLevel, userFolder(CSIDL_TEMPLATES, m_scanParam.templatesDir));
  // The Windows folder is asked for with its trailing backslash here, so the name can be appended
  // directly.
  if (SysUtil::Is64BitOS()) oneLevel.push_back(SysUtil::GetWindowsDir(true) + u"SysWOW64");
  AddIfSet(recursive, SysUtil::GetFolderPath(CSIDL_COMMON_STARTUP, false));
  AddIfSet(recursive, userFolder(CSIDL_STARTUP, m_scanParam.startupDir));
  {
    thr::ScopedLock g(m_csTargets);
    // Bit 1 of the mode means the targets are walked as well. Mode 3 therefore lets a target
    // replace a quick folder, while mode 1 keeps all quick folders, since no later walk would
    // reach their files.
    RemoveQuickScanOverlaps(m_targets, oneLevel, recursive, (ScanMode & 2) != 0);
  }
  CLogFile::Print(u"--- Quick Scan Dir ------------------------------------------------ \n");
  for (const CString& f : oneLevel) CLogFile::Print(u"path = %s \n", f);
  for (const CString& f : recursive) CLogFile::Print(u"path = %s \n", f);
  CLogFile::Print(u"------------------------------------------------------------------- \n");
  // The lists may be shorter than they were built, or empty, after the overlaps were removed; a
  // folder missing here is left to the walk of a target.
  for (const CString& f : oneLevel) {
    if (cancelled()) return;
    ScanFolder(f, false);
  }
  for (const CString& f : recursive) {
    if (cancelled()) return;
    ScanFolder(f, true);
  }

  if (cancelled()) return;
  // This build has no file-system redirection to switch off around the check.
  ScanAdware(*this);
  CLogFile::Print(u"** Quick Scan End \n");
}
