#pragma once
// The Service Control Manager without a daemon.
//
// The service database is the registry: HKLM\SYSTEM\CurrentControlSet\Services\<name>
// with Type, Start, ErrorControl, ImagePath (REG_EXPAND_SZ), DisplayName, Description,
// ObjectName, Group, DependOnService and, for a service deleted while it runs,
// DeleteFlag. Run-time state lives in "<machine root>/services/":
//   <name>.status   the SERVICE_STATUS of the last report, written atomically by the
//                   manager (start, detected end) and by the service process;
//   <name>.lock     locked (flock) by the service process for as long as it lives:
//                   the manager takes the lock before it starts the image and hands
//                   it to the new process, so a service killed in any way is seen as
//                   STOPPED (exit code ERROR_PROCESS_ABORTED when it never said so);
//   <name>.control  the control being delivered;
//   <name>.log      the service process's standard output and error.
// Names are compared without regard to case; the files use the lower-case name.
//
// Starting a service spawns its image detached (own session, session id 0) with the
// environment marker TOV_SERVICE=<name>; the image path is a Windows command line
// (a quoted program path, then arguments split by the Windows rules; an unquoted
// path ends at its first blank and is never tried piece by piece). The start waits
// until the process has called StartServiceCtrlDispatcher (platform setting
// "service.connecttimeout", milliseconds, default 30000); a process that does not
// is ended and the start fails with ERROR_SERVICE_REQUEST_TIMEOUT. A program started
// without the marker is in console mode: StartServiceCtrlDispatcher fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
//
// Controls: STOP and SHUTDOWN reach the service process as SIGTERM, any other control
// as SIGUSR1, with the control code in <name>.control. A thread of the dispatcher
// (not the signal handler) calls the registered handler; ControlService returns once
// the handler has returned (platform setting "service.controltimeout", default 30000).
//
// Driver services (Type 1 or 2) have no process of their own on Windows. Here one
// starts only when its image is a driver simulator: the platform setting
// "driver.simulator.<name>" is 1 and the image path (also in the forms
// "\SystemRoot\..." and "System32\...") names an existing executable. The simulator
// runs with the marker TOV_DRIVER=<name>, is RUNNING at once, and ends on SIGTERM.
// Any other driver fails to start with ERROR_NOT_SUPPORTED (ERROR_FILE_NOT_FOUND
// when its image is missing).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

namespace svc {

// Service types.
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x1;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x2;
constexpr DWORD SERVICE_DRIVER = 0xB;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
constexpr DWORD SERVICE_WIN32 = 0x30;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;
constexpr DWORD SERVICE_TYPE_ALL = 0x13F;

// Start types and error control.
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;
constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

// States.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;
constexpr DWORD SERVICE_ACTIVE = 1;    // enumeration filters
constexpr DWORD SERVICE_INACTIVE = 2;
constexpr DWORD SERVICE_STATE_ALL = 3;

// Controls and the controls a service accepts.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;

// Access rights.
constexpr DWORD SC_MANAGER_CONNECT = 0x1;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x2;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x4;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x1;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x2;
constexpr DWORD SERVICE_QUERY_STATUS = 0x4;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x8;
constexpr DWORD SERVICE_START = 0x10;
constexpr DWORD SERVICE_STOP = 0x20;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x40;
constexpr DWORD SERVICE_INTERROGATE = 0x80;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x100;
constexpr DWORD SERVICE_DELETE = 0x10000;  // DELETE
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
constexpr DWORD SC_STATUS_PROCESS_INFO = 0;
constexpr DWORD SC_ENUM_PROCESS_INFO = 0;

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

struct SERVICE_STATUS_PROCESS : SERVICE_STATUS {
  DWORD dwProcessId = 0;
  DWORD dwServiceFlags = 0;
};

struct ENUM_SERVICE_STATUS_PROCESS {
  std::u16string lpServiceName;
  std::u16string lpDisplayName;
  SERVICE_STATUS_PROCESS ServiceStatusProcess;
};

struct QUERY_SERVICE_CONFIG {
  DWORD dwServiceType = 0;
  DWORD dwStartType = 0;
  DWORD dwErrorControl = 0;
  std::u16string lpBinaryPathName;
  std::u16string lpLoadOrderGroup;
  DWORD dwTagId = 0;
  std::u16string lpDependencies;  // items each ending in a zero unit, as Windows lays them out
  std::u16string lpServiceStartName;
  std::u16string lpDisplayName;
};

// ---- the manager's side ----------------------------------------------------------

// The machine name must be null or empty (this machine); the database name null or
// "ServicesActive".
SC_HANDLE OpenSCManager(const char16_t* lpMachineName, const char16_t* lpDatabaseName, DWORD dwDesiredAccess);
SC_HANDLE OpenService(SC_HANDLE hSCManager, WStr lpServiceName, DWORD dwDesiredAccess);
// lpDependencies: names each ending in a zero unit, then one more (or null).
SC_HANDLE CreateService(SC_HANDLE hSCManager, WStr lpServiceName, WStr lpDisplayName, DWORD dwDesiredAccess,
                        DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, WStr lpBinaryPathName,
                        const char16_t* lpLoadOrderGroup, DWORD* lpdwTagId, const char16_t* lpDependencies,
                        const char16_t* lpServiceStartName, const char16_t* lpPassword);
BOOL CloseServiceHandle(SC_HANDLE hSCObject);
// A stopped service's entry goes at once; a running one's when it has stopped.
BOOL DeleteService(SC_HANDLE hService);

BOOL StartService(SC_HANDLE hService, DWORD dwNumServiceArgs, const char16_t** lpServiceArgVectors);
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, SERVICE_STATUS* lpServiceStatus);
BOOL QueryServiceStatus(SC_HANDLE hService, SERVICE_STATUS* lpServiceStatus);
BOOL QueryServiceStatusEx(SC_HANDLE hService, DWORD InfoLevel, SERVICE_STATUS_PROCESS* lpBuffer);

// cbBufSize is the room a Windows caller would give; when it is smaller than the
// Windows layout of the answer, FALSE with ERROR_INSUFFICIENT_BUFFER and the size needed.
BOOL QueryServiceConfig(SC_HANDLE hService, QUERY_SERVICE_CONFIG* lpServiceConfig, DWORD cbBufSize,
                        DWORD* pcbBytesNeeded);
BOOL ChangeServiceConfig(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                         const char16_t* lpBinaryPathName, const char16_t* lpLoadOrderGroup, DWORD* lpdwTagId,
                         const char16_t* lpDependencies, const char16_t* lpServiceStartName,
                         const char16_t* lpPassword, const char16_t* lpDisplayName);
// SERVICE_CONFIG_DESCRIPTION only; description null removes nothing, "" removes it.
BOOL ChangeServiceConfig2(SC_HANDLE hService, DWORD dwInfoLevel, const char16_t* description);
// Every service of the types and states asked for, ordered by name; buffer rule as
// QueryServiceConfig (ERROR_MORE_DATA when too small).
BOOL EnumServicesStatusEx(SC_HANDLE hSCManager, DWORD InfoLevel, DWORD dwServiceType, DWORD dwServiceState,
                          std::vector<ENUM_SERVICE_STATUS_PROCESS>* lpServices, DWORD cbBufSize,
                          DWORD* pcbBytesNeeded, DWORD* lpServicesReturned);

// The system's shutdown notice to one service (SERVICE_CONTROL_SHUTDOWN cannot be
// sent with ControlService, as on Windows). FALSE when it is not running or does not
// accept it.
BOOL SendShutdownControl(WStr serviceName);

// ---- the service process's side ----------------------------------------------------

using LPSERVICE_MAIN_FUNCTION = void (*)(DWORD argc, char16_t** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD dwControl);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD dwControl, DWORD dwEventType, void* lpEventData, void* lpContext);

struct SERVICE_TABLE_ENTRY {
  const char16_t* lpServiceName;
  LPSERVICE_MAIN_FUNCTION lpServiceProc;
};

// Runs the service's main function on a thread of its own and delivers controls to
// its handler on the calling thread; returns when the service has reported STOPPED.
// The table ends with an entry of nulls. FALSE with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was not started as a
// service, ERROR_SERVICE_ALREADY_RUNNING when called twice.
BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* lpServiceStartTable);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(WStr lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                   void* lpContext);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(WStr lpServiceName, LPHANDLER_FUNCTION lpHandlerProc);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, const SERVICE_STATUS* lpServiceStatus);

// True when this process was started by the service manager as a service (the
// marker was present at start; it is not passed on to the programs it starts).
bool IsServiceProcess();
// The service name the process was started under, "" when none.
std::u16string ServiceProcessName();

}  // namespace svc
