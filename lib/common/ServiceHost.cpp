/*
 * Implements what a service program needs around its body: reporting to the service manager,
 * installing and removing the service, running the body from a console, and clearing the Security
 * Center registration. HostServiceStatus keeps one status record under a lock; each report changes
 * that record and sends it whole, so Start has to succeed first to supply the handle. The install
 * and remove routines work through service manager handles, which they close on each way out.
 */
#include "common/ServiceHost.h"

#include <clocale>

#include "common/DateUtil.h"
#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "platform/clock/Clock.h"
#include "platform/module/Module.h"
#include "platform/service/Service.h"
#include "platform/system/SystemFacts.h"

bool HostServiceStatus::Start(const char16_t* serviceName, svc::LPHANDLER_FUNCTION_EX handler) {
  // Registered before the lock is taken: a control may reach the handler at once.
  SERVICE_STATUS_HANDLE h = svc::RegisterServiceCtrlHandlerEx(serviceName, handler, nullptr);
  if (!h) return false;
  std::lock_guard<std::mutex> g(lock_);
  handle_ = h;
  // Cleared so that both exit codes start at zero; ReportStopped(0) leaves them so and thereby
  // reports a normal end.
  status_ = svc::SERVICE_STATUS{};
  status_.dwServiceType = svc::SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = svc::SERVICE_RUNNING;
  status_.dwControlsAccepted = svc::SERVICE_ACCEPT_STOP | svc::SERVICE_ACCEPT_SHUTDOWN;
  status_.dwCheckPoint = 1;
  ReportLocked();
  return true;
}

DWORD HostServiceStatus::ReportStopPending() {
  std::lock_guard<std::mutex> g(lock_);
  status_.dwCurrentState = svc::SERVICE_STOP_PENDING;
  return ReportLocked();
}

DWORD HostServiceStatus::ReportCurrent() {
  std::lock_guard<std::mutex> g(lock_);
  return ReportLocked();
}

void HostServiceStatus::ReportStopped(int result) {
  std::lock_guard<std::mutex> g(lock_);
  // The service manager looks at the specific code only when the Win32 code is
  // ERROR_SERVICE_SPECIFIC_ERROR, so both are set: a result of 5 is reported as that error with
  // specific code 5.
  if (result != 0) {
    status_.dwWin32ExitCode = win::ERROR_SERVICE_SPECIFIC_ERROR;
    status_.dwServiceSpecificExitCode = static_cast<DWORD>(result);
  }
  status_.dwCurrentState = svc::SERVICE_STOPPED;
  status_.dwControlsAccepted = 0;
  ReportLocked();
}

// The caller must hold lock_. The error is fetched directly after the failed call, before another
// call on this thread can overwrite it.
DWORD HostServiceStatus::ReportLocked() {
  return svc::SetServiceStatus(handle_, &status_) ? win::ERROR_SUCCESS : win::GetLastError();
}

void DebugRun(ServiceBody body, con::PHANDLER_ROUTINE handler, std::atomic<int>& serviceRunning,
              std::atomic<uint8_t>* debugRun) {
  CLogFile::Print(u"** DEBUG Run Start \n");
  if (debugRun) CLogFile::Print(u"\n");
  std::setlocale(LC_TIME, "");
  con::SetConsoleCtrlHandler(handler, TRUE);
  if (debugRun) *debugRun = 1;
  serviceRunning = 1;
  // The work is done in the condition itself. The flag is looked at only between two runs, so
  // clearing it ends the loop once the current body has returned.
  while (serviceRunning && body() == 0) {
  }
  // The handler names this run's flags: it goes with the run.
  con::SetConsoleCtrlHandler(handler, FALSE);
  CLogFile::Print(u"** DEBUG Run End \n");
}

bool IsLastGetPolicyRecent() {
  CRegSettings::CreateInstance();
  if (CRegSettings::GetConfigUpdateType() == 1) return true;
  const CString last = CRegSettings::GetLastGetPolicy();
  // Without a usable date there is nothing to measure, and the answer is the same as for a recent
  // fetch.
  if (last.empty() || !DateUtil::IsValidString(last, 2)) return true;
  _DATE_TIME fetched = DateUtil::kUnsetDate, today = DateUtil::kUnsetDate;
  if (!DateUtil::Parse(last, fetched, 2)) return true;
  DateUtil::GetNow(today);
  // The difference is negative for a fetch in the past. Fetched on the 1st, the policy is still
  // recent on the 7th (-6) and no longer on the 8th (-7); a fetch date in the future also counts
  // as recent.
  return DateUtil::DiffDays(today, fetched) >= -6;
}

HRESULT ConnectSecurityCenterWmi(wsc::SecurityCenterWmi** services) {
  return wsc::ConnectNamespace(u"\\\\.\\root\\SecurityCenter", services);
}

namespace {

sysfacts::OsVersion ReadVersion() {
  sysfacts::OsVersion v;
  // A failed query is reset to the defaults, so the callers never test a half-filled version.
  if (!sysfacts::GetVersion(v, true)) v = sysfacts::OsVersion{};
  return v;
}

}  // namespace

bool IsPreVistaSP1() {
  const sysfacts::OsVersion v = ReadVersion();
  CLogFile::Print(u"WSC: IsPreVistaSP1(): Info.dwMajorVersion=%d Info.dwMinorVersion=%d Info.wServicePackMajor=%d\n",
                  v.major, v.minor, v.servicePackMajor);
  // Versions 5.x and 6.0 without a service pack are "pre"; 6.0 with service pack 1 is not, nor is
  // 6.1 without one, because the service pack counts only for 6.0.
  const bool pre = v.major <= 5 || (v.major == 6 && v.minor == 0 && v.servicePackMajor == 0);
  if (pre) CLogFile::Print(u"WSC: IsPreVistaSP1(): I am Pre-Vista SP1! \n");
  return pre;
}

bool IsWXP64SP2() {
  const sysfacts::OsVersion v = ReadVersion();
  CLogFile::Print(u"WSC: IsWXP64SP2(): Info.dwMajorVersion=%d Info.dwMinorVersion=%d Info.wServicePackMajor=%d\n",
                  v.major, v.minor, v.servicePackMajor);
  const bool xp64sp2 = v.major == 5 && v.minor == 2 && v.servicePackMajor == 2;
  if (xp64sp2) CLogFile::Print(u"WSC: IsWXP64SP2(): WXP64SP2 \n");
  return xp64sp2;
}

void UninstallWsc() {
  const bool pre = IsPreVistaSP1();
  // Called for the version lines it logs; its answer does not change the path taken here.
  IsWXP64SP2();
  if (pre) return;
  CLogFile::Print(u"WSC: UninstallWsc(): I am uninstalling VistaSP1~\n");
  wsc::IWscStatus* status = nullptr;
  if (win::SUCCEEDED(wsc::CreateStatusProvider(wsc::ProviderKind::AntiVirus, &status)) && status) {
    CLogFile::Print(u"WSC: UninstallWsc(): SUCCEEDED VistaSP1~\n");
    const HRESULT hr = status->Unregister();
    CLogFile::Print(u"WSC: UninstallWsc(): Unregistered=%d on VistaSP1~\n", hr);
  }
  // Tested apart from the success above, so that a provider is released whether or not it could be
  // unregistered.
  if (status) {
    status->Release();
    CLogFile::Print(u"WSC: UninstallWsc(): Released on VistaSP1~\n");
  }
}

bool InstallHostService(const char16_t* serviceName, const char16_t* displayName, HostOutput out) {
  const CString self = mod::GetModuleFileName();
  if (self.empty() || self.size() >= 522) return false;
  SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    HostSay(out, u"OpenSCManager failed.\n");
    return false;
  }
  SC_HANDLE service = svc::OpenService(scm, serviceName, svc::SERVICE_ALL_ACCESS);
  // An existing service keeps its stored configuration, path included; it is only started below.
  if (service) {
    HostSay(out, u"'%s' has already installed.\n", displayName);
  } else {
    // The quotes keep a path with spaces in one piece; unquoted, the service manager could take
    // the part before the first space for the program.
    const CString binary = u"\"" + self + u"\"";
    service = svc::CreateService(scm, serviceName, displayName, svc::SERVICE_ALL_ACCESS,
                                 svc::SERVICE_WIN32_OWN_PROCESS, svc::SERVICE_AUTO_START, svc::SERVICE_ERROR_IGNORE,
                                 binary, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!service) {
      HostSay(out, u"CreateService failed.\n");
      svc::CloseServiceHandle(scm);
      return false;
    }
    HostSay(out, u"'%s' installed.\n", displayName);
    svc::ChangeServiceConfig2(service, svc::SERVICE_CONFIG_DESCRIPTION, displayName);
  }
  // A failed start is only reported: the service is registered by now, so the result stays true,
  // also when it was already running.
  if (svc::StartService(service, 0, nullptr)) {
    HostSay(out, u"'%s' started.\n", displayName);
  } else {
    // The system's text goes in as an argument, not as the format, so a percent sign in it is
    // printed as it is.
    HostSay(out, u"%s", win::SystemMessageText(win::GetLastError()).substr(0, 256));
  }
  svc::CloseServiceHandle(service);
  svc::CloseServiceHandle(scm);
  return true;
}

void RemoveHostService(const char16_t* serviceName, const char16_t* displayName, HostOutput out) {
  SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    HostSay(out, u"OpenSCManager was failed.\n");
    return;
  }
  SC_HANDLE service = svc::OpenService(scm, serviceName, svc::SERVICE_ALL_ACCESS);
  if (!service) {
    HostSay(out, u"OpenService failed.\n");
    svc::CloseServiceHandle(scm);
    return;
  }
  svc::SERVICE_STATUS st{};
  // The stop request fails for a service that is not running, and the removal then goes straight
  // on to the deletion.
  if (svc::ControlService(service, svc::SERVICE_CONTROL_STOP, &st)) {
    HostSay(out, u"'%s' is stopping.", displayName);
    // Polls every 100 ms for as long as the service reports STOP_PENDING; a failed query ends the
    // wait too, and the last state read decides the message.
    do {
      clk::SleepMs(100);
      HostSay(out, u".");
    } while (svc::QueryServiceStatus(service, &st) && st.dwCurrentState == svc::SERVICE_STOP_PENDING);
    if (st.dwCurrentState == svc::SERVICE_STOPPED)
      HostSay(out, u"\n'%s' stopped.\n", displayName);
    else
      HostSay(out, u"\n'%s' failed to stop.\n", displayName);
  }
  // Windows only marks the service here; the entry disappears once the service has stopped and all
  // handles to it are closed, including the two below.
  if (svc::DeleteService(service))
    HostSay(out, u"'%s' removed.\n", displayName);
  else
    HostSay(out, u"DeleteService failed.\n");
  svc::CloseServiceHandle(service);
  svc::CloseServiceHandle(scm);
}

