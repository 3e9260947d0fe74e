#include "common/ProxyScript.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pacparser.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/HttpSender.h"
#include "platform/fs/FileSystem.h"
#include "platform/http/Http.h"
#include "platform/machine/Machine.h"
#include "platform/process/Spawn.h"

extern char** environ;

namespace proxyscript {

namespace {

// An answer longer than this is no proxy list.
constexpr size_t kMaxAnswerBytes = 4096;
// The helper is this very program started again with this marker: a fresh image,
// so nothing of the caller's threads, locks or heap is shared with the script.
constexpr const char* kChildMarker = "TOV_PROXY_SCRIPT_CHILD";
constexpr int kScriptFd = 3;
constexpr int kAnswerFd = 4;
// The unprivileged account ("nobody") the helper runs as when started by root.
constexpr uid_t kHelperId = 65534;

int SilentPrinter(const char*, va_list) { return 0; }

// The address space the process holds now (the first field of /proc/self/statm, in
// pages); 0 when it cannot be read.
uint64_t AddressSpaceNow() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[64] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  return std::strtoull(buf, nullptr, 10) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

bool SetLimit(int resource, rlim_t value) {
  const rlimit r{value, value};
  return ::setrlimit(resource, &r) == 0;
}

// The helper's whole life: read the script, evaluate it, write the answer, end
// without running anything else of the program.
[[noreturn]] void RunChild(int argc, char** argv) {
  if (argc != 4) ::_exit(1);
  // What the script may take of the machine: address space past what the helper
  // holds now, processor time, and no core file when it overruns either.
  const uint64_t space = AddressSpaceNow();
  const unsigned long cpuSeconds = std::strtoul(argv[3], nullptr, 10);
  if (space == 0 || cpuSeconds == 0 || !SetLimit(RLIMIT_CORE, 0) ||
      !SetLimit(RLIMIT_AS, static_cast<rlim_t>(space + kHelperHeadroomBytes)) ||
      !SetLimit(RLIMIT_CPU, static_cast<rlim_t>(cpuSeconds)))
    ::_exit(1);
  // The script comes from the network: it runs as nobody, and nothing it starts
  // gains a right.
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kHelperId, kHelperId, kHelperId) != 0 ||
                           ::setresuid(kHelperId, kHelperId, kHelperId) != 0))
    ::_exit(1);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(1);
  // After the change of account, which clears it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string script;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(kScriptFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ::_exit(1);
    if (n == 0) break;
    script.append(buf, static_cast<size_t>(n));
    if (script.size() > kMaxScriptBytes) ::_exit(1);
  }
  pacparser_set_error_printer(SilentPrinter);
  if (!pacparser_init()) ::_exit(2);
  if (!pacparser_parse_pac_string(script.c_str())) ::_exit(3);
  const char* answer = pacparser_find_proxy(argv[1], argv[2]);
  if (!answer || !*answer) ::_exit(4);
  const size_t n = std::min(std::strlen(answer), kMaxAnswerBytes + 1);
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(kAnswerFd, answer + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ::_exit(5);
    done += static_cast<size_t>(w);
  }
  ::_exit(0);
}

// Runs before main in every program that can start the helper.
__attribute__((constructor)) void ProxyScriptChildEntry(int argc, char** argv, char**) {
  const char* marker = ::getenv(kChildMarker);
  if (marker && std::strcmp(marker, "1") == 0) RunChild(argc, argv);
}

// The caller's environment plus the marker.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, kChildMarker, std::strlen(kChildMarker)) != 0) env.emplace_back(*e);
  env.push_back(std::string(kChildMarker) + "=1");
  return env;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

unsigned ScriptLimitMs() {
  const std::string v = machine::Setting("proxy.scriptlimitms", "");
  if (v.empty()) return 5000;
  char* end = nullptr;
  const unsigned long ms = std::strtoul(v.c_str(), &end, 10);
  return (end && *end == 0 && ms > 0 && ms <= 60000) ? static_cast<unsigned>(ms) : 5000;
}

bool FindProxy(const std::string& script, const std::string& url, const std::string& host, std::string& answer,
               const std::atomic<bool>* abort) {
  answer.clear();
  if (script.size() > kMaxScriptBytes || script.find('\0') != std::string::npos) return false;
  if (url.find('\0') != std::string::npos || host.find('\0') != std::string::npos) return false;
  Fd scriptFd{::memfd_create("proxy-script", MFD_CLOEXEC)};
  if (scriptFd.fd < 0) return false;
  for (size_t done = 0; done < script.size();) {
    const ssize_t w = ::write(scriptFd.fd, script.data() + done, script.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  if (::lseek(scriptFd.fd, 0, SEEK_SET) != 0) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  Fd readEnd{fds[0]}, writeEnd{fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, scriptFd.fd, kScriptFd);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, kAnswerFd);
  const std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char name[] = "proxy-script";
  std::string cpuSeconds = std::to_string((ScriptLimitMs() + 999) / 1000 + 1);
  char* argv[] = {name, const_cast<char*>(url.c_str()), const_cast<char*>(host.c_str()), cpuSeconds.data(), nullptr};
  proc::SpawnAttributes attributes;
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, attributes.Get(), argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(writeEnd.fd);
  writeEnd.fd = -1;
  if (rc != 0) return false;

  // The helper runs on the real processor, so its limit is real time, not the
  // process clock's.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScriptLimitMs());
  std::string got;
  bool complete = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (abort && abort->load())) break;
    pollfd p{readEnd.fd, POLLIN, 0};
    // In slices, so a stop is seen within about 100 ms.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (r == 0) continue;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[512];
    const ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
    if (got.size() > kMaxAnswerBytes) break;
  }
  // Ends an overrunning helper; one that already ended is only reaped.
  if (!complete) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!complete || got.size() > kMaxAnswerBytes || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  answer = std::move(got);
  return true;
}

bool Download(const CString& url, const CString& path, const std::atomic<bool>* abort) {
  http::Url parts;
  if (!http::CrackUrl(url, parts) || parts.scheme != http::kSchemeHttp) return false;
  http::Request request(http::Flavour::WinInet, u"TovProxyScript");
  const uint32_t limitMs = ScriptLimitMs();
  // No proxy is set: a proxy script is always fetched directly.
  if (!request.Open(u"GET", parts.host, parts.port, parts.path, false)) return false;
  request.SetTimeouts(http::Timeouts::All(limitMs));
  // A script is small: fetched within the small exchanges' overall bound, and ended by a stop.
  ApplyPace(request, HttpPace::Small);
  request.SetAbortFlag(abort);
  DWORD status = 0;
  if (!request.Send(nullptr, 0) || !request.ReceiveResponse() || !request.QueryStatus(status) || status != 200)
    return false;
  wfs::File file;
  if (!file.Open(path, wfs::Access::Write, wfs::Disposition::CreateNew)) return false;
  bool ok = true;
  size_t total = 0;
  for (;;) {
    char buf[4096];
    DWORD got = 0;
    if (!request.ReadData(buf, sizeof buf, &got)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    total += got;
    if (total > kMaxScriptBytes || !file.Write(buf, got)) {
      ok = false;
      break;
    }
  }
  ok = ok && file.Flush();
  file.Close();
  if (!ok) wfs::DeleteFile(path);
  return ok;
}

}  // namespace proxyscript
