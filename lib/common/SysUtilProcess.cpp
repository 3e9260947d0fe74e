/*
 * Lists, ends and starts processes, looks up the console user's SID and shuts the PC down.
 * Processes are listed in two ways: by opening each one, which passes over those that refuse, or
 * by a WMI query, which keeps entries without a path. The functions that end processes meet in one
 * helper that terminates, waits and then checks the exit code, and program starts go through
 * proc::Create. Each call works on a fresh snapshot.
 */
#include "common/SysUtilProcess.h"

#include "common/PathString.h"
#include "common/SysUtilFile.h"
#include "common/SystemInfo.h"
#include "platform/process/Session.h"
#include "platform/system/SystemFacts.h"
#include "platform/text/Format.h"

namespace SysUtil {
namespace {

CString FileNameOf(const CString& path) {
  const size_t s = path.find_last_of(u'\\');
  return s == CString::npos ? path : path.substr(s + 1);
}

bool EndOpenProcess(proc::Process& p);

// Opens, ends and awaits one process; whether it is gone.
bool EndProcess(DWORD pid) {
  proc::Process p;
  if (!p.Open(pid, proc::PROCESS_TERMINATE | proc::PROCESS_QUERY_INFORMATION | proc::PROCESS_SET_INFORMATION))
    return false;
  return EndOpenProcess(p);
}

bool EndOpenProcess(proc::Process& p) {
  if (!p.IsOpen()) return false;
  // Windows stops the whole system when a process with this flag ends, so the flag has to go
  // before Terminate. Here IsCriticalProcess returns 0 and the branch is not taken.
  if (IsCriticalProcess(p)) ClearCriticalProcess(p);
  p.Terminate(0);
  // Termination may finish after the call returns, hence the wait. Neither result is checked: the
  // exit code below decides, so a process that had already ended counts as ended.
  p.Wait(kTerminateWaitMs);
  DWORD code = proc::STILL_ACTIVE;
  return p.GetExitCode(code) && code != proc::STILL_ACTIVE;
}

// The program's string table: string 100 is "1" in English and "0" in Japanese.
CString ProgramString100() {
  const CString lang = sysfacts::UiLanguage();
  // Languages other than Japanese get "1": "ja-JP" gives "0", "de-DE" gives "1".
  return text::StartsWithNoCase(lang, u"ja") ? u"0" : u"1";
}

}  // namespace

bool EnumProcessPaths(std::vector<ProcessEntry>& list, bool existingFilesOnly) {
  for (DWORD pid : proc::EnumProcessIds()) {
    proc::Process p;
    if (!p.Open(pid, proc::PROCESS_QUERY_INFORMATION | proc::PROCESS_VM_READ)) continue;
    const CString path = p.ImagePath();
    if (path.empty()) continue;  // ended meanwhile: it has no first module any more
    if (existingFilesOnly && !FileExists(path)) continue;
    list.push_back({path, pid});
  }
  return true;
}

bool GetWmiStringProperty(const wmi::Object& object, WStr name, CString& out) {
  wmi::Variant v;
  // On failure out keeps its old content, which is why EnumProcessesWmi clears the path itself. A
  // null property is not a VT_BSTR and fails here.
  if (object.Get(name, v) != wmi::WBEM_S_NO_ERROR || v.vt != wmi::VT_BSTR) return false;
  out = v.str;
  return true;
}

bool EnumProcessesWmi(std::vector<ProcessEntry>& list) {
  std::vector<wmi::Object> objects;
  if (wmi::ExecQuery(u"ROOT\\CIMV2", u"WQL", u"Select * from Win32_Process", objects) != wmi::WBEM_S_NO_ERROR)
    return false;
  for (const auto& o : objects) {
    ProcessEntry e;
    if (!GetWmiStringProperty(o, u"ExecutablePath", e.imagePath)) e.imagePath.clear();
    wmi::Variant id;
    if (o.Get(u"ProcessId", id) == wmi::WBEM_S_NO_ERROR && id.vt == wmi::VT_I4) e.processId = static_cast<DWORD>(id.num);
    list.push_back(std::move(e));
  }
  return true;
}

DWORD GetProcessIdByName(const CString& fileName) {
  std::vector<ProcessEntry> list;
  EnumProcessesWmi(list);
  // Stays as it is when nothing matches or the query fails, since the list is then empty. With
  // several matches the last one listed wins.
  DWORD id = kNoProcessId;
  for (const auto& e : list)
    if (text::EqualsNoCase(FileNameOf(e.imagePath), fileName)) id = e.processId;
  return id;
}

CString GetProcessPathById(DWORD processId) {
  std::vector<ProcessEntry> list;
  EnumProcessesWmi(list);
  CString path;
  for (const auto& e : list)
    if (e.processId == processId) path = e.imagePath;
  return path;
}

int TerminateProcessesByPath(const CString& path) {
  std::vector<ProcessEntry> list;
  // Asking for existing files leaves out a process whose program file has been deleted, even if
  // its path matches. No match at all gives 0, not -1.
  EnumProcessPaths(list, true);
  int count = 0;
  bool failed = false;
  for (const auto& e : list) {
    if (!text::EqualsNoCase(e.imagePath, path)) continue;
    // One that cannot be ended does not spare the others.
    if (EndProcess(e.processId)) ++count;
    else failed = true;
  }
  return failed ? -1 : count;
}

int TerminateProcessById(DWORD processId) { return EndProcess(processId) ? 1 : -1; }

int TerminateProcess(proc::Process& process) { return EndOpenProcess(process) ? 1 : -1; }

int IsCriticalProcess(proc::Process&) { return 0; }
int ClearCriticalProcess(proc::Process&) { return 0; }

bool RunProcess(const CString& programPath, const CString& arguments) {
  const CString line = u"\"" + programPath + u"\" " + arguments;
  return proc::Create(u"", line, {}, nullptr);
}

bool RunCommandHidden(const CString& command) {
  proc::StartOptions o;
  o.hidden = true;
  return proc::Create(u"", Format(u"cmd.exe /C %s", command), o, nullptr);
}

bool RunAsConsoleUser(const CString& programPath, const CString& arguments) {
  const CString line = u"\"" + programPath + u"\" " + arguments;
  sess::UserToken token;
  if (!sess::QueryUserToken(sess::ActiveConsoleSessionId(), token)) return false;
  proc::StartOptions o;
  // The options hold a pointer to the token, so the token must outlive the Create call.
  o.user = &token;
  return proc::Create(u"", line, o, nullptr);
}

void PumpMessages() {}

bool Is64BitOS() {
  const WORD a = sysfacts::NativeArchitecture();
  return a == sysfacts::PROCESSOR_ARCHITECTURE_AMD64 || a == sysfacts::PROCESSOR_ARCHITECTURE_IA64;
}

bool GetConsoleUserSid(CString& sid) {
  const CString user = sess::SessionUserName(sess::ActiveConsoleSessionId());
  if (user.empty()) return false;
  // Every local account is looked at, however many there are.
  for (const CString& account : sess::LocalAccounts()) {
    if (account != user) continue;
    CString s;
    // The lookup fills a local string, so sid is changed on success alone. Names are compared with
    // case, and a console user who is not among the local accounts gives false.
    if (!sess::LookupAccountSid(account, s)) continue;
    sid = s;
    return true;
  }
  return false;
}

int GetLanguageType() { return ProgramString100() == u"1" ? 1 : 0; }

void ShutdownPC() {
  CPathString system(sysfacts::SystemDirectory());
  // The quotes keep a system path with blanks in one piece; -f closes running programs by force
  // and -t 0 leaves no delay.
  const CString command = u"\"" + system.AddBackslash() + u"shutdown.exe\" -f -s -t 0";
  RunCommandHidden(command);
  CSystemInfo info;
  const SystemInfoRecord r = info.GetInfo();
  // 64-bit XP: once more with the file-system redirection off, which this platform
  // does not have; the command runs again all the same.
  if (r.osCode == 9 && r.is64Bit) RunCommandHidden(command);
}

}  // namespace SysUtil
