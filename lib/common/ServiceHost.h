#pragma once
// Routines both service hosts use alike: the status reported to the service manager,
// the console debug run, the test whether the last policy fetch is recent, and the
// Security Center helpers.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/LogFile.h"
#include "platform/console/ConsoleCtrl.h"
#include "platform/text/Format.h"
#include "platform/service/Service.h"
#include "platform/win/WinTypes.h"
#include "platform/wsc/SecurityCenter.h"

// A host's status with the service manager. ServiceMain and the control handler (on
// the dispatcher's thread) both report through it, so each report is whole.
class HostServiceStatus {
 public:
  // Registers the control handler and reports RUNNING, accepting stop and shutdown;
  // false when the handler could not be registered.
  bool Start(const char16_t* serviceName, svc::LPHANDLER_FUNCTION_EX handler);
  // Reports STOP_PENDING; ERROR_SUCCESS or the report's error.
  DWORD ReportStopPending();
  // Reports the status as it stands (an interrogation); ERROR_SUCCESS or the error.
  DWORD ReportCurrent();
  // Reports STOPPED, accepting nothing; a non-zero result of the service body becomes
  // its service-specific exit code.
  void ReportStopped(int result);

 private:
  DWORD ReportLocked();

  std::mutex lock_;
  svc::SERVICE_STATUS status_{};
  SERVICE_STATUS_HANDLE handle_ = nullptr;
};

// The service body of a host: 0 to be run again while the service runs.
using ServiceBody = int (*)();

// Where the console modes' messages go: the log only, or also the console.
enum class HostOutput { Log, LogAndConsole };

// INSTALL mode: registers this program as the service (automatic start, local
// system) and starts it; false when it could not be registered.
bool InstallHostService(const char16_t* serviceName, const char16_t* displayName, HostOutput out = HostOutput::Log);
// REMOVE mode: stops the service (printing the progress) and deletes it.
void RemoveHostService(const char16_t* serviceName, const char16_t* displayName, HostOutput out = HostOutput::Log);
// One message of a console mode, logged and, with LogAndConsole, printed.
template <typename... A>
void HostSay(HostOutput out, std::u16string_view fmt, const A&... args) {
  CLogFile::Print(fmt, args...);
  if (out == HostOutput::LogAndConsole) con::WriteText(Format(fmt, args...));
}

// The console debug run: installs the console handler, sets serviceRunning and runs
// the body again and again while serviceRunning stays set and the body returns 0.
// debugRun is TovService's own flag (set to 1 here); the update service has none.
void DebugRun(ServiceBody body, con::PHANDLER_ROUTINE handler, std::atomic<int>& serviceRunning,
              std::atomic<uint8_t>* debugRun = nullptr);

// True when the update mode needs no fetch, when no fetch date is stored or it is
// unreadable, or when the last fetch was at most 6 calendar days before today.
bool IsLastGetPolicyRecent();

// A connection to the Security Center's WMI namespace; release it with Release().
HRESULT ConnectSecurityCenterWmi(wsc::SecurityCenterWmi** services);

bool IsPreVistaSP1();
bool IsWXP64SP2();

// Removes the product's registration from the Security Center of Vista SP1 and later.
void UninstallWsc();
