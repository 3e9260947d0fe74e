#pragma once
// The pipe_peer helper (tests/helpers/pipe_peer), or another program, as a second
// process, optionally under another account: its standard input keeps it going,
// its output is read line by line with a bound, and it is ended with the test
// that started it.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

class PipePeer {
 public:
  PipePeer() = default;
  PipePeer(const PipePeer&) = delete;
  PipePeer& operator=(const PipePeer&) = delete;
  ~PipePeer() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      Wait();
    }
    CloseFd(m_in);
    CloseFd(m_out);
  }

  bool Start(std::vector<std::string> args) {
    return StartProgram(std::string(TOV_BINARY_DIR) + "/tests/helpers/pipe_peer/pipe_peer", std::move(args));
  }

  // Runs exe (a host path) with the arguments, as uid (when given) with no groups.
  bool StartProgram(const std::string& exe, std::vector<std::string> args, const char* uid = nullptr) {
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    const uid_t id = uid ? static_cast<uid_t>(std::stoul(uid)) : 0;
    m_pid = ::fork();
    if (m_pid == 0) {
      // Only system calls between fork and exec: this process may have other threads.
      if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0) ::_exit(126);
      if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0))
        ::_exit(126);
      ::execve(exe.c_str(), argv.data(), environ);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
    return m_pid > 0;
  }

  // The next line it printed, within the bound; "" when none came.
  std::string ReadLine(int ms = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const size_t nl = m_buffered.find('\n');
      if (nl != std::string::npos) {
        std::string line = m_buffered.substr(0, nl);
        m_buffered.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[256];
      const ssize_t n = ::read(m_out, buf, sizeof buf);
      if (n <= 0) return {};
      m_buffered.append(buf, static_cast<size_t>(n));
    }
  }

  // Writes one line to its input; false when it cannot take it.
  bool WriteLine(const std::string& line) {
    const std::string l = line + "\n";
    return m_in >= 0 && ::write(m_in, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }

  // Ends its input (a holding peer lets go) and waits for its exit code, within the bound.
  int Finish(int ms = 60000) {
    CloseFd(m_in);
    for (int waited = 0; waited < ms; waited += 10) {
      int status = 0;
      const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) {
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10000);
    }
    return -1;
  }

  pid_t Pid() const { return m_pid; }

  // An unprivileged peer (uid 65534) needs a way through the machine root to its
  // pipe folder (and to the folders given).
  static void OpenPathForOthers(const std::string& root, const std::vector<std::string>& more = {}) {
    std::vector<std::string> dirs = {root, root + "/pipe"};
    dirs.insert(dirs.end(), more.begin(), more.end());
    for (const std::string& d : dirs) {
      struct stat st {};
      if (::stat(d.c_str(), &st) == 0) ::chmod(d.c_str(), st.st_mode | 0011);
    }
  }

 private:
  void Wait() {
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }
  static void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  std::string m_buffered;
};

constexpr const char* kNobodyUid = "65534";

}  // namespace testsupport
