/*
 * Searches the machine for traces of Babylon, hao123 and Baidu, and removes a found product
 * through its own uninstaller. ScanAdware passes one AdwareFinds through the Run keys, the agent
 * user's uninstall entry, the services and the shortcuts; a later hit of the same product
 * overwrites the earlier path. Reporting waits until these steps are done and gives the session at
 * most one detection per product. UninstallAdware starts from a detection's name and path, derives
 * a program to run and has the on-demand server send it to the agent.
 */
#include "app/TovService/ondemand/Adware.h"

#include <initializer_list>
#include <vector>

#include "common/DateUtil.h"
#include "common/LogFile.h"
#include "common/SysUtil.h"
#include "common/SysUtilProcess.h"
#include "ondemand/CmdLineParser.h"
#include "ondemand/OndemandScanServer.h"
#include "ondemand/ScanMgr.h"
#include "platform/fs/FileSystem.h"
#include "platform/pe/VersionInfo.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "platform/shell/ShellLink.h"
#include "platform/system/SystemFacts.h"
#include "platform/text/Format.h"

namespace {

// The search is case-sensitive, so each spelling to be found needs its own entry in these lists.
constexpr const char16_t* kBabylonWords[] = {u"babylon", u"Babylon"};
constexpr const char16_t* kBaiduWords[] = {u"baidu", u"Baidu"};
constexpr const char16_t* kHao123Words[] = {u"hao123", u"Hao123"};
// These are compared as whole names without regard to case, so a variant with other punctuation
// needs its own entry.
constexpr const char16_t* kVendorNames[] = {u"Microsoft Corporation", u"Microsoft Corp.",
                                            u"Microsoft Corp., Veritas Software",
                                            u"Microsoft Corp., Veritas Software."};

constexpr const char16_t* kRunKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char16_t* kRunOnceKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr const char16_t* kShellFoldersKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr const char16_t* kQuickLaunchTail = u"\\Microsoft\\Internet Explorer\\Quick Launch";
constexpr const char16_t* kHao123UninstallKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\hao123desk-jp";
constexpr const char16_t* kAgentImage = u"TovAgent.exe";

// Buffer sizes of the check's reads: a value that does not fit is not read.
constexpr DWORD kRunNameChars = 256;
// Sizes in bytes, two per UTF-16 unit: 512 bytes hold 256 units, the 254 below hold 127 and the
// 520 hold 260.
constexpr DWORD kRunDataBytes = 512;
constexpr DWORD kUninstallBytes = 254;
constexpr DWORD kShellFolderBytes = 520;
// Names and key paths of this length or more are refused, so the longest accepted has 259
// characters.
constexpr size_t kMaxPathChars = 260;
// Size offered on the first try; ScanServices repeats the query with the size the system asks for.
constexpr DWORD kServiceConfigFirstBytes = 260;

constexpr int kAdwareCategory = 27;

// N is deduced from the array, so a word can be added to a list without changing a count anywhere.
template <size_t N>
bool ContainsAny(WStr text, const char16_t* const (&words)[N]) {
  for (const char16_t* w : words)
    if (text.find(w) != WStr::npos) return true;
  return false;
}

// A value's bytes as text: UTF-16 units up to the first zero or the bytes' end.
CString TextOfBytes(const BYTE* data, DWORD bytes) {
  CString s;
  // Stopping at i + 1 leaves out an odd last byte: 5 bytes give the units at 0 and 2, and 0 or 1
  // byte gives an empty string.
  for (DWORD i = 0; i + 1 < bytes; i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

// Reads a string value into a buffer of `bytes`; false when missing, not text or
// larger than the buffer.
bool ReadTextValue(HKEY key, const char16_t* name, DWORD bytes, CString& out, bool szOnly) {
  std::vector<BYTE> buf(bytes);
  // size goes in as the buffer's capacity and comes back as the bytes stored. Registry text need
  // not end in a zero, so the decoding below is bounded by it.
  DWORD type = 0, size = bytes;
  if (win::RegQueryValueEx(key, name, nullptr, &type, buf.data(), &size) != win::ERROR_SUCCESS) return false;
  // REG_SZ always passes, REG_EXPAND_SZ only when szOnly is false; variables such as
  // %ProgramFiles% stay unexpanded in the result.
  if (type != win::REG_SZ && (szOnly || type != win::REG_EXPAND_SZ)) return false;
  out = TextOfBytes(buf.data(), size);
  return true;
}

// Cuts a command line down to its program. A null from the parser becomes an empty string, which
// IsCandidate turns down.
CString ProgramOfRunEntry(const CString& commandLine) {
  CRunoptCmdLineParser parser(commandLine);
  const char16_t* p = parser.GetPath();
  return p ? CString(p) : CString();
}

// What one run of the check found.
struct AdwareFinds {
  // The product counters say what to report, while total decides whether anything is reported at
  // all: a product counted without total does not show up on its own.
  int babylon = 0, baidu = 0, hao123 = 0, total = 0;
  CString babylonPath, baiduPath, hao123Path;

  // Run keys and services: each product whose word is in any of the texts counts,
  // and the total once when any text holds any word.
  void Trace(const CString& program, std::initializer_list<WStr> texts) {
    // Hits are collected over all texts before counting, so an entry whose name and company both
    // say Baidu adds one to baidu, not two. An entry with Babylon and Baidu words raises both
    // counters but total by one.
    bool babylonHit = false, baiduHit = false, hao123Hit = false;
    for (WStr t : texts) {
      babylonHit |= ContainsBabylon(t);
      baiduHit |= ContainsBaidu(t);
      hao123Hit |= ContainsHao123(t);
    }
    if (babylonHit) {
      ++babylon;
      babylonPath = program;
    }
    if (baiduHit) {
      ++baidu;
      baiduPath = program;
    }
    if (hao123Hit) {
      ++hao123;
      hao123Path = program;
    }
    if (babylonHit || baiduHit || hao123Hit) ++total;
  }

  // Shortcuts: one product at most, Babylon before hao123 before Baidu.
  void TraceShortcut(const CString& program, const CString& target, const CString& company) {
    // The first match wins: a target with hao123 in it and a Baidu company counts as hao123 only.
    if (ContainsBabylon(target) || ContainsBabylon(company)) {
      ++babylon;
      babylonPath = program;
    } else if (ContainsHao123(target) || ContainsHao123(company)) {
      ++hao123;
      hao123Path = program;
    } else if (ContainsBaidu(target) || ContainsBaidu(company)) {
      ++baidu;
      baiduPath = program;
    }
    // Tests the same words as the chain above, so total rises exactly when one of its branches was
    // taken.
    if (ContainsAdwareWord(target) || ContainsAdwareWord(company)) ++total;
  }
};

// A program path worth looking at: not empty, and its maker not the system's vendor.
bool IsCandidate(const CString& program, const CString& company) {
  // A file with no readable company name yields an empty company, which is not the vendor's, so it
  // stays a candidate.
  return !text::Trim(program).empty() && !IsMicrosoftCompany(company);
}

void ScanRunKey(HKEY root, const char16_t* subKey, AdwareFinds& finds) {
  HKEY key = nullptr;
  // A key that is missing or can't be opened adds no finds, and the scan goes on with the next
  // source.
  if (win::RegOpenKeyEx(root, subKey, 0, win::KEY_READ, &key) != win::ERROR_SUCCESS) return;
  char16_t name[kRunNameChars];
  BYTE data[kRunDataBytes];
  for (DWORD i = 0;; ++i) {
    // Both sizes must be set again on each pass, because RegEnumValue overwrites them with the
    // lengths of the value it returned.
    DWORD nameChars = kRunNameChars, type = 0, dataBytes = kRunDataBytes;
    // The walk of a key ends at the first value that does not fit the buffers.
    if (win::RegEnumValue(key, i, name, &nameChars, nullptr, &type, data, &dataBytes) != win::ERROR_SUCCESS) break;
    // On return nameChars excludes the closing zero, so it is the exact length of the name.
    const CString valueName(name, nameChars);
    const CString value = TextOfBytes(data, dataBytes);
    const CString program = ProgramOfRunEntry(value);
    const CString company = GetFileCompanyName(program);
    if (IsCandidate(program, company)) finds.Trace(program, {valueName, value, company});
  }
  win::RegCloseKey(key);
}

// The "UninstallString" of the hao123 uninstall entry of the user the agent runs as;
// `log` writes the check's lines on the way.
bool ReadAgentUserHao123Entry(CString& uninstall, bool log) {
  auto print = [&](const char16_t* line) {
    if (log) CLogFile::Print(line);
  };
  sess::UserToken token;
  if (!OpenAgentProcessToken(token)) {
    print(u"GetTokenByName error\r\n");
    return false;
  }
  // Impersonation serves only to learn the user's name. It is dropped before the registry is read,
  // so the key is opened under the service's own account.
  if (!sess::ImpersonateLoggedOnUser(token)) {
    print(u"ImpersonateLoggedOnUser error\r\n");
    return false;
  }
  const CString user = sysfacts::UserName();
  if (!sess::RevertToSelf()) {
    print(u"RevertToSelf error\r\n");
    return false;
  }
  if (user.empty() || user.size() >= kMaxPathChars) return false;
  CString sid;
  if (!GetAccountSid(user, sid)) return false;
  // HKEY_USERS holds the hives of loaded profiles under their SIDs, which gives
  // S-1-5-...\Software\...\hao123desk-jp. HKEY_CURRENT_USER would lead to the service's account
  // instead of the agent's user.
  const CString keyPath = Format(u"%ws\\%ws", sid, kHao123UninstallKey);
  if (keyPath.size() >= kMaxPathChars) return false;
  if (log) CLogFile::Print(u"lswKeyPath= %s", keyPath);
  HKEY key = nullptr;
  if (win::RegOpenKeyEx(win::HKEY_USERS, keyPath.c_str(), 0, win::KEY_READ, &key) != win::ERROR_SUCCESS) {
    if (log) CLogFile::Print(u"OpenKeyEx error = %s", keyPath);
    return false;
  }
  print(u"KEY OPEN");
  // With szOnly set, an entry stored as REG_EXPAND_SZ is refused here, although UninstallerOf
  // accepts one.
  const bool read = ReadTextValue(key, u"UninstallString", kUninstallBytes, uninstall, true);
  win::RegCloseKey(key);
  return read;
}

void ScanAgentUserUninstallEntry(AdwareFinds& finds) {
  CString uninstall;
  if (!ReadAgentUserHao123Entry(uninstall, true)) return;
  const CString program = ProgramOfRunEntry(uninstall);
  CLogFile::Print(u"szValue= %s", uninstall);
  const CString company = GetFileCompanyName(program);
  if (!IsCandidate(program, company)) return;
  // The entry's own name says hao123: the product counts, and the check reports it
  // only when a product word shows in what it found.
  ++finds.hao123;
  // The whole command line is kept, not just the program: ScanAdware strips its quotes for the
  // report, and UninstallAdware cuts a hao123 path at its last dash.
  finds.hao123Path = uninstall;
  if (ContainsAdwareWord(uninstall) || ContainsAdwareWord(company)) ++finds.total;
}

void ScanServices(AdwareFinds& finds) {
  SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_CONNECT | svc::SC_MANAGER_ENUMERATE_SERVICE);
  if (!scm) return;
  // 0x02 for file system drivers plus 0x30 for both kinds of Win32 service; kernel drivers, 0x01,
  // are left out.
  constexpr DWORD kTypes = svc::SERVICE_FILE_SYSTEM_DRIVER | svc::SERVICE_WIN32;  // 0x32
  std::vector<svc::ENUM_SERVICE_STATUS_PROCESS> services;
  DWORD needed = 0, count = 0;
  // The first call offers no room and fails with ERROR_MORE_DATA, leaving the required size in
  // needed for the second.
  if (!svc::EnumServicesStatusEx(scm, svc::SC_ENUM_PROCESS_INFO, kTypes, svc::SERVICE_STATE_ALL, &services, 0, &needed,
                                 &count) &&
      win::GetLastError() == win::ERROR_MORE_DATA)
    svc::EnumServicesStatusEx(scm, svc::SC_ENUM_PROCESS_INFO, kTypes, svc::SERVICE_STATE_ALL, &services, needed,
                              &needed, &count);
  for (const svc::ENUM_SERVICE_STATUS_PROCESS& s : services) {
    // The right to query the configuration is all that is asked for; a service that refuses it is
    // skipped without ending the scan.
    SC_HANDLE h = svc::OpenService(scm, s.lpServiceName, svc::SERVICE_QUERY_CONFIG);
    if (!h) continue;
    svc::QUERY_SERVICE_CONFIG config;
    DWORD need = 0;
    bool ok = svc::QueryServiceConfig(h, &config, kServiceConfigFirstBytes, &need);
    if (!ok && win::GetLastError() == win::ERROR_INSUFFICIENT_BUFFER)
      ok = svc::QueryServiceConfig(h, &config, need, &need);
    // Closing before the result is tested releases the handle on the failing path too.
    svc::CloseServiceHandle(h);
    if (!ok) continue;
    const CCmdLineParser parser(config.lpBinaryPathName);
    const CString program = parser.Path();
    const CString company = GetFileCompanyName(program);
    // The display name is searched, not the service's key name, together with the full command
    // line and the company.
    if (IsCandidate(program, company)) finds.Trace(program, {s.lpDisplayName, config.lpBinaryPathName, company});
  }
  svc::CloseServiceHandle(scm);
}

void ScanShortcuts(AdwareFinds& finds) {
  CString userQuick, userDesktop, commonDesktop, commonQuick;
  GetUserQuickLaunchFolder(userQuick);
  GetUserDesktopFolder(userDesktop);
  GetCommonDesktopFolder(commonDesktop);
  GetCommonQuickLaunchFolder(commonQuick);
  // The order decides which path is reported: if the same product shows on the user's desktop and
  // in the common Quick Launch folder, the latter is read last and stays.
  const std::pair<const CString*, const char16_t*> patterns[] = {
      {&userQuick, u"*.url"},    {&userDesktop, u"*.url"}, {&commonDesktop, u"*.url"}, {&userDesktop, u"*.lnk"},
      {&commonDesktop, u"*.lnk"}, {&userQuick, u"*.lnk"},   {&commonQuick, u"*.lnk"},
  };
  for (const auto& [folder, mask] : patterns) {
    // An unknown folder is skipped: an empty one would list the drive's root.
    if (folder->empty()) continue;
    const CString dir = folder->back() == u'\\' ? *folder : *folder + u"\\";
    for (const wfs::FindData& f : wfs::List(dir + mask)) {
      // A folder can also carry a name ending in .lnk or .url, so the mask alone does not prove a
      // shortcut.
      if (f.attributes & win::FILE_ATTRIBUTE_DIRECTORY) continue;
      CString target;
      if (!ResolveShortcutTarget(target, dir + f.name) || target.empty()) continue;
      const CString program = ProgramOfRunEntry(target);
      // IsCandidate is not asked here, so the target's company does not exclude a shortcut from
      // the count.
      finds.TraceShortcut(program, target, GetFileCompanyName(program));
    }
  }
}

void Report(CScanMgr& session, const char16_t* malwareName, const CString& path) {
  DetectionRecord record;
  record.malwareName = malwareName;
  record.category = kAdwareCategory;
  record.action = 0;
  record.kind = 0;
  record.path = path;
  DateUtil::GetNow(record.detectTime);
  VtScanResult result;
  result.path = path;
  result.status = VT_STATUS_DETECTED;
  result.skip = 0;
  // result and record are locals, so the two pointers are valid only until this call returns.
  session.CbScanResult(&result, &record);
}

}  // namespace

bool ContainsBabylon(WStr text) { return ContainsAny(text, kBabylonWords); }
bool ContainsHao123(WStr text) { return ContainsAny(text, kHao123Words); }
bool ContainsBaidu(WStr text) { return ContainsAny(text, kBaiduWords); }
bool ContainsAdwareWord(WStr text) { return ContainsBabylon(text) || ContainsHao123(text) || ContainsBaidu(text); }

bool IsMicrosoftCompany(WStr name) {
  for (const char16_t* v : kVendorNames)
    if (text::EqualsNoCase(name, v)) return true;
  return false;
}

// Every failure, from an empty path to a missing version block, gives an empty string, so callers
// need no separate error test.
CString GetFileCompanyName(const CString& path) {
  if (path.empty()) return {};
  std::vector<uint8_t> block;
  pe::VersionInfo info;
  if (!pe::GetFileVersionInfo(path, block) || !info.Parse(block)) return {};
  const auto translations = info.Translations();
  if (translations.empty()) return {};
  // Only the first language of the version block is used. Language 0x0409 with code page 0x04b0
  // gives \StringFileInfo\040904b0\CompanyName.
  const auto [language, codePage] = translations.front();
  CString company;
  if (!info.QueryString(Format(u"\\StringFileInfo\\%04x%04x\\%s", language, codePage, u"CompanyName"), company))
    return {};
  return company;
}

// target is written only once the link has loaded; a loaded link without a path returns true with
// an empty target, hence the second test in ScanShortcuts.
bool ResolveShortcutTarget(CString& target, const CString& shortcut) {
  shell::ShellLink link;
  if (!link.Load(shortcut)) return false;
  target = link.GetPath(0, kMaxPathChars);
  return true;
}

namespace {

bool ShellFolder(HKEY root, const char16_t* value, const char16_t* tail, CString& out) {
  // Cleared before anything can fail, so ScanShortcuts can ignore the return value and test for an
  // empty folder.
  out.clear();
  HKEY key = nullptr;
  if (win::RegOpenKeyEx(root, kShellFoldersKey, 0, win::KEY_READ, &key) != win::ERROR_SUCCESS) return false;
  CString folder;
  const bool read = ReadTextValue(key, value, kShellFolderBytes, folder, false);
  win::RegCloseKey(key);
  if (!read) return false;
  if (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  out = folder + tail;
  return true;
}

}  // namespace

bool GetUserQuickLaunchFolder(CString& out) {
  return ShellFolder(win::HKEY_CURRENT_USER, u"AppData", kQuickLaunchTail, out);
}
bool GetCommonQuickLaunchFolder(CString& out) {
  return ShellFolder(win::HKEY_LOCAL_MACHINE, u"Common AppData", kQuickLaunchTail, out);
}
bool GetUserDesktopFolder(CString& out) { return ShellFolder(win::HKEY_CURRENT_USER, u"Desktop", u"", out); }
bool GetCommonDesktopFolder(CString& out) {
  return ShellFolder(win::HKEY_LOCAL_MACHINE, u"Common Desktop", u"", out);
}

bool OpenAgentProcessToken(sess::UserToken& token) {
  // Only the installed agent counts: a process that merely shares its name could
  // steer the check to its own user's registry. An agent in the console session
  // is preferred.
  const CString agent = SysUtil::GetModuleDir(true) + kAgentImage;
  bool found = false;
  for (const proc::ProcessEntry32& e : proc::Snapshot()) {
    if (!text::EqualsNoCase(e.exeFile, kAgentImage)) continue;
    proc::Process p;
    if (!p.Open(e.pid, proc::PROCESS_QUERY_INFORMATION) || !text::EqualsNoCase(p.ImagePath(), agent)) continue;
    sess::UserToken t;
    if (!proc::OpenProcessToken(p, t)) continue;
    // The first matching agent is kept as a fallback. With agents in sessions 2 and 1 and the
    // console at 1, session 2 is taken first, then replaced by 1, and the walk stops.
    if (!found || t.sessionId == sess::ActiveConsoleSessionId()) {
      token = t;
      found = true;
    }
    if (t.sessionId == sess::ActiveConsoleSessionId()) break;
  }
  return found;
}

// Goes from account name to SID and from SID to its S-1-... string form, the form in which
// HKEY_USERS names a user's key.
bool GetAccountSid(WStr accountName, CString& sid) {
  CString text;
  if (!sess::LookupAccountSid(accountName, text)) return false;
  return sess::ConvertSidToStringSid(text, sid);
}

void ScanAdware(CScanMgr& session) {
  CLogFile::Print(u"ScanAdware() Start\n");
  AdwareFinds finds;
  ScanRunKey(win::HKEY_LOCAL_MACHINE, kRunKey, finds);
  ScanRunKey(win::HKEY_CURRENT_USER, kRunKey, finds);
  ScanRunKey(win::HKEY_LOCAL_MACHINE, kRunOnceKey, finds);
  ScanAgentUserUninstallEntry(finds);
  ScanServices(finds);
  ScanShortcuts(finds);
  // A hao123 uninstall entry with no product word in its command or company raises hao123 but not
  // total, so alone it reports nothing. Any other hit opens the gate for it as well.
  if (finds.total > 0) {
    if (finds.babylon > 0) {
      CLogFile::Print(u"Babylon Detected\n");
      Report(session, u"D.ADS.BABYLON", finds.babylonPath);
    }
    if (finds.hao123 > 0) {
      CLogFile::Print(u"Hao123 Detected\n");
      Report(session, u"D.ADS.HAO123", text::ReplaceAll(finds.hao123Path, u"\"", u""));
    }
    if (finds.baidu > 0) {
      CLogFile::Print(u"Baidu Detected\n");
      Report(session, u"D.ADS.BAIDU", finds.baiduPath);
    }
  }
  CLogFile::Print(u"ScanAdware() end\n");
}

// ---- treatment: the product's own uninstaller, run by the agent ----

namespace {

// The uninstaller that a product's HKLM uninstall entry names.
CString UninstallerOf(const char16_t* product) {
  // The key is opened in the 64-bit view, so on a 64-bit system the entries of 32-bit programs
  // have to be reached by naming Wow6432Node.
  const CString subKey = SysUtil::Is64BitOS()
                             ? CString(u"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + product
                             : CString(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + product;
  HKEY key = nullptr;
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, subKey.c_str(), 0, win::KEY_READ | win::KEY_WOW64_64KEY, &key) !=
      win::ERROR_SUCCESS)
    return {};
  CString uninstall;
  const bool read = ReadTextValue(key, u"UninstallString", kUninstallBytes, uninstall, false);
  win::RegCloseKey(key);
  if (!read) return {};
  // Arguments are dropped here, so the result can be checked as a file before it is sent.
  return text::Trim(ProgramOfRunEntry(uninstall));
}

// A hao123 command is run only when it is the program of the agent user's own hao123
// uninstall entry: a detection's path may come from a shortcut in a folder any user
// can write, which must not choose what another user's agent runs.
bool IsAgentUsersHao123Uninstaller(const CString& command) {
  CString uninstall;
  if (!ReadAgentUserHao123Entry(uninstall, false)) return false;
  // The entry is read afresh at treatment time, so one that has vanished or changed since the scan
  // no longer matches.
  const CString program = text::Trim(ProgramOfRunEntry(uninstall));
  return !program.empty() && text::EqualsNoCase(program, command);
}

}  // namespace

void CScanMgr::UninstallAdware(const CString& name, const CString& path) {
  CLogFile::Print(u"UninstallAdware start\n");
  // Stays false for a name that none of the branches knows, and then just the start and end lines
  // are logged.
  bool send = false;
  CString command;
  if (name == u"D.ADS.HAO123") {
    const size_t dash = path.rfind(u'-');
    if (dash != CString::npos && dash > 0) command = path.substr(0, dash);
    command = text::Trim(text::ReplaceAll(command, u"\"", u""));
    // An empty command passes and is not put to the file test below; any other must equal the
    // program in the agent user's entry.
    send = command.empty() || IsAgentUsersHao123Uninstaller(command);
    if (!send) CLogFile::Print(u"Error!! : Not the agent user's hao123 uninstaller : %s \n", command);
  } else if (name == u"D.ADS.BABYLON") {
    command = UninstallerOf(u"Babylon");
    send = !command.empty();
  } else if (name == u"D.ADS.BAIDU") {
    // The uninstall key is named Baidu IME, unlike the detection; with no such entry the command
    // is empty and nothing is sent.
    command = UninstallerOf(u"Baidu IME");
    send = !command.empty();
  }
  // The agent runs what it is sent: only the path of a program file that exists, never
  // a command line taken from the registry.
  if (send && !command.empty() && (!wfs::Exists(command) || wfs::IsDirectory(command))) {
    CLogFile::Print(u"Error!! : Uninstaller not found : %s \n", command);
    send = false;
  }
  if (send && !SendUninstallCommand(command))
    CLogFile::Print(u"Error!! : SendUninstallCommand NG (%d) \n", m_nPipeId);
  CLogFile::Print(u"UninstallAdware end\n");
}

bool CScanMgr::SendUninstallCommand(const CString& command) {
  // Held across both the null test and the call, so code that changes the server under this lock
  // can't come between them.
  thr::ScopedLock g(m_csServer);
  // Without a server the result is false, which the caller logs together with the pipe id.
  return m_pOndemandScanServer && m_pOndemandScanServer->SendUninstallCommand(command, m_nPipeId);
}
