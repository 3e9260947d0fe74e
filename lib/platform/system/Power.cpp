/*
 * Records a shutdown request as one line in a log under the machine root, then starts the
 * configured command if that line was written in full. RequestShutdown writes the log and
 * RecordedRequests reads it back, so both depend on the same layout. Without a machine root
 * nothing is recorded or started.
 */
#include "platform/system/Power.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/machine/Machine.h"

extern char** environ;

namespace power {
namespace {

std::string LogPath() { return machine::RootPath("power.log"); }

void RunConfiguredCommand() {
  const std::string cmd = machine::Setting("power.command", "");
  std::istringstream in(cmd);
  std::vector<std::string> parts;
  for (std::string w; in >> w;) parts.push_back(w);
  if (parts.empty()) return;
  std::vector<char*> argv;
  // argv points into the strings of parts, so parts must not change before the spawn call returns.
  for (auto& p : parts) argv.push_back(p.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // The started program is not waited for: it is meant to end this machine's run.
  if (::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ) != 0) pid = 0;
  posix_spawnattr_destroy(&attr);
}

}  // namespace

bool RequestShutdown(WStr commandLine) {
  if (machine::Root().empty()) return false;
  const int fd = ::open(LogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  struct tm tmv {};
  ::gmtime_r(&now, &tmv);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tmv);
  std::string cmd = text::ToUtf8(commandLine);
  // A line break inside the command line would split one record in two when the log is read back.
  for (char& c : cmd)
    if (c == '\n' || c == '\r') c = ' ';
  const std::string line = std::string(stamp) + "\t" + cmd + "\n";
  ::flock(fd, LOCK_EX);
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (ok) RunConfiguredCommand();
  return ok;
}

std::vector<std::u16string> RecordedRequests() {
  std::vector<std::u16string> r;
  std::ifstream in(LogPath());
  for (std::string line; std::getline(in, line);) {
    // Only the first tab separates; later ones belong to the command line.
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) r.push_back(text::FromUtf8(line.substr(tab + 1)));
  }
  return r;
}

}  // namespace power
