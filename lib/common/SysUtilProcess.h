#pragma once
// SysUtil: processes, sessions and the system: listing and ending processes, starting
// programs hidden or in the console user's session, the console user's SID, the
// 64-bit test, the interface language and the PC shutdown.
#include <vector>

#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"
#include "platform/wmi/Wmi.h"

struct ProcessEntry {
  CString imagePath;
  DWORD processId = 0;
};

namespace SysUtil {

// The id GetProcessIdByName gives when no process has the name.
constexpr DWORD kNoProcessId = 0xFFFFFF;
// How long a terminated process is awaited.
constexpr DWORD kTerminateWaitMs = 2000;

// Every process that can be opened, however many run; true.
bool EnumProcessPaths(std::vector<ProcessEntry>& list, bool existingFilesOnly);
// Every Win32_Process instance (image path empty where it cannot be read); false
// when the query fails.
bool EnumProcessesWmi(std::vector<ProcessEntry>& list);
bool GetWmiStringProperty(const wmi::Object& object, WStr name, CString& out);
DWORD GetProcessIdByName(const CString& fileName);
CString GetProcessPathById(DWORD processId);

// Ends every process whose image path equals path (case ignored), each awaited up to
// 2000 ms. The count ended, or -1 when any of them could not be opened or ended (the
// others are ended all the same).
int TerminateProcessesByPath(const CString& path);
// 1 when ended, -1 when it could not be opened or ended or still runs 2000 ms later.
int TerminateProcessById(DWORD processId);
// The same for a process held open: the one the handle names, even when its id was
// given to another process since.
int TerminateProcess(proc::Process& process);
// The break-on-termination flag; this platform has none, so 0.
int IsCriticalProcess(proc::Process& process);
int ClearCriticalProcess(proc::Process& process);

bool RunProcess(const CString& programPath, const CString& arguments);
bool RunCommandHidden(const CString& command);
// Starts the command line in the console session as its user; false when nobody is
// logged on there.
bool RunAsConsoleUser(const CString& programPath, const CString& arguments);
// There is no window-message queue here: nothing waits to be dispatched.
void PumpMessages();

// ---- Services (by service name) ----
// How long StopService waits for a service that reports it is stopping.
constexpr DWORD kStopServiceWaitMs = 20000;

// Starts the service without arguments; false (and a log line with the system's code)
// when the manager or the service cannot be opened or the start fails, also when it
// already runs.
bool StartService_(const CString& name);
// Sends the stop control and waits while the service reports STOP_PENDING, polling every
// 100 ms for at most kStopServiceWaitMs; a service still starting gets the control once
// it can take it, within the same bound. True when the service is stopped in the end.
bool StopService(const CString& name);
// True when the service's state is anything but STOPPED; false when the manager or
// the service cannot be opened or the status cannot be read.
bool IsServiceRunning(const CString& name);

bool Is64BitOS();
bool GetConsoleUserSid(CString& sid);
// 1 when the program's string 100 in the system's interface language reads "1"
// (English), else 0 (Japanese).
int GetLanguageType();
// Runs the system's shutdown command (which this platform records, never obeys).
void ShutdownPC();

}  // namespace SysUtil
