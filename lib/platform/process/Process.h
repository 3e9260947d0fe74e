#pragma once
// Processes as the services see them on Windows: ids from /proc, image paths
// (mapped back to Windows paths through the mount table), handles that stay bound
// to one process (pidfd, so a reused id is never hit), bounded waits, termination,
// suspension, and CreateProcess with the Windows command-line rules.
//
// The system's own programs in the system folder are built in: "cmd.exe /C <command>"
// runs the command (no redirections or chained commands: those end with exit code
// 9009, as an unknown command does), and "shutdown.exe" records the request
// (power::RequestShutdown) instead of powering anything off.
#include <memory>
#include <string>
#include <vector>

#include "platform/process/Session.h"
#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace proc {

constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;

// Access rights; Open checks the ones that matter here.
constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_VM_READ = 0x0010;
constexpr DWORD PROCESS_SET_INFORMATION = 0x0200;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_SUSPEND_RESUME = 0x0800;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD SYNCHRONIZE = 0x00100000;

DWORD CurrentProcessId();

// EnumProcesses: every process id of this machine (those running with the same
// machine root, or all of them when no root is set), however many there are.
std::vector<DWORD> EnumProcessIds();

// A Toolhelp snapshot entry (PROCESSENTRY32W): exeFile is the file name only.
struct ProcessEntry32 {
  DWORD pid = 0;
  DWORD parentPid = 0;
  DWORD threads = 0;
  std::u16string exeFile;
};
// CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS) walked to the end; exited processes
// that were not yet reaped are left out.
std::vector<ProcessEntry32> Snapshot();

// The ids of a process's threads (a Toolhelp thread walk for one owner). False with
// the last error set when the process cannot be listed.
bool ThreadIds(DWORD pid, std::vector<DWORD>& out);

// ProcessIdToSessionId.
bool ProcessIdToSessionId(DWORD pid, DWORD& sessionId);

// The image path of a process ("" with the last error set when it cannot be read:
// gone, exited, or not ours to inspect).
std::u16string ImagePathOf(DWORD pid);

struct StartOptions;

// An open process handle. Move-only; closed by its destructor.
class Process {
 public:
  Process();
  ~Process();
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // OpenProcess: false with ERROR_INVALID_PARAMETER for no such process, or
  // ERROR_ACCESS_DENIED when the rights asked for cannot be had.
  bool Open(DWORD pid, DWORD access);
  bool IsOpen() const;
  void Close();
  DWORD Id() const;
  // The rights Open was given (all of them for a process Create started).
  DWORD GrantedAccess() const;

  // QueryFullProcessImageNameW.
  std::u16string ImagePath() const;
  // WaitForSingleObject: WAIT_OBJECT_0 once the process has ended, WAIT_TIMEOUT,
  // or WAIT_FAILED on a closed handle. INFINITE waits without bound.
  DWORD Wait(DWORD timeoutMs);
  // GetExitCodeProcess: STILL_ACTIVE while it runs.
  bool GetExitCode(DWORD& code);
  // TerminateProcess: kills it; returns at once (Wait for the end).
  bool Terminate(DWORD exitCode);
  bool Suspend();
  bool Resume();

 private:
  friend bool Create(WStr, WStr, const StartOptions&, Process*);
  struct State;
  std::shared_ptr<State> m_state;
};

// OpenProcessToken: the account a process runs as, which is the account of its
// session (sess::SessionAccount). The handle needs PROCESS_QUERY_INFORMATION or
// PROCESS_QUERY_LIMITED_INFORMATION (ERROR_ACCESS_DENIED otherwise); ERROR_NO_TOKEN
// when nobody is logged on in its session.
bool OpenProcessToken(const Process& process, sess::UserToken& out);

struct StartOptions {
  bool hidden = false;                 // no window (there are none here; kept for the callers' intent)
  std::u16string currentDirectory;     // "" inherits the caller's
  const sess::UserToken* user = nullptr;  // CreateProcessAsUserW: that user's session and a fresh environment
};

// Tests refuse some rights on a process (Open asking for any of them fails with
// ERROR_ACCESS_DENIED; refused query rights also hide its image path), as Windows does
// for protected processes and other accounts' processes. 0 lifts the refusal.
void InjectAccessDenied(DWORD pid, DWORD rights);

// CreateProcessW(applicationName or null, commandLine). With no application name the
// program is the command line's first part; a bare name is looked for in the caller's
// own folder, then the system folder, then the Windows folder, and gets ".exe" when
// it has no extension. The arguments reach the program split by the Windows rules.
// The child runs in the caller's session (the user's with options.user) and never
// inherits the markers by which the service manager tells a service or a driver
// simulator what it is.
// out (optional) receives the open process. False with the last error set.
bool Create(WStr applicationName, WStr commandLine, const StartOptions& options, Process* out);

}  // namespace proc
