/*
 * Runs Windows-style services as Linux processes and serves both sides: callers that create,
 * start, control and query services, and the service process that answers them. Configuration
 * lives in the registry, run-time state in status, control, log and lock files per service.
 * StartService records START_PENDING, spawns the image with a locked descriptor and waits until
 * the dispatcher there marks the record connected. Controls travel as a numbered line plus a
 * signal, and the dispatcher acknowledges the number once the handler returns. The lock on the
 * lock file proves life: a running record without a holder is turned into a stopped one.
 */
#include "platform/service/Service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "platform/process/CommandLine.h"
#include "platform/process/Session.h"
#include "platform/process/Spawn.h"
#include "platform/registry/Registry.h"
#include "platform/system/SystemFacts.h"

extern char** environ;

namespace svc {
using win::ERROR_SUCCESS;
namespace {

using win::SetLastError;

constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
constexpr int kLockFd = 200;  // where a service process finds its liveness lock
constexpr const char* kServiceEnv = "TOV_SERVICE";
constexpr const char* kDriverEnv = "TOV_DRIVER";
constexpr const char* kLockFdEnv = "TOV_SERVICE_LOCKFD";
constexpr const char* kArgsEnv = "TOV_SERVICE_ARGS";
constexpr const char16_t* kServicesKey = u"SYSTEM\\CurrentControlSet\\Services";

// Lets a failing path be one return statement. It also serves functions returning bool, where
// FALSE converts to false.
BOOL Fail(DWORD e) {
  SetLastError(e);
  return FALSE;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Accepts a whole positive number below one day in milliseconds, which also keeps the cast within
// int. "500" gives 500, while "500ms", "0" and "-1" give def.
int SettingMs(const char* key, int def) {
  const std::string v = machine::Setting(key, "");
  if (v.empty()) return def;
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  return (*end == '\0' && n > 0 && n < 24L * 3600 * 1000) ? static_cast<int>(n) : def;
}

// Service names: no separators or control characters, at most 256 units.
bool ValidName(WStr name) {
  if (name.empty() || name.size() > 256) return false;
  // The name becomes one component of a registry path and the stem of file names, so a slash of
  // either kind would lead to another key or folder.
  for (char16_t c : name)
    if (c == u'\\' || c == u'/' || c < 0x20) return false;
  return name != u"." && name != u"..";
}

// Lower-casing gives "Foo" and "foo" the same files, in line with the case-blind name comparisons
// used elsewhere here.
std::string Stem(WStr name) { return text::ToUtf8(text::Lower(name)); }

// The state, lock, control and log files are the manager's and the service's own:
// nobody else on the host reads or replaces them.
constexpr mode_t kStateFileMode = 0600;

std::string ServiceDir() {
  if (machine::Root().empty()) return {};
  return machine::EnsureDir("services");
}

// For "Spooler" and ".status" this is "spooler.status" in the services folder. The result is empty
// when there is no machine root, which RemoveEntry tests before it unlinks.
std::string FileOf(WStr name, const char* ext) {
  const std::string dir = ServiceDir();
  return dir.empty() ? std::string() : dir + "/" + Stem(name) + ext;
}

// ---- status records -----------------------------------------------------------------

struct Record {
  SERVICE_STATUS_PROCESS st;
  DWORD connected = 0;  // the process has reached the dispatcher
  uint64_t ack = 0;     // last control the handler has returned from
};

// Replaces the record as a whole: the text goes to a temporary file beside the target and is
// renamed over it. Other processes poll the record without a lock, and the rename shows them
// either the old text or the new one, not a mixture.
bool WriteRecord(const std::string& path, const Record& r) {
  std::ostringstream os;
  os << "state=" << r.st.dwCurrentState << "\ntype=" << r.st.dwServiceType << "\ncontrols=" << r.st.dwControlsAccepted
     << "\nwin32=" << r.st.dwWin32ExitCode << "\nspecific=" << r.st.dwServiceSpecificExitCode
     << "\ncheckpoint=" << r.st.dwCheckPoint << "\nwaithint=" << r.st.dwWaitHint << "\npid=" << r.st.dwProcessId
     << "\nconnected=" << r.connected << "\nack=" << r.ack << "\n";
  const std::string data = os.str();
  // The process id separates writers in different processes and the counter separates threads of
  // one process. With a shared temporary name, one writer would truncate what another is still
  // writing.
  static std::atomic<unsigned> counter{0};
  const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++counter);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kStateFileMode);
  if (fd < 0) return false;
  // A short write, as on a full disk, counts as a failure, so the previous record stays in place.
  const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// A missing or unreadable record is a stopped service.
Record ReadRecord(const std::string& path) {
  Record r;
  r.st.dwCurrentState = SERVICE_STOPPED;
  std::ifstream in(path);
  std::string line;
  std::map<std::string, uint64_t> v;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    v[line.substr(0, eq)] = std::strtoull(line.c_str() + eq + 1, nullptr, 10);
  }
  if (v.empty()) return r;
  // Indexing the map yields 0 for a key that is absent, so a record lacking some lines still
  // reads, with zeros in those fields.
  auto d = [&](const char* k) { return static_cast<DWORD>(v[k]); };
  r.st.dwCurrentState = d("state");
  // Catches a state outside the known range, including the 0 of a missing or non-numeric state
  // line.
  if (r.st.dwCurrentState < SERVICE_STOPPED || r.st.dwCurrentState > SERVICE_PAUSED) r.st.dwCurrentState = SERVICE_STOPPED;
  r.st.dwServiceType = d("type");
  r.st.dwControlsAccepted = d("controls");
  r.st.dwWin32ExitCode = d("win32");
  r.st.dwServiceSpecificExitCode = d("specific");
  r.st.dwCheckPoint = d("checkpoint");
  r.st.dwWaitHint = d("waithint");
  r.st.dwProcessId = d("pid");
  r.connected = d("connected");
  r.ack = v["ack"];
  return r;
}

// True while some process holds the service's liveness lock.
bool LockHeld(const std::string& lockPath) {
  // Probes by trying to take a shared lock without waiting. A file that cannot be opened counts as
  // not held.
  const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The lock belongs to the open file description, so a holder in this same process is seen as
  // well. Only EWOULDBLOCK means a conflict; other failures count as not held. If the probe
  // succeeds it holds a shared lock until the close, and the retry loop in StartService rides over
  // that moment.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// ---- the registry entry ---------------------------------------------------------

struct Config {
  // The registry values of one service. A type of 0 means the key holds no service, which
  // ReadConfig reports as false.
  DWORD type = 0, start = 0, errorControl = 0, tag = 0, deleteFlag = 0;
  std::u16string imagePath, displayName, description, objectName, group;
  std::vector<std::u16string> dependencies;
};

std::u16string KeyPath(WStr name) { return std::u16string(kServicesKey) + u"\\" + std::u16string(name); }

// Closes the registry key at the end of the scope, which covers the many early returns. Keep one
// object per handle, as a copy would close it a second time.
class Key {
 public:
  ~Key() {
    if (h) win::RegCloseKey(h);
  }
  HKEY h = nullptr;
};

// Puts four little-endian bytes together without looking at the registry type: 02 01 00 00 gives
// 0x0102, or 258. A missing value or one of another length gives def.
DWORD DwordOf(HKEY h, WStr name, DWORD def) {
  DWORD type = 0;
  std::vector<uint8_t> d;
  if (reg::QueryValue(h, name, type, d) != ERROR_SUCCESS || d.size() != 4) return def;
  return d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<DWORD>(d[3]) << 24);
}

std::u16string TextOf(HKEY h, WStr name) {
  DWORD type = 0;
  std::vector<uint8_t> d;
  if (reg::QueryValue(h, name, type, d) != ERROR_SUCCESS) return {};
  return reg::TextFromBytes(d);
}

bool ReadConfig(WStr name, Config& c) {
  Key k;
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), 0, win::KEY_READ | win::KEY_WOW64_64KEY,
                        &k.h) != ERROR_SUCCESS)
    return false;
  c.type = DwordOf(k.h, u"Type", 0);
  if (!c.type) return false;  // a key without a service in it
  // Start and ErrorControl fall back to demand start and normal when missing, so a key with no
  // more than a Type is still a usable service entry.
  c.start = DwordOf(k.h, u"Start", SERVICE_DEMAND_START);
  c.errorControl = DwordOf(k.h, u"ErrorControl", SERVICE_ERROR_NORMAL);
  c.tag = DwordOf(k.h, u"Tag", 0);
  c.deleteFlag = DwordOf(k.h, u"DeleteFlag", 0);
  c.imagePath = TextOf(k.h, u"ImagePath");
  c.displayName = TextOf(k.h, u"DisplayName");
  c.description = TextOf(k.h, u"Description");
  c.objectName = TextOf(k.h, u"ObjectName");
  c.group = TextOf(k.h, u"Group");
  DWORD type = 0;
  std::vector<uint8_t> d;
  if (reg::QueryValue(k.h, u"DependOnService", type, d) == ERROR_SUCCESS) c.dependencies = reg::MultiSzFromBytes(d);
  return true;
}

LONG SetText(HKEY h, WStr name, WStr value, DWORD type = win::REG_SZ) {
  return reg::SetValue(h, name, type, reg::SzBytes(value));
}

// Drivers take a path of their own: they run as plain processes without a dispatcher, so the
// manager side writes their status for them.
bool IsDriver(DWORD type) { return (type & (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)) != 0; }

// Removes the entry and the run-time files of a stopped service.
void RemoveEntry(WStr name) {
  win::RegDeleteTree(win::HKEY_LOCAL_MACHINE, KeyPath(name).c_str());
  // The .lock and .log files stay. Were the lock file unlinked while an ending process still held
  // it, the next start could lock a fresh file of the same name and run beside it.
  for (const char* ext : {".status", ".control"}) {
    const std::string f = FileOf(name, ext);
    if (!f.empty()) ::unlink(f.c_str());
  }
}

// The status as it stands: a record that claims the service runs while nobody holds
// its lock belongs to a process that ended without saying so.
Record CurrentRecord(WStr name, const Config& cfg) {
  const std::string statusPath = FileOf(name, ".status");
  const std::string lockPath = FileOf(name, ".lock");
  Record r = ReadRecord(statusPath);
  // START_PENDING counts as running too. StartService takes the lock before it writes that state,
  // so a start in progress is not mistaken for a dead process.
  if (r.st.dwCurrentState != SERVICE_STOPPED && !LockHeld(lockPath)) {
    // Re-read under the lock, so that neither the last words of the ending process
    // nor a start that began meanwhile are overwritten.
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kStateFileMode);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      r = ReadRecord(statusPath);
      if (r.st.dwCurrentState != SERVICE_STOPPED) {
        r.st.dwCurrentState = SERVICE_STOPPED;
        // This exit code lets a caller tell a process that vanished from one that reported its own
        // stop.
        r.st.dwWin32ExitCode = win::ERROR_PROCESS_ABORTED;
        r.st.dwServiceSpecificExitCode = 0;
        r.st.dwControlsAccepted = 0;
        r.st.dwCheckPoint = 0;
        r.st.dwWaitHint = 0;
        r.st.dwProcessId = 0;
        r.connected = 0;
        // Written before the lock is released. Otherwise a start could get the lock in between and
        // have its START_PENDING overwritten by this stopped record.
        WriteRecord(statusPath, r);
      }
      ::flock(fd, LOCK_UN);
    } else {
      // Somebody took the lock after the probe, or it could not be taken here, so the record is
      // read again as it stands and not changed.
      r = ReadRecord(statusPath);
    }
    if (fd >= 0) ::close(fd);
  }
  // SetServiceStatus keeps the process id in the record when it reports STOPPED. It is blanked
  // here so callers do not get the number of a process that is ending or gone.
  if (r.st.dwCurrentState == SERVICE_STOPPED) r.st.dwProcessId = 0;
  if (!r.st.dwServiceType) r.st.dwServiceType = cfg.type;
  return r;
}

// ---- handles and children ---------------------------------------------------------

struct HandleRec {
  // Tells the two kinds of handle apart; a manager handle has an empty name. The access is what
  // was asked for at opening, and later calls are checked against it.
  bool manager = false;
  std::u16string name;
  DWORD access = 0;
};

// Never destroyed: a thread left running may call the service manager during exit().
std::mutex g_lock;
std::map<uintptr_t, HandleRec>& g_handles = *new std::map<uintptr_t, HandleRec>;
// Handles are plain numbers, starting with 0x5004 and rising by 4. They are not handed out again
// after closing, so a stale handle fails to match instead of reaching another service.
uintptr_t g_next = 0x5000;
std::vector<pid_t>& g_children = *new std::vector<pid_t>;

// Children this process started and whose end nobody else waits for.
void ReapChildren() {
  std::lock_guard<std::mutex> g(g_lock);
  for (auto it = g_children.begin(); it != g_children.end();) {
    int status = 0;
    // Waits for the recorded process ids one by one and not for any child, so exit statuses that
    // other code in this process wants are left alone. WNOHANG makes a running child return 0 at
    // once.
    const pid_t r = ::waitpid(*it, &status, WNOHANG);
    // ECHILD means the child was already collected elsewhere, so its entry is dropped as well.
    // Without this call ended services would stay zombies while the process that started them
    // lives.
    if (r == *it || (r < 0 && errno == ECHILD)) it = g_children.erase(it);
    else ++it;
  }
}

// Copies the record out under the lock, so the caller can go on using it even if another thread
// closes the handle meanwhile.
bool FindHandle(SC_HANDLE h, HandleRec& out) {
  std::lock_guard<std::mutex> g(g_lock);
  const auto it = g_handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == g_handles.end()) return false;
  out = it->second;
  return true;
}

SC_HANDLE AddHandle(HandleRec r) {
  std::lock_guard<std::mutex> g(g_lock);
  g_next += 4;
  g_handles[g_next] = std::move(r);
  return reinterpret_cast<SC_HANDLE>(g_next);
}

// A service handle with the access asked for, or FALSE with the error set.
bool ServiceHandle(SC_HANDLE h, DWORD access, HandleRec& rec) {
  if (!FindHandle(h, rec) || rec.manager) return Fail(win::ERROR_INVALID_HANDLE);
  // Each requested bit must have been granted at opening. Handles opened with full access carry
  // 0xFFFFFFFF and pass any such test.
  if ((rec.access & access) != access) return Fail(win::ERROR_ACCESS_DENIED);
  return true;
}

// ---- starting ------------------------------------------------------------------

std::u16string ExpandSystemRoot(WStr text) {
  std::u16string s(text);
  for (const char16_t* var : {u"%SystemRoot%", u"%windir%"}) {
    size_t p;
    // Replaces each occurrence, whatever its case. The loop ends because a replacement removes one
    // variable, which relies on the Windows directory not containing the variable itself.
    while ((p = text::FindNoCase(s, var)) != std::u16string::npos)
      s.replace(p, std::char_traits<char16_t>::length(var), sysfacts::WindowsDirectory());
  }
  return s;
}

// A drive path needs a slash after the colon: "C:\a" is absolute, "C:a" is not. A leading double
// backslash, as in a network path, counts as absolute.
bool IsAbsoluteWin(WStr p) {
  return (p.size() >= 3 && p[1] == u':' && (p[2] == u'\\' || p[2] == u'/')) || text::StartsWithNoCase(p, u"\\\\");
}

// A driver's image path as the loader reads it.
std::u16string DriverImage(WStr imagePath) {
  std::u16string p = ExpandSystemRoot(imagePath);
  if (p.size() >= 2 && p.front() == u'"' && p.back() == u'"') p = p.substr(1, p.size() - 2);
  if (text::StartsWithNoCase(p, u"\\??\\")) p = p.substr(4);
  // The prefix has 12 characters but 11 are cut, so its last backslash stays as the joint:
  // "\SystemRoot\a.sys" becomes the Windows directory followed by "\a.sys".
  if (text::StartsWithNoCase(p, u"\\SystemRoot\\")) p = sysfacts::WindowsDirectory() + p.substr(11);
  // What is still relative, such as "system32\drivers\a.sys", is taken from the Windows directory.
  if (!IsAbsoluteWin(p)) p = sysfacts::WindowsDirectory() + u"\\" + p;
  return p;
}

// Returns an empty string on failure and sets error only then. A missing or non-regular file gives
// ERROR_FILE_NOT_FOUND, one without execute permission ERROR_BAD_EXE_FORMAT.
std::string HostExecutable(WStr winPath, DWORD& error) {
  const std::string host = wfs::ToHost(winPath);
  struct stat st {};
  if (host.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = win::ERROR_FILE_NOT_FOUND;
    return {};
  }
  if (::access(host.c_str(), X_OK) != 0) {
    error = win::ERROR_BAD_EXE_FORMAT;
    return {};
  }
  return host;
}

// Spawns the image detached (own session) with the lock at kLockFd.
DWORD Spawn(const std::string& host, const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
            int lockFd, const std::string& logPath, pid_t& pid) {
  std::vector<std::string> argvStore = args;
  if (argvStore.empty()) argvStore.emplace_back();
  // The first argument becomes the host path, in place of the Windows form in the command line.
  // The slot exists even for an empty list, thanks to the line before.
  argvStore[0] = host;
  std::vector<char*> argv;
  // The pointers lead into argvStore, which must not grow or change until posix_spawn has
  // returned. The same holds for env and envp below.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string v = *e;
    const std::string key = v.substr(0, v.find('='));
    // Inherited copies of these variables are left out, so the new process sees just the values
    // added below and is not taken for the caller's own service.
    if (key == kServiceEnv || key == kDriverEnv || key == kLockFdEnv || key == kArgsEnv || key == sess::kSessionEnv)
      continue;
    env.push_back(v);
  }
  env.push_back(std::string(sess::kSessionEnv) + "=0");
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  env.push_back(std::string(kLockFdEnv) + "=" + std::to_string(kLockFd));
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, kStateFileMode);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // The copy made by dup2 is not close-on-exec, so it survives into the new program while the
  // original is closed there. Both share one open file description and thus one lock, which lasts
  // until the last descriptor to it is closed, even after the parent closes its own.
  posix_spawn_file_actions_adddup2(&fa, lockFd, kLockFd);
  const std::u16string sysDir = sysfacts::SystemDirectory();
  std::string cwd = wfs::IsDirectory(sysDir) ? wfs::ToHost(sysDir) : std::string();
  // Falls back to the root of drive C when the system directory does not exist. If that has no
  // host path either, the caller's directory is kept.
  if (cwd.empty()) cwd = wfs::ToHost(u"C:\\");
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  const proc::SpawnAttributes attr;
  const int rc = ::posix_spawn(&pid, host.c_str(), &fa, attr.Get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return rc == ENOEXEC ? win::ERROR_BAD_EXE_FORMAT : win::FromErrno(rc);
  std::lock_guard<std::mutex> g(g_lock);
  // Remembered so that ReapChildren can collect the process after it ends.
  g_children.push_back(pid);
  return ERROR_SUCCESS;
}

// Holds a lock file descriptor; closes it when done.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// ---- manager API -------------------------------------------------------------------

SC_HANDLE OpenSCManager(const char16_t* lpMachineName, const char16_t* lpDatabaseName, DWORD dwDesiredAccess) {
  ReapChildren();
  // Only the local machine is served; a null or empty machine name means this one.
  if (lpMachineName && *lpMachineName) {
    SetLastError(win::ERROR_INVALID_NAME);
    return nullptr;
  }
  if (lpDatabaseName && !text::EqualsNoCase(lpDatabaseName, u"ServicesActive")) {
    SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (ServiceDir().empty()) {
    SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  HandleRec r;
  r.manager = true;
  // A request for full access, or one with bit 0x10000000 set, is widened to all bits so that
  // later rights checks pass. Anything else is kept as asked. OpenService and CreateService do the
  // same.
  r.access = dwDesiredAccess == SC_MANAGER_ALL_ACCESS || (dwDesiredAccess & 0x10000000) ? 0xFFFFFFFF : dwDesiredAccess;
  SetLastError(ERROR_SUCCESS);
  return AddHandle(r);
}

SC_HANDLE OpenService(SC_HANDLE hSCManager, WStr lpServiceName, DWORD dwDesiredAccess) {
  ReapChildren();
  HandleRec m;
  if (!FindHandle(hSCManager, m) || !m.manager) {
    SetLastError(win::ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!ValidName(lpServiceName)) {
    SetLastError(win::ERROR_INVALID_NAME);
    return nullptr;
  }
  Config c;
  // The configuration is read just to prove that the service exists. One marked for deletion can
  // still be opened, queried and stopped.
  if (!ReadConfig(lpServiceName, c)) {
    SetLastError(win::ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  HandleRec r;
  r.name = std::u16string(lpServiceName);
  r.access = dwDesiredAccess == SERVICE_ALL_ACCESS || (dwDesiredAccess & 0x10000000) ? 0xFFFFFFFF : dwDesiredAccess;
  SetLastError(ERROR_SUCCESS);
  return AddHandle(r);
}

// Registers a service and leaves it stopped; nothing is started here. The name and display name
// are first checked against the other services, then the values are written with Type at the end,
// and any failure in between removes the key. The last, unnamed parameter is not used.
SC_HANDLE CreateService(SC_HANDLE hSCManager, WStr lpServiceName, WStr lpDisplayName, DWORD dwDesiredAccess,
                        DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, WStr lpBinaryPathName,
                        const char16_t* lpLoadOrderGroup, DWORD* lpdwTagId, const char16_t* lpDependencies,
                        const char16_t* lpServiceStartName, const char16_t*) {
  ReapChildren();
  HandleRec m;
  if (!FindHandle(hSCManager, m) || !m.manager) {
    SetLastError(win::ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!(m.access & SC_MANAGER_CREATE_SERVICE)) {
    SetLastError(win::ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (!ValidName(lpServiceName)) {
    SetLastError(win::ERROR_INVALID_NAME);
    return nullptr;
  }
  // The interactive flag is set aside before the test, and the rest must equal one of the four
  // kinds. Own process plus interactive passes; own process combined with share process does not.
  const DWORD baseType = dwServiceType & ~SERVICE_INTERACTIVE_PROCESS;
  const bool typeOk = baseType == SERVICE_KERNEL_DRIVER || baseType == SERVICE_FILE_SYSTEM_DRIVER ||
                      baseType == SERVICE_WIN32_OWN_PROCESS || baseType == SERVICE_WIN32_SHARE_PROCESS;
  if (!typeOk || dwStartType > SERVICE_DISABLED || dwErrorControl > SERVICE_ERROR_CRITICAL ||
      lpBinaryPathName.empty()) {
    SetLastError(win::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::u16string display = lpDisplayName.empty() ? std::u16string(lpServiceName) : std::u16string(lpDisplayName);

  // Another service must not be known by this name or display name.
  {
    Key services;
    // Creating instead of opening lets the very first service be registered while the services key
    // does not exist yet.
    if (win::RegCreateKeyEx(win::HKEY_LOCAL_MACHINE, kServicesKey, 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr,
                            &services.h, nullptr) != ERROR_SUCCESS) {
      SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
      return nullptr;
    }
    char16_t buf[260];
    for (DWORD i = 0;; ++i) {
      // The call overwrites this with the length of the name it found, so the buffer size has to
      // be set again for each key.
      DWORD cch = 260;
      if (win::RegEnumKeyEx(services.h, i, buf, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      const std::u16string other(buf, cch);
      Config oc;
      // A key of the same name is left to the existence check further down, which can tell an
      // existing service from one marked for deletion. Keys without a service in them do not
      // clash.
      if (text::EqualsNoCase(other, lpServiceName) || !ReadConfig(other, oc)) continue;
      // Names and display names share one space, compared without case: if another service is
      // displayed as "Print", a new service called "print" is refused.
      if (text::EqualsNoCase(oc.displayName, display) || text::EqualsNoCase(other, display) ||
          text::EqualsNoCase(oc.displayName, lpServiceName)) {
        SetLastError(win::ERROR_DUPLICATE_SERVICE_NAME);
        return nullptr;
      }
    }
  }
  Key k;
  DWORD disposition = 0;
  if (win::RegCreateKeyEx(win::HKEY_LOCAL_MACHINE, KeyPath(lpServiceName).c_str(), 0, nullptr, 0,
                          win::KEY_ALL_ACCESS, nullptr, &k.h, &disposition) != ERROR_SUCCESS) {
    SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  // A key that existed but has no Type is not a service, so creation goes on and fills it in.
  if (disposition == win::REG_OPENED_EXISTING_KEY) {
    Config existing;
    if (ReadConfig(lpServiceName, existing)) {
      SetLastError(existing.deleteFlag ? win::ERROR_SERVICE_MARKED_FOR_DELETE : win::ERROR_SERVICE_EXISTS);
      return nullptr;
    }
  }
  bool ok = SetText(k.h, u"ImagePath", lpBinaryPathName, win::REG_EXPAND_SZ) == ERROR_SUCCESS &&
            SetText(k.h, u"DisplayName", display) == ERROR_SUCCESS &&
            reg::SetValue(k.h, u"ErrorControl", win::REG_DWORD, reg::DwordBytes(dwErrorControl)) == ERROR_SUCCESS &&
            reg::SetValue(k.h, u"Start", win::REG_DWORD, reg::DwordBytes(dwStartType)) == ERROR_SUCCESS;
  // Drivers get no account. Other services run under the given one, or are recorded as LocalSystem
  // when none is given.
  if (ok && !IsDriver(baseType))
    ok = SetText(k.h, u"ObjectName", lpServiceStartName && *lpServiceStartName ? lpServiceStartName : u"LocalSystem") ==
         ERROR_SUCCESS;
  if (ok && lpLoadOrderGroup && *lpLoadOrderGroup) ok = SetText(k.h, u"Group", lpLoadOrderGroup) == ERROR_SUCCESS;
  if (ok && lpDependencies && *lpDependencies) {
    std::vector<std::u16string> deps;
    // The list is a run of zero-terminated names closed by an empty one. With "A", "B" and the
    // closing zero, p advances by 2 each time and the loop stops at the third position.
    for (const char16_t* p = lpDependencies; *p; p += std::char_traits<char16_t>::length(p) + 1) deps.emplace_back(p);
    ok = reg::SetValue(k.h, u"DependOnService", win::REG_MULTI_SZ, reg::MultiSzBytes(deps)) == ERROR_SUCCESS;
  }
  // Type last: a key without it is not yet a service.
  if (ok) ok = reg::SetValue(k.h, u"Type", win::REG_DWORD, reg::DwordBytes(dwServiceType)) == ERROR_SUCCESS;
  if (!ok) {
    win::RegDeleteTree(win::HKEY_LOCAL_MACHINE, KeyPath(lpServiceName).c_str());
    SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (lpdwTagId) *lpdwTagId = 0;
  Record r;
  r.st.dwServiceType = dwServiceType;
  r.st.dwCurrentState = SERVICE_STOPPED;
  // Replaces whatever an earlier service of this name left behind, so its exit code is not
  // reported for the new one. If the write fails, a missing record still reads as stopped.
  WriteRecord(FileOf(lpServiceName, ".status"), r);
  HandleRec h;
  h.name = std::u16string(lpServiceName);
  h.access = dwDesiredAccess == SERVICE_ALL_ACCESS || (dwDesiredAccess & 0x10000000) ? 0xFFFFFFFF : dwDesiredAccess;
  SetLastError(ERROR_SUCCESS);
  return AddHandle(h);
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
  std::lock_guard<std::mutex> g(g_lock);
  // Serves both kinds of handle. Closing one twice fails, because the first call took it out of
  // the table. The service itself is not touched.
  if (!g_handles.erase(reinterpret_cast<uintptr_t>(hSCObject))) return Fail(win::ERROR_INVALID_HANDLE);
  return TRUE;
}

// Removes a stopped service at once and otherwise sets DeleteFlag. A flagged entry goes when the
// service reports STOPPED through SetServiceStatus or when QueryServiceStatusEx finds it stopped.
// Until then StartService and ChangeServiceConfig refuse it.
BOOL DeleteService(SC_HANDLE hService) {
  HandleRec h;
  if (!ServiceHandle(hService, SERVICE_DELETE, h)) return FALSE;
  Config c;
  if (!ReadConfig(h.name, c)) return Fail(win::ERROR_SERVICE_DOES_NOT_EXIST);
  if (c.deleteFlag) return Fail(win::ERROR_SERVICE_MARKED_FOR_DELETE);
  if (CurrentRecord(h.name, c).st.dwCurrentState == SERVICE_STOPPED) {
    RemoveEntry(h.name);
    return TRUE;
  }
  Key k;
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, KeyPath(h.name).c_str(), 0, win::KEY_ALL_ACCESS, &k.h) !=
          ERROR_SUCCESS ||
      reg::SetValue(k.h, u"DeleteFlag", win::REG_DWORD, reg::DwordBytes(1)) != ERROR_SUCCESS)
    return Fail(win::ERROR_ACCESS_DENIED);
  // It may have stopped meanwhile; then nobody else will remove it.
  if (CurrentRecord(h.name, c).st.dwCurrentState == SERVICE_STOPPED) RemoveEntry(h.name);
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE hService, DWORD InfoLevel, SERVICE_STATUS_PROCESS* lpBuffer) {
  ReapChildren();
  if (InfoLevel != SC_STATUS_PROCESS_INFO) return Fail(win::ERROR_INVALID_PARAMETER);
  if (!lpBuffer) return Fail(win::ERROR_INVALID_PARAMETER);
  HandleRec h;
  if (!ServiceHandle(hService, SERVICE_QUERY_STATUS, h)) return FALSE;
  Config c;
  if (!ReadConfig(h.name, c)) return Fail(win::ERROR_SERVICE_DOES_NOT_EXIST);
  const Record r = CurrentRecord(h.name, c);
  // Finishes a delayed deletion for a service that died without reporting. The status was read
  // before, so this caller still gets the final state, and later ones learn that the service does
  // not exist.
  if (r.st.dwCurrentState == SERVICE_STOPPED && c.deleteFlag) RemoveEntry(h.name);
  *lpBuffer = r.st;
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE hService, SERVICE_STATUS* lpServiceStatus) {
  if (!lpServiceStatus) return Fail(win::ERROR_INVALID_PARAMETER);
  // The process structure extends SERVICE_STATUS, so the assignment below keeps the common part
  // and drops the rest.
  SERVICE_STATUS_PROCESS p;
  if (!QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, &p)) return FALSE;
  *lpServiceStatus = p;
  return TRUE;
}

// Starts the service and, unless it is a driver, returns only after the new process has reached
// its dispatcher. The order matters: take the lock, write START_PENDING, spawn with the lock, give
// up the own descriptor, then watch record and lock. On failure the record ends as stopped if a
// start was already recorded.
BOOL StartService(SC_HANDLE hService, DWORD dwNumServiceArgs, const char16_t** lpServiceArgVectors) {
  ReapChildren();
  HandleRec h;
  if (!ServiceHandle(hService, SERVICE_START, h)) return FALSE;
  Config c;
  if (!ReadConfig(h.name, c)) return Fail(win::ERROR_SERVICE_DOES_NOT_EXIST);
  if (c.deleteFlag) return Fail(win::ERROR_SERVICE_MARKED_FOR_DELETE);
  if (c.start == SERVICE_DISABLED) return Fail(win::ERROR_SERVICE_DISABLED);

  const std::string statusPath = FileOf(h.name, ".status");
  const std::string lockPath = FileOf(h.name, ".lock");
  Fd lock;
  lock.fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kStateFileMode);
  if (lock.fd < 0) return Fail(win::FromErrno(errno));
  if (lock.fd == kLockFd) {
    // dup2 onto itself would leave the descriptor closed in the new process.
    const int other = ::fcntl(lock.fd, F_DUPFD_CLOEXEC, kLockFd + 1);
    ::close(lock.fd);
    lock.fd = other;
    if (lock.fd < 0) return Fail(win::FromErrno(errno));
  }
  // A process that has reported STOPPED may still be on its way out.
  for (int waited = 0; ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0; waited += 10) {
    // A held lock with a record that is not stopped means a running service or another start under
    // way. With a stopped record the loop allows 300 pauses of 10 ms, about 3 seconds, before it
    // gives up with the same error.
    if (CurrentRecord(h.name, c).st.dwCurrentState != SERVICE_STOPPED || waited >= 3000)
      return Fail(win::ERROR_SERVICE_ALREADY_RUNNING);
    SleepMs(10);
  }

  const bool driver = IsDriver(c.type);
  std::string host;
  std::vector<std::string> args;
  std::vector<std::string> env;
  DWORD error = 0;
  if (driver) {
    const std::u16string image = DriverImage(c.imagePath);
    host = HostExecutable(image, error);
    if (host.empty()) return Fail(error);
    // A driver starts only when the machine setting for it is "1"; for a service named "Foo" the
    // key is "driver.simulator.foo". A missing image is reported before this is looked at.
    if (machine::Setting("driver.simulator." + Stem(h.name), "") != "1") return Fail(win::ERROR_NOT_SUPPORTED);
    args.push_back(host);
    env.push_back(std::string(kDriverEnv) + "=" + text::ToUtf8(h.name));
  } else {
    const std::u16string line = ExpandSystemRoot(c.imagePath);
    std::u16string program = proc::ProgramOfCommandLine(line);
    if (program.empty()) return Fail(win::ERROR_FILE_NOT_FOUND);
    // A program given without a full path is looked for in the system directory and nowhere else.
    if (!IsAbsoluteWin(program)) program = sysfacts::SystemDirectory() + u"\\" + program;
    host = HostExecutable(program, error);
    if (host.empty()) return Fail(error);
    for (const auto& a : proc::SplitCommandLine(line)) args.push_back(text::ToUtf8(a));
    env.push_back(std::string(kServiceEnv) + "=" + text::ToUtf8(h.name));
    std::u16string startArgs;
    // The arguments are quoted and joined into one text, since they travel in an environment
    // variable, and the dispatcher splits them again. A null entry becomes an empty argument, so
    // the positions of the others hold.
    for (DWORD i = 0; i < dwNumServiceArgs && lpServiceArgVectors; ++i)
      startArgs += (i ? u" " : u"") + proc::QuoteArgument(lpServiceArgVectors[i] ? lpServiceArgVectors[i] : u"");
    if (!startArgs.empty()) env.push_back(std::string(kArgsEnv) + "=" + text::ToUtf8(startArgs));
  }

  Record r;
  r.st.dwServiceType = c.type;
  r.st.dwCurrentState = SERVICE_START_PENDING;
  r.st.dwWaitHint = 2000;
  // Must be on disk before the spawn. It clears the connected flag of the previous run, which
  // would otherwise end the wait below too early, and a later write could wipe out what the new
  // process has recorded.
  if (!WriteRecord(statusPath, r)) return Fail(win::ERROR_ACCESS_DENIED);
  pid_t pid = 0;
  error = Spawn(host, args, env, lock.fd, FileOf(h.name, ".log"), pid);
  // The lock is still held here, so the failure can be recorded without another start getting in
  // between.
  if (error) {
    r.st.dwCurrentState = SERVICE_STOPPED;
    r.st.dwWin32ExitCode = error;
    WriteRecord(statusPath, r);
    return Fail(error);
  }
  // The new process holds the lock from here on.
  ::close(lock.fd);
  // Keeps the destructor from closing this number again, as it may already belong to another file
  // by then.
  lock.fd = -1;

  if (driver) {
    // No dispatcher will report for a driver, so it is recorded as running and connected right
    // after the spawn.
    r.st.dwCurrentState = SERVICE_RUNNING;
    r.st.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    r.st.dwWaitHint = 0;
    r.st.dwProcessId = static_cast<DWORD>(pid);
    r.connected = 1;
    // Unless it already ended.
    if (LockHeld(lockPath)) WriteRecord(statusPath, r);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }

  const int timeout = SettingMs("service.connecttimeout", 30000);
  for (int waited = 0;; waited += 10) {
    const Record now = ReadRecord(statusPath);
    // Set by the dispatcher in its first record, once its signal handlers are in place.
    if (now.connected) break;
    if (!LockHeld(lockPath)) {
      // The process ended before it connected. Called for its effect: it finds the lock free and
      // turns the START_PENDING record into a stopped one with ERROR_PROCESS_ABORTED.
      CurrentRecord(h.name, c);
      return Fail(win::ERROR_PROCESS_ABORTED);
    }
    if (waited >= timeout) {
      ::kill(pid, SIGKILL);
      // Waits up to 5 seconds for the killed process to lose the lock, so that the stopped record
      // below comes after anything the process still wrote.
      for (int w = 0; w < 5000 && LockHeld(lockPath); w += 10) SleepMs(10);
      Record stopped = r;
      stopped.st.dwCurrentState = SERVICE_STOPPED;
      stopped.st.dwWin32ExitCode = win::ERROR_SERVICE_REQUEST_TIMEOUT;
      WriteRecord(statusPath, stopped);
      return Fail(win::ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    SleepMs(10);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace {

// Delivers a control to a running service process and waits for its handler.
BOOL Deliver(WStr name, const Config& c, DWORD control, SERVICE_STATUS* out) {
  const std::string statusPath = FileOf(name, ".status");
  const std::string lockPath = FileOf(name, ".lock");
  // One control at a time per service, across processes.
  Fd serial;
  serial.fd = ::open(FileOf(name, ".control").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kStateFileMode);
  // Waits until an earlier control has been dealt with. The lock goes when serial is closed, on
  // whichever return. The same descriptor is then used to read and write the control line.
  if (serial.fd < 0 || ::flock(serial.fd, LOCK_EX) != 0) return Fail(win::ERROR_SERVICE_REQUEST_TIMEOUT);

  Record r = CurrentRecord(name, c);
  if (r.st.dwCurrentState == SERVICE_STOPPED) return Fail(win::ERROR_SERVICE_NOT_ACTIVE);
  // Answered from the record; the service process is not signalled and its handler does not run.
  if (control == SERVICE_CONTROL_INTERROGATE) {
    if (out) *out = r.st;
    return TRUE;
  }
  const bool stopLike = control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN;
  DWORD accept = 0;
  // Stays 0 for user-defined controls, which therefore need no accept bit but are still subject to
  // the state tests below.
  if (control == SERVICE_CONTROL_STOP) accept = SERVICE_ACCEPT_STOP;
  else if (control == SERVICE_CONTROL_SHUTDOWN) accept = SERVICE_ACCEPT_SHUTDOWN;
  else if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) accept = SERVICE_ACCEPT_PAUSE_CONTINUE;
  // A service that is starting or stopping takes no control at all, nor does one without a process
  // id. The status is handed out all the same, so the caller can see the reason.
  if ((accept && !(r.st.dwControlsAccepted & accept)) || r.st.dwCurrentState == SERVICE_START_PENDING ||
      r.st.dwCurrentState == SERVICE_STOP_PENDING || !r.st.dwProcessId) {
    if (out) *out = r.st;
    return Fail(win::ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  }
  const int timeout = SettingMs("service.controltimeout", 30000);
  const pid_t pid = static_cast<pid_t>(r.st.dwProcessId);

  if (IsDriver(c.type)) {
    ::kill(pid, SIGTERM);
    // A driver acknowledges nothing; its stop is complete when its process has let go of the lock.
    // The stopped record is then written here on its behalf.
    for (int waited = 0; LockHeld(lockPath); waited += 10) {
      if (waited >= timeout) return Fail(win::ERROR_SERVICE_REQUEST_TIMEOUT);
      SleepMs(10);
    }
    Record stopped;
    stopped.st.dwServiceType = c.type;
    stopped.st.dwCurrentState = SERVICE_STOPPED;
    WriteRecord(statusPath, stopped);
    if (out) *out = stopped.st;
    return TRUE;
  }

  // The control travels in the control file (read by the dispatcher), its arrival as a signal.
  char buf[64] = {0};
  // One byte less than the zeroed buffer is read, so the text stays terminated for strtoull.
  const ssize_t n = ::pread(serial.fd, buf, sizeof buf - 1, 0);
  // One above the larger of the number in the file and the last acknowledged one: with "7 1" in
  // the file and ack 5 the next is 8. StartService resets ack to 0, so the file is what keeps the
  // numbers rising across restarts.
  const uint64_t seq = std::max<uint64_t>(std::strtoull(n > 0 ? buf : "0", nullptr, 10), r.ack) + 1;
  const std::string line = std::to_string(seq) + " " + std::to_string(control) + "\n";
  // Emptied first, so a shorter line leaves no tail of the old one. The line must be complete
  // before the signal, because the dispatcher reads it as soon as it wakes.
  if (::ftruncate(serial.fd, 0) != 0 ||
      ::pwrite(serial.fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()))
    return Fail(win::ERROR_SERVICE_REQUEST_TIMEOUT);
  // The signal is mainly a wake-up, as the code itself is in the file. The difference matters to
  // the dispatcher when it finds no new number there.
  if (::kill(pid, stopLike ? SIGTERM : SIGUSR1) != 0) return Fail(win::ERROR_SERVICE_NOT_ACTIVE);
  for (int waited = 0;; waited += 5) {
    const Record now = ReadRecord(statusPath);
    // Three things end the wait: the handler has returned, the service has reported STOPPED, which
    // can come before the acknowledgement, or the process is gone.
    if (now.ack >= seq || now.st.dwCurrentState == SERVICE_STOPPED || !LockHeld(lockPath)) break;
    if (waited >= timeout) return Fail(win::ERROR_SERVICE_REQUEST_TIMEOUT);
    SleepMs(5);
  }
  // Read anew, so a process that died while handling the control is reported as stopped.
  if (out) *out = CurrentRecord(name, c).st;
  return TRUE;
}

}  // namespace

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, SERVICE_STATUS* lpServiceStatus) {
  ReapChildren();
  // Each control needs its own right on the handle; the switch picks it before the handle is
  // looked at.
  DWORD right = 0;
  switch (dwControl) {
    case SERVICE_CONTROL_STOP: right = SERVICE_STOP; break;
    case SERVICE_CONTROL_PAUSE: case SERVICE_CONTROL_CONTINUE: right = SERVICE_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_INTERROGATE: right = SERVICE_INTERROGATE; break;
    // Shutdown cannot be sent through a handle; SendShutdownControl is the way to deliver it.
    case SERVICE_CONTROL_SHUTDOWN: return Fail(win::ERROR_INVALID_SERVICE_CONTROL);
    default:
      // Codes 128 to 255 are the user-defined range; the others not listed above are refused.
      if (dwControl < 128 || dwControl > 255) return Fail(win::ERROR_INVALID_PARAMETER);
      right = SERVICE_USER_DEFINED_CONTROL;
  }
  HandleRec h;
  if (!ServiceHandle(hService, right, h)) return FALSE;
  Config c;
  if (!ReadConfig(h.name, c)) return Fail(win::ERROR_SERVICE_DOES_NOT_EXIST);
  return Deliver(h.name, c, dwControl, lpServiceStatus);
}

// Works by name, without a handle and so without a rights check. Drivers are refused, since they
// have no handler to tell shutdown from stop.
BOOL SendShutdownControl(WStr serviceName) {
  if (!ValidName(serviceName)) return Fail(win::ERROR_INVALID_NAME);
  Config c;
  if (!ReadConfig(serviceName, c)) return Fail(win::ERROR_SERVICE_DOES_NOT_EXIST);
  if (IsDriver(c.type)) return Fail(win::ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  return Deliver(serviceName, c, SERVICE_CONTROL_SHUTDOWN, nullptr);
}

BOOL QueryServiceConfig(SC_HANDLE hService, QUERY_SERVICE_CONFIG* lpServiceConfig, DWORD cbBufSize,
                        DWORD* pcbBytesNeeded) {
  HandleRec h;
  if (!ServiceHandle(hService, SERVICE_QUERY_CONFIG, h)) return FALSE;
  Config c;
  if (!ReadConfig(h.name, c)) return Fail(win::ERROR_SERVICE_DOES_NOT_EXIST);
  QUERY_SERVICE_CONFIG q;
  q.dwServiceType = c.type;
  q.dwStartType = c.start;
  q.dwErrorControl = c.errorControl;
  q.lpBinaryPathName = c.imagePath;
  q.lpLoadOrderGroup = c.group;
  q.dwTagId = c.tag;
  // Each name keeps its own zero inside the text. The extra 1 after the dependency size below
  // counts the zero that closes the whole list.
  for (const auto& d : c.dependencies) q.lpDependencies += d + u'\0';
  q.lpServiceStartName = c.objectName;
  q.lpDisplayName = c.displayName;
  // The Windows layout: nine fields of 4 bytes, then each text with its zero.
  const DWORD need = 36 + 2 * static_cast<DWORD>(q.lpBinaryPathName.size() + q.lpLoadOrderGroup.size() +
                                                  q.lpDependencies.size() + 1 + q.lpServiceStartName.size() +
                                                  q.lpDisplayName.size() + 4);
  // Reported on success too, so a caller can ask with size 0 and then call again. A path of 10
  // characters, account "LocalSystem", a display name of 5 and neither group nor dependencies need
  // 36 + 2 * (10 + 1 + 11 + 5 + 4) = 98 bytes.
  if (pcbBytesNeeded) *pcbBytesNeeded = need;
  if (!lpServiceConfig || cbBufSize < need) return Fail(win::ERROR_INSUFFICIENT_BUFFER);
  *lpServiceConfig = std::move(q);
  return TRUE;
}

// Changes just the values given: SERVICE_NO_CHANGE and null pointers leave theirs alone. Writing
// stops at the first failure, and values written before it stay. A running service goes on as it
// was started, since StartService reads the configuration anew each time.
BOOL ChangeServiceConfig(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                         const char16_t* lpBinaryPathName, const char16_t* lpLoadOrderGroup, DWORD* lpdwTagId,
                         const char16_t* lpDependencies, const char16_t* lpServiceStartName, const char16_t*,
                         const char16_t* lpDisplayName) {
  HandleRec h;
  if (!ServiceHandle(hService, SERVICE_CHANGE_CONFIG, h)) return FALSE;
  Config c;
  if (!ReadConfig(h.name, c)) return Fail(win::ERROR_SERVICE_DOES_NOT_EXIST);
  if (c.deleteFlag) return Fail(win::ERROR_SERVICE_MARKED_FOR_DELETE);
  // SERVICE_NO_CHANGE is larger than any valid value, so it has to be let through before the range
  // tests.
  if ((dwStartType != SERVICE_NO_CHANGE && dwStartType > SERVICE_DISABLED) ||
      (dwErrorControl != SERVICE_NO_CHANGE && dwErrorControl > SERVICE_ERROR_CRITICAL) ||
      (lpBinaryPathName && !*lpBinaryPathName))
    return Fail(win::ERROR_INVALID_PARAMETER);
  Key k;
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, KeyPath(h.name).c_str(), 0, win::KEY_ALL_ACCESS, &k.h) !=
      ERROR_SUCCESS)
    return Fail(win::ERROR_SERVICE_DOES_NOT_EXIST);
  auto dw = [&](const char16_t* n, DWORD v) {
    return v == SERVICE_NO_CHANGE || reg::SetValue(k.h, n, win::REG_DWORD, reg::DwordBytes(v)) == ERROR_SUCCESS;
  };
  bool ok = dw(u"Type", dwServiceType) && dw(u"Start", dwStartType) && dw(u"ErrorControl", dwErrorControl);
  if (ok && lpBinaryPathName) ok = SetText(k.h, u"ImagePath", lpBinaryPathName, win::REG_EXPAND_SZ) == ERROR_SUCCESS;
  if (ok && lpLoadOrderGroup) ok = SetText(k.h, u"Group", lpLoadOrderGroup) == ERROR_SUCCESS;
  if (ok && lpServiceStartName) ok = SetText(k.h, u"ObjectName", lpServiceStartName) == ERROR_SUCCESS;
  if (ok && lpDisplayName) ok = SetText(k.h, u"DisplayName", lpDisplayName) == ERROR_SUCCESS;
  if (ok && lpDependencies) {
    std::vector<std::u16string> deps;
    // Same layout as in CreateService, but a list whose first name is empty is written too, which
    // clears the stored dependencies.
    for (const char16_t* p = lpDependencies; *p; p += std::char_traits<char16_t>::length(p) + 1) deps.emplace_back(p);
    ok = reg::SetValue(k.h, u"DependOnService", win::REG_MULTI_SZ, reg::MultiSzBytes(deps)) == ERROR_SUCCESS;
  }
  if (lpdwTagId) *lpdwTagId = c.tag;
  return ok ? TRUE : Fail(win::ERROR_ACCESS_DENIED);
}

BOOL ChangeServiceConfig2(SC_HANDLE hService, DWORD dwInfoLevel, const char16_t* description) {
  if (dwInfoLevel != SERVICE_CONFIG_DESCRIPTION) return Fail(win::ERROR_INVALID_PARAMETER);
  HandleRec h;
  if (!ServiceHandle(hService, SERVICE_CHANGE_CONFIG, h)) return FALSE;
  // Null means leave the description as it is, while an empty text removes it.
  if (!description) return TRUE;
  Key k;
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, KeyPath(h.name).c_str(), 0, win::KEY_ALL_ACCESS, &k.h) !=
      ERROR_SUCCESS)
    return Fail(win::ERROR_SERVICE_DOES_NOT_EXIST);
  const LONG rc = *description ? SetText(k.h, u"Description", description) : win::RegDeleteValue(k.h, u"Description");
  // Removing a description that was not there counts as success.
  return rc == ERROR_SUCCESS || rc == win::ERROR_FILE_NOT_FOUND ? TRUE : Fail(static_cast<DWORD>(rc));
}

BOOL EnumServicesStatusEx(SC_HANDLE hSCManager, DWORD InfoLevel, DWORD dwServiceType, DWORD dwServiceState,
                          std::vector<ENUM_SERVICE_STATUS_PROCESS>* lpServices, DWORD cbBufSize,
                          DWORD* pcbBytesNeeded, DWORD* lpServicesReturned) {
  ReapChildren();
  HandleRec m;
  if (!FindHandle(hSCManager, m) || !m.manager) return Fail(win::ERROR_INVALID_HANDLE);
  if (!(m.access & SC_MANAGER_ENUMERATE_SERVICE)) return Fail(win::ERROR_ACCESS_DENIED);
  if (InfoLevel != SC_ENUM_PROCESS_INFO || !dwServiceState || dwServiceState > SERVICE_STATE_ALL)
    return Fail(win::ERROR_INVALID_PARAMETER);
  std::vector<ENUM_SERVICE_STATUS_PROCESS> list;
  DWORD need = 0;
  Key services;
  // If the services key does not exist, the list stays empty and the call goes on as for a machine
  // without services.
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, kServicesKey, 0, win::KEY_READ, &services.h) == ERROR_SUCCESS) {
    char16_t buf[260];
    for (DWORD i = 0;; ++i) {
      DWORD cch = 260;
      if (win::RegEnumKeyEx(services.h, i, buf, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      const std::u16string name(buf, cch);
      Config c;
      // The type argument is a mask, so one call can ask for drivers and ordinary services
      // together. Keys without a service are passed over.
      if (!ReadConfig(name, c) || !(c.type & dwServiceType & SERVICE_TYPE_ALL)) continue;
      // Has a side effect: the record of a service whose process has vanished is corrected to
      // stopped, so it is filed as inactive.
      const Record r = CurrentRecord(name, c);
      const bool active = r.st.dwCurrentState != SERVICE_STOPPED;
      if (!((active && (dwServiceState & SERVICE_ACTIVE)) || (!active && (dwServiceState & SERVICE_INACTIVE))))
        continue;
      ENUM_SERVICE_STATUS_PROCESS e;
      e.lpServiceName = name;
      e.lpDisplayName = c.displayName;
      e.ServiceStatusProcess = r.st;
      // Counts 44 bytes per entry plus both texts with their zeros: a name of 4 and a display name
      // of 6 characters add 44 + 2 * (4 + 6 + 2) = 68.
      need += 44 + 2 * static_cast<DWORD>(name.size() + c.displayName.size() + 2);
      list.push_back(std::move(e));
    }
  }
  if (pcbBytesNeeded) *pcbBytesNeeded = need;
  if (lpServicesReturned) *lpServicesReturned = 0;
  // All or nothing: with too small a size no entries are returned, just the size needed. A null
  // list always ends here, which lets callers ask for the size first.
  if (!lpServices || cbBufSize < need) return Fail(win::ERROR_MORE_DATA);
  if (lpServicesReturned) *lpServicesReturned = static_cast<DWORD>(list.size());
  *lpServices = std::move(list);
  if (pcbBytesNeeded) *pcbBytesNeeded = 0;
  return TRUE;
}

// ---- the service process's side ----------------------------------------------------

namespace {

// What this process knows about itself as a service. MarkerCapture fills the first fields before
// main runs; later the dispatcher and the threads of the service share the object. The lock guards
// the record, while the two flags are atomic because they are read without it.
struct ServiceProcess {
  bool isService = false;
  std::u16string name;
  std::u16string startArgs;
  int lockFd = -1;

  std::mutex lock;
  Record record;
  std::string statusPath;
  LPHANDLER_FUNCTION_EX handlerEx = nullptr;
  LPHANDLER_FUNCTION handler = nullptr;
  void* context = nullptr;
  std::atomic<bool> dispatcherStarted{false};
  std::atomic<bool> stopped{false};
};

ServiceProcess& Self() {
  static ServiceProcess* s = new ServiceProcess;  // used up to the process's end
  return *s;
}

// Write end of the dispatcher's pipe, or -1 while no dispatcher runs. Atomic because a signal
// handler reads it.
std::atomic<int> g_wakeFd{-1};

// Runs as a signal handler, and SetServiceStatus also calls it with 0 to wake the dispatcher. In a
// handler little is allowed, so it does no more than write the signal number to the pipe. It
// restores errno, which the interrupted code may be about to read.
void OnSignal(int signo) {
  const int saved = errno;
  const int fd = g_wakeFd.load();
  if (fd >= 0) {
    const char b = static_cast<char>(signo);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

// Takes the marker out of the environment before anything can start a program, so
// the programs a service starts are not taken for services, and keeps the lock from
// being inherited by them.
struct MarkerCapture {
  MarkerCapture() {
    const char* name = std::getenv(kServiceEnv);
    const char* fd = std::getenv(kLockFdEnv);
    if (name && *name) {
      ServiceProcess& s = Self();
      s.isService = true;
      s.name = text::FromUtf8(name);
      if (const char* a = std::getenv(kArgsEnv)) s.startArgs = text::FromUtf8(a);
      if (fd) s.lockFd = std::atoi(fd);
    }
    // Done even without a service name, because a driver process is given the lock number as well.
    if (fd) {
      const int n = std::atoi(fd);
      // Marks the descriptor close-on-exec but leaves it open: holding it is what shows the
      // service alive. Numbers up to 2 are skipped, so unreadable text, which parses as 0, does
      // not touch the standard streams.
      if (n > 2) ::fcntl(n, F_SETFD, FD_CLOEXEC);
    }
    ::unsetenv(kServiceEnv);
    ::unsetenv(kArgsEnv);
    ::unsetenv(kLockFdEnv);
  }
};
// Constructed before main. Self() builds its object on first use, so it is ready this early.
const MarkerCapture g_marker;

// The caller must hold s.lock, so that the record does not change while it is written out.
void WriteSelf(ServiceProcess& s) { WriteRecord(s.statusPath, s.record); }

// A fixed marker that is compared and not dereferenced; one value is enough, as a process runs a
// single service.
SERVICE_STATUS_HANDLE SelfHandle() { return reinterpret_cast<SERVICE_STATUS_HANDLE>(uintptr_t{0x5E5}); }

}  // namespace

bool IsServiceProcess() { return Self().isService; }
std::u16string ServiceProcessName() { return Self().isService ? Self().name : std::u16string(); }

// Turns the calling thread into the control loop until the service reports STOPPED, with the
// service's main function on a thread of its own. Only the first table entry is used. It can run
// once per process: a second call fails even after the first has ended.
BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* lpServiceStartTable) {
  ServiceProcess& s = Self();
  if (!s.isService) return Fail(win::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  if (!lpServiceStartTable || !lpServiceStartTable[0].lpServiceProc) return Fail(win::ERROR_INVALID_PARAMETER);
  if (s.dispatcherStarted.exchange(true)) return Fail(win::ERROR_SERVICE_ALREADY_RUNNING);

  int pipeFds[2];
  // Non-blocking at both ends: a full pipe must not hang the signal handler, and the loop that
  // empties the pipe has to end when nothing is left.
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(win::FromErrno(errno));
  // Published before the handlers are installed, so the first signal already finds the pipe.
  g_wakeFd = pipeFds[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGUSR1, &sa, nullptr);

  Config c;
  ReadConfig(s.name, c);
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.statusPath = FileOf(s.name, ".status");
    s.record = ReadRecord(s.statusPath);
    s.record.st.dwServiceType = c.type ? c.type : SERVICE_WIN32_OWN_PROCESS;
    s.record.st.dwCurrentState = SERVICE_START_PENDING;
    s.record.st.dwControlsAccepted = 0;
    s.record.st.dwProcessId = static_cast<DWORD>(::getpid());
    // Releases StartService from its wait. The signal handlers are in place by now, so a control
    // sent right afterwards is not lost and does not end the process.
    s.record.connected = 1;
    WriteSelf(s);
  }

  // ServiceMain gets the service name, then the start arguments.
  std::vector<std::u16string> argStore{s.name};
  // The leading x stands where a command line has its program. Arguments "a b" are split from "x a
  // b" into x, a and b; once x is erased, the main function gets the service name, a and b.
  for (const auto& a : proc::SplitCommandLine(u"x " + s.startArgs)) argStore.push_back(a);
  argStore.erase(argStore.begin() + 1);  // the placeholder program name
  // Shared with the thread, because the thread may be detached below and set the flag after this
  // function has returned.
  auto done = std::make_shared<std::atomic<bool>>(false);
  const LPSERVICE_MAIN_FUNCTION main = lpServiceStartTable[0].lpServiceProc;
  std::thread mainThread([main, argStore, done]() mutable {
    std::vector<char16_t*> argv;
    // The pointers lead into the thread's own copy of the strings, so they stay valid after the
    // dispatcher returns. The closing null is not part of the count passed to main.
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    main(static_cast<DWORD>(argStore.size()), argv.data());
    *done = true;
  });

  const std::string controlPath = FileOf(s.name, ".control");
  while (!s.stopped) {
    struct pollfd p {
      pipeFds[0], POLLIN, 0
    };
    // The timeout of half a second has the stopped flag checked again even if no byte arrives. An
    // interrupted poll takes the same way round.
    if (::poll(&p, 1, 500) <= 0) continue;
    char bytes[64];
    bool terminate = false;
    // Empties the pipe, so several signals that arrived together lead to one pass. It remembers
    // whether a SIGTERM was among them.
    for (ssize_t n; (n = ::read(pipeFds[0], bytes, sizeof bytes)) > 0;)
      for (ssize_t i = 0; i < n; ++i) terminate |= bytes[i] == SIGTERM;
    // The byte 0 written by SetServiceStatus is no control, and the loop ends here before the
    // control file is looked at.
    if (s.stopped) break;
    // Which control, and whether it is new.
    uint64_t seq = 0;
    // These values stand when the control file has no readable line, as when a SIGTERM arrives
    // before any control was sent. A number of 0 acknowledges nothing.
    DWORD control = SERVICE_CONTROL_STOP;
    {
      std::ifstream in(controlPath);
      unsigned long long sq = 0;
      unsigned long code = 0;
      if (in >> sq >> code) {
        seq = sq;
        control = static_cast<DWORD>(code);
      }
    }
    {
      std::lock_guard<std::mutex> g(s.lock);
      // With ack 4 and "4 1" in the file, the line is old. A SIGUSR1 is then ignored, while a
      // SIGTERM becomes a shutdown if the service accepts that, or else a stop.
      if (seq && seq <= s.record.ack) {
        // A termination request that did not come from the manager: the system is
        // going down.
        if (!terminate) continue;
        seq = 0;
        control = (s.record.st.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) ? SERVICE_CONTROL_SHUTDOWN
                                                                            : SERVICE_CONTROL_STOP;
      }
    }
    // Called without s.lock. A handler normally reports through SetServiceStatus, which takes that
    // lock, so holding it here would deadlock.
    if (s.handlerEx) s.handlerEx(control, 0, nullptr, s.context);
    else if (s.handler) s.handler(control);
    std::lock_guard<std::mutex> g(s.lock);
    // Raised only after the handler has returned, as Deliver waits for this number. The comparison
    // keeps a termination from outside, with number 0, from setting it back.
    if (seq > s.record.ack) s.record.ack = seq;
    WriteSelf(s);
  }

  // The main function normally returns right after reporting STOPPED.
  for (int waited = 0; !*done && waited < 30000; waited += 10) SleepMs(10);
  // One of the two must happen: destroying a std::thread that is still joinable terminates the
  // process.
  if (*done) mainThread.join();
  else mainThread.detach();
  // A later SIGTERM ends the process again. The pipe stays open for the process's
  // life: a handler already running may still write to the number it loaded, which
  // must not be whatever a late thread opens next.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGTERM, &dfl, nullptr);
  dfl.sa_handler = SIG_IGN;  // a control for a stopped service has no handler left
  ::sigaction(SIGUSR1, &dfl, nullptr);
  g_wakeFd = -1;
  return TRUE;
}

namespace {

// Registers exactly one of the two handler kinds for this service process.
SERVICE_STATUS_HANDLE RegisterHandler(WStr name, LPHANDLER_FUNCTION handler, LPHANDLER_FUNCTION_EX handlerEx,
                                      void* context) {
  ServiceProcess& s = Self();
  // Refused until the dispatcher has been started, since without it nothing would call the
  // handler.
  if (!s.isService || !s.dispatcherStarted) {
    SetLastError(win::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return nullptr;
  }
  if (!handler && !handlerEx) {
    SetLastError(win::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!text::EqualsNoCase(name, s.name)) {
    SetLastError(win::ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(s.lock);
  // Both fields are set each time, so a second registration replaces the first, even one of the
  // other kind.
  s.handler = handler;
  s.handlerEx = handlerEx;
  s.context = context;
  return SelfHandle();
}

}  // namespace

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(WStr lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                   void* lpContext) {
  return RegisterHandler(lpServiceName, nullptr, lpHandlerProc, lpContext);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(WStr lpServiceName, LPHANDLER_FUNCTION lpHandlerProc) {
  return RegisterHandler(lpServiceName, lpHandlerProc, nullptr, nullptr);
}

// Publishes the status of this service by rewriting its record, which is where the manager side
// reads it. Reporting STOPPED also ends the dispatcher loop and completes a pending deletion.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, const SERVICE_STATUS* lpServiceStatus) {
  ServiceProcess& s = Self();
  if (hServiceStatus != SelfHandle() || !s.isService) return Fail(win::ERROR_INVALID_HANDLE);
  if (!lpServiceStatus || lpServiceStatus->dwCurrentState < SERVICE_STOPPED ||
      lpServiceStatus->dwCurrentState > SERVICE_PAUSED)
    return Fail(win::ERROR_INVALID_DATA);
  bool stoppedNow = false;
  {
    std::lock_guard<std::mutex> g(s.lock);
    const DWORD pid = s.record.st.dwProcessId;
    static_cast<SERVICE_STATUS&>(s.record.st) = *lpServiceStatus;
    // The process id stays the one the dispatcher recorded, as controls are signalled to it.
    s.record.st.dwProcessId = pid;
    if (lpServiceStatus->dwCurrentState == SERVICE_STOPPED) {
      stoppedNow = true;
      // A stopped service accepts nothing, whatever the caller filled in.
      s.record.st.dwControlsAccepted = 0;
    }
    // Returns before the stopped flag is set, so if a stop cannot be recorded the dispatcher keeps
    // running and the service can report again.
    if (!WriteRecord(s.statusPath, s.record)) return Fail(win::ERROR_ACCESS_DENIED);
  }
  if (stoppedNow) {
    Config c;
    // Completes a DeleteService call that came while the service was running. It follows the write
    // above, which would otherwise create the status file anew.
    if (ReadConfig(s.name, c) && c.deleteFlag) RemoveEntry(s.name);
    // The flag goes first, then the wake-up. In the other order the dispatcher could wake, find
    // the flag unset and take the byte for a control.
    s.stopped = true;
    OnSignal(0);
  }
  return TRUE;
}

}  // namespace svc
