/*
 * Starts, stops and queries Windows services by name. Each call opens its own manager and service
 * handles in a ServiceHandles, whose destructor closes them on return, so calls share no state.
 * Starting returns once the request is accepted, while stopping waits, up to kStopServiceWaitMs,
 * for the stopped state.
 */
#include "common/LogFile.h"
#include "common/SysUtilProcess.h"
#include "platform/clock/Clock.h"
#include "platform/service/Service.h"

namespace SysUtil {
namespace {

// An open manager and service, closed on every path.
struct ServiceHandles {
  SC_HANDLE scm = nullptr;
  SC_HANDLE service = nullptr;
  ~ServiceHandles() {
    if (service) svc::CloseServiceHandle(service);
    if (scm) svc::CloseServiceHandle(scm);
  }
  // A false return can leave scm open for the destructor. Call it once per object: a second call
  // would overwrite handles that are still open.
  bool Open(const CString& name, DWORD access) {
    scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS);
    if (!scm) return false;
    service = svc::OpenService(scm, name, access);
    return service != nullptr;
  }
};

}  // namespace

// Opens its handles step by step instead of through Open, so the log tells which step failed and
// with what code.
bool StartService_(const CString& name) {
  ServiceHandles h;
  h.scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS);
  if (!h.scm) {
    CLogFile::Print(u"!!!!  SysUtil::StartService_() - OpenSCManager Error(code=%x)(name=%s) \n", win::GetLastError(),
                    name);
    return false;
  }
  h.service = svc::OpenService(h.scm, name, svc::SERVICE_ALL_ACCESS);
  if (!h.service) {
    CLogFile::Print(u"!!!!  SysUtil::StartService_() - OpenService Error(code=%x)(name=%s) \n", win::GetLastError(),
                    name);
    return false;
  }
  if (!svc::StartService(h.service, 0, nullptr)) {
    CLogFile::Print(u"!!!!  SysUtil::StartService_() - StartService Error(code=%x)(name=%s) \n", win::GetLastError(),
                    name);
    return false;
  }
  return true;
}

bool StopService(const CString& name) {
  ServiceHandles h;
  if (!h.Open(name, svc::SERVICE_ALL_ACCESS)) return false;
  // Both loops measure from this one start, so waiting out a start and then a stop shares a single
  // bound.
  const uint64_t start = clk::TickMs();
  svc::SERVICE_STATUS status;
  // A service still starting cannot take the control yet, and one already stopping
  // needs none: both are waited for, within the same bound, rather than reported
  // as not stopped.
  while (!svc::ControlService(h.service, svc::SERVICE_CONTROL_STOP, &status)) {
    const DWORD error = win::GetLastError();
    // One that is not running is where the caller wants it.
    if (error == win::ERROR_SERVICE_NOT_ACTIVE) return true;
    // The query refreshes status, which the tests below and the second loop read.
    if (error != win::ERROR_SERVICE_CANNOT_ACCEPT_CTRL || !svc::QueryServiceStatus(h.service, &status)) return false;
    if (status.dwCurrentState == svc::SERVICE_STOPPED) return true;
    // Leaves with status at STOP_PENDING, so the loop below takes over the waiting.
    if (status.dwCurrentState == svc::SERVICE_STOP_PENDING) break;
    if (status.dwCurrentState != svc::SERVICE_START_PENDING) return false;
    if (clk::TickMs() - start >= kStopServiceWaitMs) return false;
    clk::SleepMs(100);
  }
  while (status.dwCurrentState == svc::SERVICE_STOP_PENDING) {
    if (clk::TickMs() - start >= kStopServiceWaitMs) return false;
    clk::SleepMs(100);
    if (!svc::QueryServiceStatus(h.service, &status)) return false;
  }
  return status.dwCurrentState == svc::SERVICE_STOPPED;
}

// Starting, stopping and paused services count as running. False also covers a service that could
// not be opened or queried.
bool IsServiceRunning(const CString& name) {
  ServiceHandles h;
  if (!h.Open(name, svc::SERVICE_ALL_ACCESS)) return false;
  svc::SERVICE_STATUS status;
  if (!svc::QueryServiceStatus(h.service, &status)) return false;
  return status.dwCurrentState != svc::SERVICE_STOPPED;
}

}  // namespace SysUtil
