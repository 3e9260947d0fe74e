/*
 * Starts, lists, watches and ends processes through Windows-style calls built on /proc, pidfds and
 * posix_spawn. Create finds the program, handles two built-in ones itself and spawns the others,
 * entering each child in a table under g_childLock. Process handles share those entries, and
 * ReapLocked stores the exit code in them, so a code outlives the child's place in the table.
 * Create, Open and the process list first sweep the table, which collects ended children without a
 * background thread. The list and Open admit only processes that OnThisMachine accepts.
 */
#include "platform/process/Process.h"
#include "platform/process/Spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/fs/FileSystem.h"
#include "platform/module/Module.h"
#include "platform/shell/Shell.h"
#include "platform/machine/Machine.h"
#include "platform/process/CommandLine.h"
#include "platform/system/Power.h"
#include "platform/system/SystemFacts.h"

extern char** environ;

namespace proc {
namespace {

using win::SetLastError;

bool Fail(DWORD e) {
  SetLastError(e);
  return false;
}

// A pidfd stays tied to one process even when the system gives its number to another, so signals
// and waits through it cannot reach the wrong one.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Children this process started: reaped here (never by anyone else) so that their
// exit codes are kept and no zombie outlives the next call into this layer.
struct Child {
  pid_t pid = 0;
  bool reaped = false;
  DWORD exitCode = STILL_ACTIVE;
  // Set by Process::Terminate, so that the code asked for is reported instead of the SIGKILL
  // status.
  bool terminated = false;
  DWORD terminateCode = 0;
};

// Guards the table and the fields of the Child entries, which handles on several threads may
// share.
std::mutex g_childLock;
// Holds children not yet reaped, by process id. A handle keeps its Child alive after the entry is
// gone.
std::map<pid_t, std::shared_ptr<Child>>& Children() {
  static auto* m = new std::map<pid_t, std::shared_ptr<Child>>;  // never destroyed: used during exit()
  return *m;
}

// A code given to Terminate comes first, then the status of a normal exit. Death by a signal gives
// 128 plus its number, as shells report it: signal 11 gives 139.
DWORD ExitCodeOf(const Child& c, const siginfo_t& info) {
  if (c.terminated) return c.terminateCode;
  if (info.si_code == CLD_EXITED) return static_cast<DWORD>(info.si_status);
  return 128u + static_cast<DWORD>(info.si_status);
}

// Reaps one child when it has ended. Caller holds g_childLock.
void ReapLocked(const std::shared_ptr<Child>& c) {
  if (c->reaped) return;
  siginfo_t info{};
  // WNOHANG keeps the call from blocking while the lock is held. For a child that still runs it
  // returns 0 and leaves si_pid at 0, which the test below relies on.
  if (::waitid(P_PID, static_cast<id_t>(c->pid), &info, WEXITED | WNOHANG) == 0) {
    if (info.si_pid != c->pid) return;  // still running
    c->exitCode = ExitCodeOf(*c, info);
  } else if (errno != ECHILD) {
    // Other errors say nothing about the child, so it stays in the table for a later try.
    return;
  } else {
    // Reaped behind our back: the code is lost.
    c->exitCode = c->terminated ? c->terminateCode : 0;
  }
  c->reaped = true;
  // Once reaped, the id is free for an unrelated process, so the table must not go on claiming it
  // as a child.
  Children().erase(c->pid);
}

void SweepChildren() {
  std::lock_guard<std::mutex> g(g_childLock);
  std::vector<std::shared_ptr<Child>> all;
  // Works on a copy, because ReapLocked erases from the map and would invalidate the iterator of a
  // loop over it.
  for (auto& [pid, c] : Children()) all.push_back(c);
  for (auto& c : all) ReapLocked(c);
}

std::mutex g_deniedLock;
// Rights refused per process id, as set by InjectAccessDenied.
std::map<DWORD, DWORD>& Denied() {
  static auto* d = new std::map<DWORD, DWORD>;  // never destroyed: used during exit()
  return *d;
}

bool IsDenied(DWORD pid, DWORD rights) {
  std::lock_guard<std::mutex> g(g_deniedLock);
  const auto it = Denied().find(pid);
  // One refused right is enough: with PROCESS_TERMINATE denied, a request for terminate and query
  // together fails.
  return it != Denied().end() && (it->second & rights) != 0;
}

std::string ProcPath(DWORD pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// The process's environment, read in blocks: every process list reads each process's
// environment, so a byte-at-a-time read would be paid hundreds of times per list.
bool ReadProcEnv(DWORD pid, std::string& env) {
  // This is the block the process was started with; variables it set later with setenv do not show
  // up.
  const int fd = ::open(ProcPath(pid, "environ").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  env.clear();
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    env.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// The value of `name` in an environment block of NUL-ended "NAME=value" strings.
bool EnvValue(const std::string& env, std::string_view name, std::string& value) {
  for (size_t pos = 0; pos < env.size();) {
    size_t end = env.find('\0', pos);
    if (end == std::string::npos) end = env.size();
    const std::string_view var(env.data() + pos, end - pos);
    // The test for '=' keeps longer names out: a search for TEMP does not stop at "TEMPDIR=x". The
    // first match wins when a name occurs twice.
    if (var.size() > name.size() && var.compare(0, name.size(), name) == 0 && var[name.size()] == '=') {
      value.assign(var.substr(name.size() + 1));
      return true;
    }
    pos = end + 1;
  }
  return false;
}

// Reads /proc/PID/exe; "" with the last error set.
std::u16string ReadImagePath(DWORD pid) {
  // Refusing any one of these three rights hides the image path.
  if (IsDenied(pid, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_QUERY_LIMITED_INFORMATION)) {
    SetLastError(win::ERROR_ACCESS_DENIED);
    return {};
  }
  char buf[4096];
  const ssize_t n = ::readlink(ProcPath(pid, "exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) {
    SetLastError(errno == EACCES || errno == EPERM ? win::ERROR_ACCESS_DENIED : win::ERROR_INVALID_PARAMETER);
    return {};
  }
  // readlink adds no NUL, so the string is built from the returned length.
  std::string host(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat st {};
  // The kernel adds this suffix when the image file has been unlinked. It is cut only when no file
  // of the full name exists, so a program really named that way keeps its name.
  if (host.size() > kDeleted.size() && host.compare(host.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0 &&
      ::lstat(host.c_str(), &st) != 0)
    host.resize(host.size() - kDeleted.size());
  std::u16string win = wfs::FromHost(host);
  if (win.empty()) SetLastError(win::ERROR_ACCESS_DENIED);
  return win;
}

// Fields of /proc/PID/stat after the command name.
bool ReadStat(DWORD pid, std::string& comm, char& state, DWORD& ppid, DWORD& threads) {
  std::ifstream in(ProcPath(pid, "stat"));
  std::string s;
  if (!std::getline(in, s)) return false;
  // The command name may hold blanks and parentheses itself, so it runs from the first "(" to the
  // last ")": in "7 (a) b) S 1" it is "a) b".
  const size_t open = s.find('('), close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  comm = s.substr(open + 1, close - open - 1);
  std::vector<std::string> f;
  // Skips the parenthesis and the blank after it, so the first field is the state.
  size_t i = close + 2;
  while (i < s.size()) {
    size_t e = s.find(' ', i);
    if (e == std::string::npos) e = s.size();
    f.push_back(s.substr(i, e - i));
    i = e + 1;
  }
  // state(0) ppid(1) ... num_threads(17)
  if (f.size() < 18 || f[0].empty()) return false;
  state = f[0][0];
  ppid = static_cast<DWORD>(std::strtoul(f[1].c_str(), nullptr, 10));
  threads = static_cast<DWORD>(std::strtoul(f[17].c_str(), nullptr, 10));
  return true;
}

std::u16string FileNamePart(const std::u16string& p) {
  const size_t s = p.find_last_of(u"\\/");
  return s == std::u16string::npos ? p : p.substr(s + 1);
}

std::u16string DirPart(const std::u16string& p) {
  const size_t s = p.find_last_of(u'\\');
  return s == std::u16string::npos ? std::u16string() : p.substr(0, s);
}

// A dot anywhere in the file name counts, so "tool.v2" gets no ".exe" added.
bool HasExtension(const std::u16string& p) { return FileNamePart(p).find(u'.') != std::u16string::npos; }

enum class BuiltIn { None, Cmd, Shutdown };

// Goes by the path alone, so both programs work without a file in the system directory. The same
// file name in another folder is an ordinary program.
BuiltIn BuiltInOf(const std::u16string& full) {
  if (!text::EqualsNoCase(DirPart(full), sysfacts::SystemDirectory())) return BuiltIn::None;
  const std::u16string name = FileNamePart(full);
  if (text::EqualsNoCase(name, u"cmd.exe")) return BuiltIn::Cmd;
  if (text::EqualsNoCase(name, u"shutdown.exe")) return BuiltIn::Shutdown;
  return BuiltIn::None;
}

bool IsRegularFile(const std::u16string& win) {
  wfs::FindData d;
  // Directories and reparse points are turned down, so the search goes on past them.
  return wfs::Stat(win, d) && !(d.attributes & (win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT));
}

// The Windows path of the program to start, or "" when none is found.
std::u16string ResolveProgram(const std::u16string& program, bool addExe) {
  std::vector<std::u16string> names{program};
  // The name with ".exe" is tried before the name as given.
  if (addExe && !HasExtension(program)) names.insert(names.begin(), program + u".exe");
  // A name with a separator or a colon is resolved as a path. A bare one is looked for in this
  // program's own folder, then the system directory, then the Windows directory, with both
  // spellings tried in one folder before the next.
  const bool bare = program.find_first_of(u"\\/:") == std::u16string::npos;
  std::vector<std::u16string> candidates;
  if (!bare) {
    for (const auto& n : names) candidates.push_back(wfs::FullPath(n));
  } else {
    const std::u16string own = DirPart(mod::GetModuleFileName());
    for (const std::u16string& dir : {own, sysfacts::SystemDirectory(), sysfacts::WindowsDirectory()}) {
      if (dir.empty()) continue;
      for (const auto& n : names) candidates.push_back(dir + u"\\" + n);
    }
  }
  for (const auto& c : candidates)
    if (BuiltInOf(c) != BuiltIn::None || IsRegularFile(c)) return c;
  return {};
}

// What cmd.exe /C does with the quotes of its command (its documented rule).
std::u16string CmdCommandText(std::u16string s) {
  while (!s.empty() && (s[0] == u' ' || s[0] == u'\t')) s.erase(0, 1);
  size_t quotes = 0;
  for (char16_t c : s) quotes += c == u'"';
  // Exactly two quotes around the path of an existing file that has a blank and no special
  // character are kept, as in "C:\a b\x.exe" -q, since they only hold the program's name together.
  if (quotes == 2 && s[0] == u'"') {
    const size_t close = s.find(u'"', 1);
    const std::u16string inside = s.substr(1, close - 1);
    const bool special = inside.find_first_of(u"&<>()@^|") != std::u16string::npos;
    const bool blank = inside.find_first_of(u" \t") != std::u16string::npos;
    if (!special && blank && IsRegularFile(wfs::FullPath(inside))) return s;
  }
  if (!s.empty() && s[0] == u'"') {
    // Otherwise the first and the last quote go and those between stay: ""C:\a b\x.exe" "in""
    // becomes "C:\a b\x.exe" "in".
    s.erase(0, 1);
    const size_t last = s.rfind(u'"');
    if (last != std::u16string::npos) s.erase(last, 1);
  }
  return s;
}

// Characters that make cmd.exe do more than start one program.
bool HasShellSyntax(const std::u16string& s) {
  bool quoted = false;
  for (char16_t c : s) {
    // Operators inside quotes are plain text, so only those outside count.
    if (c == u'"') quoted = !quoted;
    else if (!quoted && std::u16string_view(u"&|<>^").find(c) != std::u16string_view::npos) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------

struct Process::State {
  // Stays 0 for a built-in, which has no process behind it; its pidfd stays -1 as well.
  DWORD pid = 0;
  DWORD access = 0;  // the rights Open was asked for; all of them for a child
  int pidfd = -1;
  std::shared_ptr<Child> child;  // set when this process started it
  bool completed = false;        // a built-in that ran to its end at once
  DWORD completedCode = 0;
  // The code passed to Terminate on this handle, kept for processes that are not our children,
  // whose real exit status the system does not hand to us.
  bool terminated = false;
  DWORD terminateCode = 0;
  ~State() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

constexpr DWORD kAllAccess = 0x1FFFFF;  // PROCESS_ALL_ACCESS

DWORD CurrentProcessId() { return static_cast<DWORD>(::getpid()); }

namespace {

// A process belongs to this machine when it runs with the same machine root, so
// lists, look-ups by image and terminations never reach the host's other processes.
bool OnThisMachine(DWORD pid, const std::string& root) {
  // Without a machine root nothing tells machines apart, so every process counts.
  if (root.empty() || pid == CurrentProcessId()) return true;
  {
    // Our own children run with our root; right after the spawn their environment
    // may not be readable yet (the exec is still setting it up).
    std::lock_guard<std::mutex> g(g_childLock);
    if (Children().count(static_cast<pid_t>(pid)) != 0) return true;
  }
  std::string env, theirs;
  // A process whose environment cannot be read, or that has no root in it, is taken as foreign.
  if (!ReadProcEnv(pid, env) || !EnvValue(env, "TOV_MACHINE_ROOT", theirs)) return false;
  while (theirs.size() > 1 && theirs.back() == '/') theirs.pop_back();
  // Slashes at the end were cut from the other root, so "/srv/m/" there equals "/srv/m" here.
  return theirs == root;
}

}  // namespace

std::vector<DWORD> EnumProcessIds() {
  // Ended children are collected first, so they do not turn up in the list as zombies.
  SweepChildren();
  std::vector<DWORD> ids;
  DIR* d = ::opendir("/proc");
  if (!d) return ids;
  const std::string root = machine::Root();
  while (struct dirent* de = ::readdir(d)) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(de->d_name, &end, 10);
    // Besides processes, /proc holds entries such as "self" and "meminfo"; only names that are a
    // number to their last character pass.
    if (*end == '\0' && end != de->d_name && v > 0 && OnThisMachine(static_cast<DWORD>(v), root))
      ids.push_back(static_cast<DWORD>(v));
  }
  ::closedir(d);
  return ids;
}

bool ThreadIds(DWORD pid, std::vector<DWORD>& out) {
  out.clear();
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = pid == 0 ? nullptr : ::opendir(dir.c_str());
  // An id of 0 is reported as an invalid parameter whatever errno holds, since no folder was
  // opened for it.
  if (!d) return Fail(errno == ENOENT || pid == 0 ? win::ERROR_INVALID_PARAMETER : win::FromErrno(errno));
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const unsigned long tid = std::strtoul(e->d_name, &end, 10);
    if (end != e->d_name && *end == 0 && tid != 0) out.push_back(static_cast<DWORD>(tid));
  }
  ::closedir(d);
  // readdir promises no order, so the ids are sorted for the caller.
  std::sort(out.begin(), out.end());
  return true;
}

std::vector<ProcessEntry32> Snapshot() {
  std::vector<ProcessEntry32> r;
  for (DWORD pid : EnumProcessIds()) {
    std::string comm;
    char state = 0;
    ProcessEntry32 e;
    e.pid = pid;
    // A process can end between the listing and this read and is then left out. Zombies (Z) and
    // dead processes (X) still have an entry in /proc but no longer run.
    if (!ReadStat(pid, comm, state, e.parentPid, e.threads) || state == 'Z' || state == 'X') continue;
    const std::u16string image = ReadImagePath(pid);
    // Without the right to read the image, the kernel's (shortened) name is all there is.
    e.exeFile = image.empty() ? wfs::FromHostName(comm) : FileNamePart(image);
    r.push_back(std::move(e));
  }
  return r;
}

bool ProcessIdToSessionId(DWORD pid, DWORD& sessionId) {
  // The own session is asked for directly, without a detour through /proc.
  if (pid == CurrentProcessId()) {
    sessionId = sess::CurrentSessionId();
    return true;
  }
  std::string env, value;
  if (!ReadProcEnv(pid, env)) return Fail(win::ERROR_INVALID_PARAMETER);
  // Create puts the session number into each child's environment, so it can be read back here.
  if (EnvValue(env, sess::kSessionEnv, value)) {
    sessionId = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
    return true;
  }
  // A process started without the variable counts as part of the active console session.
  sessionId = sess::ActiveConsoleSessionId();
  return true;
}

std::u16string ImagePathOf(DWORD pid) { return ReadImagePath(pid); }

// Replaces the rights refused for a process; 0 lifts the refusal. It also reaches handles already
// open where they read the image path, because ReadImagePath asks the table each time, but not
// their Wait or Terminate.
void InjectAccessDenied(DWORD pid, DWORD rights) {
  std::lock_guard<std::mutex> g(g_deniedLock);
  if (rights) Denied()[pid] = rights;
  else Denied().erase(pid);
}

Process::Process() = default;
Process::~Process() { Close(); }
Process::Process(Process&& o) noexcept : m_state(std::move(o.m_state)) {}
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    Close();
    m_state = std::move(o.m_state);
  }
  return *this;
}

bool Process::Open(DWORD pid, DWORD access) {
  Close();
  // Reaps first, so that a child that has already ended is not opened by its id as if it still
  // ran.
  SweepChildren();
  if (pid == 0 || !OnThisMachine(pid, machine::Root())) return Fail(win::ERROR_INVALID_PARAMETER);
  if (IsDenied(pid, access)) return Fail(win::ERROR_ACCESS_DENIED);
  const int fd = PidfdOpen(static_cast<pid_t>(pid));
  if (fd < 0) return Fail(errno == ESRCH ? win::ERROR_INVALID_PARAMETER : win::FromErrno(errno));
  auto st = std::make_shared<State>();
  st->pid = pid;
  st->access = access;
  st->pidfd = fd;
  if (access & (PROCESS_QUERY_INFORMATION | PROCESS_VM_READ)) {
    char buf[8];
    // Only a permission error matters here. The link's text is thrown away, so a tiny buffer that
    // cuts it short will do.
    if (::readlink(ProcPath(pid, "exe").c_str(), buf, sizeof buf) < 0 && (errno == EACCES || errno == EPERM))
      return Fail(win::ERROR_ACCESS_DENIED);
  }
  if (access & (PROCESS_TERMINATE | PROCESS_SUSPEND_RESUME | PROCESS_SET_INFORMATION)) {
    // Signal 0 delivers nothing and only checks whether this process may signal the other.
    if (PidfdSignal(fd, 0) != 0 && errno == EPERM) return Fail(win::ERROR_ACCESS_DENIED);
  }
  {
    std::lock_guard<std::mutex> g(g_childLock);
    // A child opened by id shares the entry Create made, so this handle can report its real exit
    // code too.
    const auto it = Children().find(static_cast<pid_t>(pid));
    if (it != Children().end()) st->child = it->second;
  }
  // Stored last: every failure above leaves the handle closed, and the State destructor closes the
  // pidfd.
  m_state = std::move(st);
  SetLastError(win::ERROR_SUCCESS);
  return true;
}

bool Process::IsOpen() const { return m_state != nullptr; }

DWORD Process::GrantedAccess() const { return m_state ? m_state->access : 0; }

bool OpenProcessToken(const Process& process, sess::UserToken& out) {
  if (!process.IsOpen()) return Fail(win::ERROR_INVALID_HANDLE);
  if (!(process.GrantedAccess() & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)))
    return Fail(win::ERROR_ACCESS_DENIED);
  DWORD session = 0;
  if (!ProcessIdToSessionId(process.Id(), session)) return false;
  // The token is that of the account of the process's session; the user id the process runs under
  // plays no part.
  return sess::SessionAccount(session, out);
}

void Process::Close() {
  if (!m_state) return;
  // Collects the child if it has ended. One that still runs is not touched and stays in the table
  // for a later sweep.
  if (m_state->child) {
    std::lock_guard<std::mutex> g(g_childLock);
    ReapLocked(m_state->child);
  }
  m_state.reset();
}

DWORD Process::Id() const { return m_state ? m_state->pid : 0; }

std::u16string Process::ImagePath() const {
  // A built-in that already ran has no process whose image could be read.
  if (!m_state || m_state->completed) {
    SetLastError(win::ERROR_INVALID_HANDLE);
    return {};
  }
  return ReadImagePath(m_state->pid);
}

DWORD Process::Wait(DWORD timeoutMs) {
  if (!m_state) {
    SetLastError(win::ERROR_INVALID_HANDLE);
    return win::WAIT_FAILED;
  }
  if (m_state->completed) return win::WAIT_OBJECT_0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Real time: a process ends in real time whatever clock the caller injected.
    int wait = -1;
    if (timeoutMs != win::INFINITE) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      // Recomputed in each round, so a wait interrupted by a signal does not start again with the
      // full time.
      wait = spent.count() >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent.count());
    }
    struct pollfd p {
      m_state->pidfd, POLLIN, 0
    };
    // A pidfd becomes readable when its process ends, whether or not it is a child of ours, and
    // stays so for later waits.
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      SetLastError(win::FromErrno(errno));
      return win::WAIT_FAILED;
    }
    if (r == 0) return win::WAIT_TIMEOUT;
    // Reaped at once, so the exit code is stored and the zombie is gone when the caller hears of
    // the end.
    if (m_state->child) {
      std::lock_guard<std::mutex> g(g_childLock);
      ReapLocked(m_state->child);
    }
    return win::WAIT_OBJECT_0;
  }
}

bool Process::GetExitCode(DWORD& code) {
  if (!m_state) return Fail(win::ERROR_INVALID_HANDLE);
  if (m_state->completed) {
    code = m_state->completedCode;
    return true;
  }
  if (m_state->child) {
    std::lock_guard<std::mutex> g(g_childLock);
    ReapLocked(m_state->child);
    // ReapLocked does not wait, so a child that still runs is reported as STILL_ACTIVE.
    code = m_state->child->reaped ? m_state->child->exitCode : STILL_ACTIVE;
    return true;
  }
  struct pollfd p {
    m_state->pidfd, POLLIN, 0
  };
  // A poll without waiting tells whether the process still runs.
  if (::poll(&p, 1, 0) == 0) {
    code = STILL_ACTIVE;
    return true;
  }
  // Not our child: the code it ended with is not ours to read.
  code = m_state->terminated ? m_state->terminateCode : 0;
  return true;
}

bool Process::Terminate(DWORD exitCode) {
  if (!m_state || m_state->completed) return Fail(win::ERROR_INVALID_HANDLE);
  // SIGKILL cannot be caught or ignored, so the process gets no chance to clean up or to choose
  // its own exit code.
  if (PidfdSignal(m_state->pidfd, SIGKILL) != 0) {
    // An ended process cannot be terminated again.
    return Fail(errno == ESRCH ? win::ERROR_ACCESS_DENIED : win::FromErrno(errno));
  }
  m_state->terminated = true;
  m_state->terminateCode = exitCode;
  if (m_state->child) {
    std::lock_guard<std::mutex> g(g_childLock);
    // The first code stays: when two handles terminate a child with 1 and then 2, its exit code is
    // 1.
    if (!m_state->child->terminated) {
      m_state->child->terminated = true;
      m_state->child->terminateCode = exitCode;
    }
  }
  return true;
}

bool Process::Suspend() {
  if (!m_state || m_state->completed) return Fail(win::ERROR_INVALID_HANDLE);
  // SIGSTOP halts all threads of the process and cannot be caught.
  return PidfdSignal(m_state->pidfd, SIGSTOP) == 0 || Fail(win::FromErrno(errno));
}

bool Process::Resume() {
  if (!m_state || m_state->completed) return Fail(win::ERROR_INVALID_HANDLE);
  // Stops are not counted, so one Resume undoes any number of Suspend calls.
  return PidfdSignal(m_state->pidfd, SIGCONT) == 0 || Fail(win::FromErrno(errno));
}

// ---------------------------------------------------------------------------

bool Create(WStr applicationName, WStr commandLine, const StartOptions& options, Process* out) {
  // Counts how deeply cmd /C commands are nested in the current call on this thread. Three levels
  // are unwrapped; a fourth finds depth at 3 and is refused.
  static thread_local int depth = 0;
  SweepChildren();
  std::u16string program = applicationName.empty() ? ProgramOfCommandLine(commandLine) : std::u16string(applicationName);
  if (program.empty()) return Fail(win::ERROR_INVALID_PARAMETER);
  // Only a program name taken from the command line may get ".exe" added; an explicit application
  // name is used as given.
  const std::u16string full = ResolveProgram(program, applicationName.empty());
  if (full.empty()) return Fail(win::ERROR_FILE_NOT_FOUND);
  // Without a command line the program's own path stands in for it, quoted because it may contain
  // blanks.
  const std::u16string line = commandLine.empty() ? QuoteArgument(full) : std::u16string(commandLine);

  switch (BuiltInOf(full)) {
    case BuiltIn::Shutdown: {
      if (!power::RequestShutdown(line)) return Fail(win::ERROR_ACCESS_DENIED);
      if (out) {
        auto st = std::make_shared<Process::State>();
        // The handle counts as ended from the start, so Wait returns at once and the exit code is
        // 0.
        st->completed = true;
        out->Close();
        out->m_state = std::move(st);
      }
      return true;
    }
    case BuiltIn::Cmd: {
      size_t rest = 0;
      // Called only for the offset where the text after the program name starts.
      ProgramOfCommandLine(line, &rest);
      std::u16string tail = line.substr(rest);
      while (!tail.empty() && (tail[0] == u' ' || tail[0] == u'\t')) tail.erase(0, 1);
      DWORD code = 0;
      // /K is handled like /C. Without either switch there is nothing to run, and the built-in
      // ends at once with code 0.
      if (tail.size() >= 2 && tail[0] == u'/' && (tail[1] == u'C' || tail[1] == u'c' || tail[1] == u'K' || tail[1] == u'k')) {
        const std::u16string command = CmdCommandText(tail.substr(2));
        if (command.empty()) {
          code = 0;
        } else if (HasShellSyntax(command) || depth > 2) {
          // Create still succeeds in this case, as cmd itself would have started; the caller
          // learns of the failure from the exit code of the completed handle.
          code = 9009;
        } else {
          ++depth;
          Process inner;
          // The command's program takes the place of cmd: the caller gets the handle of that
          // program, and so its exit code. No handle is made when the caller wants none.
          const bool ok = Create(u"", command, options, out ? &inner : nullptr);
          --depth;
          if (!ok) {
            code = 9009;
          } else if (out) {
            *out = std::move(inner);
            return true;
          } else {
            return true;
          }
        }
      }
      if (out) {
        auto st = std::make_shared<Process::State>();
        st->completed = true;
        st->completedCode = code;
        out->Close();
        out->m_state = std::move(st);
      }
      return true;
    }
    case BuiltIn::None:
      break;
  }

  const std::string host = wfs::ToHost(full);
  struct stat st {};
  if (host.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(win::ERROR_FILE_NOT_FOUND);
  if (::access(host.c_str(), X_OK) != 0) return Fail(ERROR_BAD_EXE_FORMAT);

  std::vector<std::string> args;
  for (const auto& a : SplitCommandLine(line)) args.push_back(text::ToUtf8(a));
  if (args.empty()) args.emplace_back();
  // The command line may name the program by a bare name or a Windows path; the child gets the
  // host path that is really started.
  args[0] = host;
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const DWORD session = options.user ? options.user->sessionId : sess::CurrentSessionId();
  std::vector<std::string> env;
  const std::string sessionPrefix = std::string(sess::kSessionEnv) + "=";
  for (char** e = environ; e && *e; ++e) {
    const std::string v = *e;
    // The inherited session is left out, since EnvValue takes the first match and an old entry
    // would hide the one added below.
    if (v.compare(0, sessionPrefix.size(), sessionPrefix) == 0) continue;
    // Compares prefixes, so every variable whose name begins with one of these is kept from the
    // child.
    if (v.compare(0, 11, "TOV_SERVICE") == 0 || v.compare(0, 10, "TOV_DRIVER") == 0) continue;
    env.push_back(v);
  }
  env.push_back(sessionPrefix + std::to_string(session));
  if (options.user) {
    // The user's own variables, as the user's environment block has them, in place of
    // the creator's.
    const std::u16string& user = options.user->user;
    auto drop = [&](const std::string& name) {
      // The "=" belongs to the comparison, so dropping TMP leaves a variable such as TMPDIR alone.
      env.erase(std::remove_if(env.begin(), env.end(),
                               [&](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; }),
                env.end());
    };
    // Dropped before the folders are looked up: when a look-up fails the variable is missing, and
    // the child does not get the creator's folder by mistake.
    for (const char* n : {"USERNAME", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP", "TMP"}) drop(n);
    env.push_back("USERNAME=" + text::ToUtf8(user));
    CString folder;
    if (shell::GetFolderPath(shell::csidl::CSIDL_PROFILE, user, folder) == win::S_OK)
      env.push_back("USERPROFILE=" + text::ToUtf8(folder));
    if (shell::GetFolderPath(shell::csidl::CSIDL_APPDATA, user, folder) == win::S_OK)
      env.push_back("APPDATA=" + text::ToUtf8(folder));
    if (shell::GetFolderPath(shell::csidl::CSIDL_LOCAL_APPDATA, user, folder) == win::S_OK) {
      env.push_back("LOCALAPPDATA=" + text::ToUtf8(folder));
      env.push_back("TEMP=" + text::ToUtf8(folder) + "\\Temp");
      env.push_back("TMP=" + text::ToUtf8(folder) + "\\Temp");
    }
  }
  std::vector<char*> envp;
  // Taken only after the last push_back, because a growing vector moves its strings and would
  // leave the pointers dangling.
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);

  std::string cwd;
  const std::u16string winCwd = options.currentDirectory.empty() ? wfs::CurrentDirectory() : options.currentDirectory;
  // A directory the caller asked for has to exist. When it is only the current one that cannot be
  // used, the child simply starts in this process's host directory.
  if (wfs::IsDirectory(winCwd)) cwd = wfs::ToHost(winCwd);
  else if (!options.currentDirectory.empty()) return Fail(win::ERROR_DIRECTORY);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The change takes place in the child alone; the directory of this process is shared by all its
  // threads and stays as it is.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  const SpawnAttributes attr;

  pid_t pid = 0;
  int rc;
  int pidfd = -1;
  std::shared_ptr<Child> child;
  {
    // Held until the pidfd is open, so no sweep can reap the child and free its id first.
    std::lock_guard<std::mutex> g(g_childLock);
    rc = ::posix_spawn(&pid, host.c_str(), &fa, attr.Get(), argv.data(), envp.data());
    if (rc == 0) {
      child = std::make_shared<Child>();
      child->pid = pid;
      // Entered even when the caller wants no handle, so that a later sweep reaps the child and
      // OnThisMachine knows it.
      Children()[pid] = child;
      if (out) pidfd = PidfdOpen(pid);
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so rc is translated and not errno.
  if (rc != 0) return Fail(rc == ENOEXEC ? ERROR_BAD_EXE_FORMAT : win::FromErrno(rc));

  if (out) {
    auto s = std::make_shared<Process::State>();
    s->pid = static_cast<DWORD>(pid);
    s->access = kAllAccess;
    s->pidfd = pidfd;
    s->child = child;
    // The caller's old handle is given up only now, so a failed spawn leaves it as it was.
    out->Close();
    out->m_state = std::move(s);
  }
  SetLastError(win::ERROR_SUCCESS);
  return true;
}

}  // namespace proc
