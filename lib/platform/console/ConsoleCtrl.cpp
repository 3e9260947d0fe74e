/*
 * Carries signals out of signal context to registered handlers. The signal handler writes one byte
 * per event to a pipe, and a detached thread reads it, copies the handler list under the lock and
 * calls the handlers. Pipe, signal actions and thread are set up together by the first call that
 * adds a handler or passes null, and then stay for the life of the process.
 */
#include "platform/console/ConsoleCtrl.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace con {
namespace {

std::mutex g_lock;
// Never destroyed: the dispatch thread is detached and may run during exit().
std::vector<PHANDLER_ROUTINE>& g_handlers = *new std::vector<PHANDLER_ROUTINE>;
bool g_ignoreCtrlC = false;
bool g_started = false;
int g_pipe[2] = {-1, -1};

// Restores errno because the interrupted code may be about to read it.
void OnSignal(int sig) {
  const int saved = errno;
  const char c = static_cast<char>(sig == SIGINT ? CTRL_C_EVENT : sig == SIGQUIT ? CTRL_BREAK_EVENT : CTRL_CLOSE_EVENT);
  if (g_pipe[1] >= 0) (void)!::write(g_pipe[1], &c, 1);
  errno = saved;
}

void Dispatch() {
  for (;;) {
    char c;
    const ssize_t n = ::read(g_pipe[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const DWORD type = static_cast<unsigned char>(c);
    // Handlers run from a copy with the lock released, so one may call SetConsoleCtrlHandler
    // without deadlocking.
    std::vector<PHANDLER_ROUTINE> handlers;
    bool ignore;
    {
      std::lock_guard<std::mutex> g(g_lock);
      handlers.assign(g_handlers.rbegin(), g_handlers.rend());
      ignore = g_ignoreCtrlC;
    }
    if (type == CTRL_C_EVENT && ignore) continue;
    bool handled = false;
    for (auto h : handlers)
      if (h(type)) {
        handled = true;
        break;
      }
    // _Exit skips atexit functions and static destructors, which other running threads could still
    // depend on.
    if (!handled) std::_Exit(EXIT_CONTROL_C);
  }
}

bool StartLocked() {
  if (g_started) return true;
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGQUIT, SIGHUP}) ::sigaction(s, &sa, nullptr);
  std::thread(Dispatch).detach();
  g_started = true;
  return true;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!handler) {
    // The flag acts only in Dispatch, hence the start below even with no handler.
    g_ignoreCtrlC = add != FALSE;
    return StartLocked() ? TRUE : FALSE;
  }
  if (add) {
    if (!StartLocked()) return FALSE;
    g_handlers.push_back(handler);
    return TRUE;
  }
  const auto it = std::find(g_handlers.rbegin(), g_handlers.rend(), handler);
  if (it == g_handlers.rend()) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A reverse iterator's base() lies one past its element. With {A, B, A}, removing A finds index
  // 2; next(it).base() is 2 too, so only the newest A goes.
  g_handlers.erase(std::next(it).base());
  return TRUE;
}

BOOL GenerateConsoleCtrlEvent(DWORD ctrlEvent, DWORD processId) {
  const int sig = ctrlEvent == CTRL_C_EVENT ? SIGINT : ctrlEvent == CTRL_BREAK_EVENT ? SIGQUIT : 0;
  if (!sig) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const pid_t pid = processId == 0 ? ::getpid() : static_cast<pid_t>(processId);
  if (::kill(pid, sig) != 0) {
    win::SetLastError(win::FromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

void WriteText(WStr text) {
  const std::string bytes = text::ToUtf8(text);
  size_t done = 0;
  // A write may take only part of the text; the loop sends the rest.
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace con
