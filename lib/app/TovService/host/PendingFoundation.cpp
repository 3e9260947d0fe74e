/*
 * Starts and stops services through the service control manager, launches the patcher, loads the
 * string library for the current language, and looks up an earlier product version in the registry
 * to run its uninstaller. The functions are independent of each other; the one state they set is
 * the global string table handle, in LoadStringDll.
 */
#include "host/PendingFoundation.h"

#include "common/LogFile.h"
#include "common/Registry.h"
#include "common/SysUtil.h"
#include "common/SystemInfo.h"
#include "common/TovUtil.h"
#include "platform/clock/Clock.h"
#include "platform/service/Service.h"
#include "platform/shell/Shell.h"

namespace pending {

bool StartService_(const CString& name) {
  SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    CLogFile::Print(u"!!!!  SysUtil::StartService_() - OpenSCManager Error(code=%x)(name=%s) \n", win::GetLastError(), name);
    return false;
  }
  SC_HANDLE s = svc::OpenService(scm, name, svc::SERVICE_ALL_ACCESS);
  if (!s) {
    // Logged before the manager handle is closed, because that call may replace the last error.
    CLogFile::Print(u"!!!!  SysUtil::StartService_() - OpenService Error(code=%x)(name=%s) \n", win::GetLastError(), name);
    svc::CloseServiceHandle(scm);
    return false;
  }
  const bool ok = svc::StartService(s, 0, nullptr);
  if (!ok)
    CLogFile::Print(u"!!!!  SysUtil::StartService_() - StartService Error(code=%x)(name=%s) \n", win::GetLastError(), name);
  svc::CloseServiceHandle(s);
  svc::CloseServiceHandle(scm);
  return ok;
}

bool StopService(const CString& name) {
  SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS);
  if (!scm) return false;
  SC_HANDLE s = svc::OpenService(scm, name, svc::SERVICE_ALL_ACCESS);
  bool stopped = false;
  if (s) {
    svc::SERVICE_STATUS st{};
    if (svc::ControlService(s, svc::SERVICE_CONTROL_STOP, &st)) {
      // Polls up to 300 times, 100 ms apart, so a slow service holds the caller for about 30
      // seconds. One still pending after that counts as not stopped.
      for (int i = 0; i < 300 && st.dwCurrentState == svc::SERVICE_STOP_PENDING; ++i) {
        clk::SleepMs(100);
        if (!svc::QueryServiceStatus(s, &st)) break;
      }
      stopped = st.dwCurrentState == svc::SERVICE_STOPPED;
    }
    svc::CloseServiceHandle(s);
  }
  svc::CloseServiceHandle(scm);
  return stopped;
}

bool StartTovVtFlt() { return StartService_(u"TovVtFlt"); }

bool RunTovPatchSvcStart() {
  CSystemInfo info;
  info.Collect();
  const char16_t* verb = info.GetInfo().osCode > 10 ? u"runas" : u"open";
  // ShellExecute reports success as a value above 32. True means the patcher was launched, not
  // that its work is done.
  return shell::ShellExecute(verb, SysUtil::GetModuleDir(true) + u"TovPatch.exe", u"/svc_start", u"", shell::SW_HIDE) > 32;
}

bool LoadStringDll() {
  const int lang = SysUtil::GetLanguageType();
  // Language 1 selects Texlan1.dll; every other value falls back to Texlan0.dll.
  const CString path = SysUtil::GetModuleDir(true) + (lang == 1 ? u"Texlan1.dll" : u"Texlan0.dll");
  g_hStringTable = mod::LoadLibrary(path);
  if (!g_hStringTable) {
    CLogFile::Print(u"  Error!! : String dll(%d, %s) NG \n", lang, path);
    return false;
  }
  return true;
}

bool IsPreviousVersionInstalled() {
  // A 64-bit system answers false without a registry lookup.
  if (SysUtil::Is64BitOS()) return false;
  return CRegistry::KeyExists(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\VantrelV5\\Palvern");
}

void UninstallPreviousVersion() {
  const CString dir =
      CRegistry::GetStringValue(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\VantrelV5\\Palvern", u"ProductPath", u"");
  SysUtil::RunProcess(dir + u"\\XqUpdate.exe", u"/uninstall /hide");
}

CString GetProductVersion(const CString&) { return CString(); }

}  // namespace pending
