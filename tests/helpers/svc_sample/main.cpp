// svc_sample [--exit N] [--no-dispatch] [--driver] [--stuck-stop] [--hold-start]
// As a service ("SampleSvc" or whatever it is installed as): reports RUNNING,
// accepts STOP and SHUTDOWN, and stops with service-specific exit code N (Win32 exit
// code 1066 when N is not 0). Its arguments go to "<root>/svc_sample.argv", each
// control it receives to "<root>/svc_sample.controls". Without the service marker it
// is in console mode: exit code 3 (or, with --driver or when started as a driver
// simulator, it waits for SIGTERM as a driver simulator does). With --stuck-stop a
// stop request leaves it in STOP_PENDING for good. With --hold-start it stays in
// START_PENDING until "<root>/svc_sample.go" exists (at most two minutes), so a test can
// catch a start under way.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/machine/Machine.h"
#include "platform/service/Service.h"

using namespace svc;

namespace {

DWORD g_exitCode = 0;
SERVICE_STATUS_HANDLE g_status = nullptr;
std::mutex g_lock;
std::condition_variable g_cv;
bool g_stop = false;
bool g_stuckStop = false;
bool g_holdStart = false;

void Report(DWORD state, DWORD accepted, DWORD win32 = 0, DWORD specific = 0) {
  SERVICE_STATUS s;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = accepted;
  s.dwWin32ExitCode = win32;
  s.dwServiceSpecificExitCode = specific;
  SetServiceStatus(g_status, &s);
}

DWORD Handler(DWORD control, DWORD, void*, void*) {
  std::ofstream(machine::RootPath("svc_sample.controls"), std::ios::app) << control << "\n";
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    Report(SERVICE_STOP_PENDING, 0);
    if (g_stuckStop) return 0;
    std::lock_guard<std::mutex> g(g_lock);
    g_stop = true;
    g_cv.notify_all();
  }
  return 0;
}

void ServiceMain(DWORD argc, char16_t** argv) {
  g_status = RegisterServiceCtrlHandlerEx(argv[0], Handler, nullptr);
  if (!g_status) return;
  if (g_holdStart) {
    std::error_code ec;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!std::filesystem::exists(machine::RootPath("svc_sample.go"), ec) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  std::unique_lock<std::mutex> g(g_lock);
  g_cv.wait(g, [] { return g_stop; });
  g.unlock();
  Report(SERVICE_STOPPED, 0, g_exitCode ? 1066 : 0, g_exitCode);
}

}  // namespace

int main(int argc, char** argv) {
  bool driver = false, dispatch = true;
  {
    std::ofstream out(machine::RootPath("svc_sample.argv"), std::ios::trunc);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
  }
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--exit") && i + 1 < argc) g_exitCode = static_cast<DWORD>(std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--driver")) driver = true;
    else if (!std::strcmp(argv[i], "--no-dispatch")) dispatch = false;
    else if (!std::strcmp(argv[i], "--stuck-stop")) g_stuckStop = true;
    else if (!std::strcmp(argv[i], "--hold-start")) g_holdStart = true;
  }
  // Started as a driver simulator (a driver's image gets no arguments): it stays until
  // it is stopped, as the manager expects of one, instead of ending at once.
  if (const char* d = std::getenv("TOV_DRIVER"); d && *d) driver = true;
  if (!dispatch) {
    for (;;) ::pause();
  }
  const SERVICE_TABLE_ENTRY table[] = {{u"SampleSvc", ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcher(table)) {
    std::ofstream(machine::RootPath("svc_sample.console")) << win::GetLastError() << "\n";
    if (driver) {
      for (;;) ::pause();
    }
    return 3;
  }
  return 0;
}
