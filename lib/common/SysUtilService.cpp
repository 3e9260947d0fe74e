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
  bool Open(const CString& name, DWORD access) {
    scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS);
    if (!scm) return false;
    service = svc::OpenService(scm, name, access);
    return service != nullptr;
  }
};

}  // namespace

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
  svc::SERVICE_STATUS status;
  if (!svc::ControlService(h.service, svc::SERVICE_CONTROL_STOP, &status)) {
    // One that is not running is where the caller wants it.
    return win::GetLastError() == win::ERROR_SERVICE_NOT_ACTIVE;
  }
  const uint64_t start = clk::TickMs();
  while (status.dwCurrentState == svc::SERVICE_STOP_PENDING) {
    if (clk::TickMs() - start >= kStopServiceWaitMs) return false;
    clk::SleepMs(100);
    if (!svc::QueryServiceStatus(h.service, &status)) return false;
  }
  return status.dwCurrentState == svc::SERVICE_STOPPED;
}

bool IsServiceRunning(const CString& name) {
  ServiceHandles h;
  if (!h.Open(name, svc::SERVICE_ALL_ACCESS)) return false;
  svc::SERVICE_STATUS status;
  if (!svc::QueryServiceStatus(h.service, &status)) return false;
  return status.dwCurrentState != svc::SERVICE_STOPPED;
}

}  // namespace SysUtil
