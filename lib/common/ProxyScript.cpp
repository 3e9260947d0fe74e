#include "common/ProxyScript.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <pacparser.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/fs/FileSystem.h"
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

int SilentPrinter(const char*, va_list) { return 0; }

// The helper's whole life: read the script, evaluate it, write the answer, end
// without running anything else of the program.
[[noreturn]] void RunChild(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 3) ::_exit(1);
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

bool FindProxy(const std::string& script, const std::string& url, const std::string& host, std::string& answer) {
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
  char* argv[] = {name, const_cast<char*>(url.c_str()), const_cast<char*>(host.c_str()), nullptr};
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
    if (left.count() <= 0) break;
    pollfd p{readEnd.fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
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

namespace {

struct Sink {
  wfs::File* file;
  size_t total = 0;
  bool tooLarge = false;
};

size_t WriteToFile(char* data, size_t size, size_t count, void* user) {
  Sink* s = static_cast<Sink*>(user);
  const size_t n = size * count;
  s->total += n;
  if (s->total > kMaxScriptBytes) {
    s->tooLarge = true;
    return 0;  // ends the transfer
  }
  return s->file->Write(data, n) ? n : 0;
}

}  // namespace

bool Download(const CString& url, const CString& path) {
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!text::StartsWithNoCase(url, u"http://")) return false;
  wfs::File file;
  if (!file.Open(path, wfs::Access::Write, wfs::Disposition::CreateNew)) return false;
  Sink sink{&file};
  CURL* curl = curl_easy_init();
  if (!curl) {
    file.Close();
    wfs::DeleteFile(path);
    return false;
  }
  const std::string u = text::ToUtf8(url);
  const long limitMs = static_cast<long>(ScriptLimitMs());
  curl_easy_setopt(curl, CURLOPT_URL, u.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // direct, whatever the environment says
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limitMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2 * limitMs);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxScriptBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFile);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  const bool ok = rc == CURLE_OK && status == 200 && !sink.tooLarge && file.Flush();
  file.Close();
  if (!ok) wfs::DeleteFile(path);
  return ok;
}

}  // namespace proxyscript
