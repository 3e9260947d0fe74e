/*
 * Runs the update service process from its command line to its orderly stop. TovUpdateServiceMain
 * opens the log, hands the thread to the service manager when started as a service, and otherwise
 * acts on the first argument. ServiceMain and the debug mode both go through RunService, which
 * brackets RunUpdateMgr between Initialize and Uninitialize. Stopping is cooperative: the control
 * handlers only clear g_bServiceRunning, and the wait loop in RunUpdateMgr sees that and takes
 * everything down on its own thread. The uninstall mode stays outside this cycle and makes one
 * report before removing the Security Center registration.
 */
#include "host/UpdateServiceMain.h"

#include <clocale>
#include <mutex>

#include "common/DateUtil.h"
#include "common/FileInfo.h"
#include "common/LogFile.h"
#include "common/MiniDump.h"
#include "common/ProductGuid.h"
#include "common/RegSettings.h"
#include "common/ServerConnectionTable.h"
#include "common/ServiceHost.h"
#include "common/SysUtil.h"
#include "common/TovUtil.h"
#include "fileset/Cab.h"
#include "host/ReportSenders.h"
#include "host/ServiceTimerProcess.h"
#include "host/UpdateExchanges.h"
#include "host/UpdateMgr.h"
#include "host/UpdatePipeServers.h"
#include "host/UsPolicyPipeClient.h"
#include "platform/clock/Clock.h"
#include "platform/console/ConsoleCtrl.h"
#include "platform/process/NamedObject.h"
#include "platform/service/Service.h"
#include "platform/wsc/SecurityCenter.h"

// Nonzero while the service should go on. ServiceMain sets it, the two control handlers clear it
// from other threads, and the loops in ServiceMain and RunUpdateMgr poll it.
std::atomic<int> g_bServiceRunning{0};
std::shared_ptr<CUsPolicyPipeClient> g_pPolicyPipeClient;
CServiceTimerProcess g_serviceTimer;

namespace {

constexpr const char16_t* kServiceName = u"TovUpdateService";
constexpr const char16_t* kDisplayName = u"Tovin Vantrel Update Service";
constexpr const char16_t* kLogName = u"TovUpdateService.dat";
constexpr const char16_t* kProgramName = u"TovUpdateService.exe";
constexpr const char16_t* kMutexName = u"TovUpdateServiceMutex";

// Null unless this process holds the single-instance mutex.
nobj::NamedMutex* g_hServiceMutex = nullptr;
HostServiceStatus g_status;
// Guards g_exchanges. Readers copy the pointer under the lock and use the copy after releasing it,
// so a replacement does not disturb a run under way.
std::mutex g_exchangesLock;
std::shared_ptr<IUpdateExchanges> g_exchanges;

CString FormatLocalNow() { return DateUtil::FormatNow(u"%Y/%m/%d %H:%M:%S"); }

// May be called repeatedly: the pointer is null after the first call and deleting null does
// nothing. Both Uninitialize and the end of TovUpdateServiceMain rely on this.
void ReleaseServiceMutex() {
  delete g_hServiceMutex;
  g_hServiceMutex = nullptr;
}

// Drops one leading slash or dash, so "/install", "-install" and "install" select the same mode,
// while "--install" becomes "-install" and matches none.
WStr StripModePrefix(WStr mode) {
  if (!mode.empty() && (mode[0] == u'/' || mode[0] == u'-')) mode.remove_prefix(1);
  return mode;
}

// Deletes the product's instance through WMI, addressed by its GUID. A path of 228 characters or
// more is not sent and gives E_FAIL; the connection is released in either case.
HRESULT DeleteSecurityCenterInstance() {
  wsc::SecurityCenterWmi* services = nullptr;
  HRESULT hr = ConnectSecurityCenterWmi(&services);
  if (!win::SUCCEEDED(hr) || !services) return hr;
  const CString path = CString(u"AntiVirusProduct.instanceGuid=\"") + kProductGuid + u"\"";
  hr = path.size() < 228 ? services->DeleteInstance(path) : win::E_FAIL;
  services->Release();
  return hr;
}

// Polls TovService once a second for at most 21 polls, so the uninstall is held up for about 21
// seconds at worst. Returns at once if the service manager or the service cannot be opened, or if
// the service is already stopped.
void WaitForServiceToEnd() {
  SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_CONNECT);
  if (!scm) return;
  SC_HANDLE s = svc::OpenService(scm, u"TovService", svc::SERVICE_QUERY_STATUS);
  svc::SERVICE_STATUS st{};
  if (s && svc::QueryServiceStatus(s, &st) && st.dwCurrentState != svc::SERVICE_STOPPED) {
    int i = 0;
    for (; i < 21; ++i) {
      if (!svc::QueryServiceStatus(s, &st) || st.dwCurrentState == svc::SERVICE_STOPPED) break;
      clk::SleepMs(1000);
    }
    CLogFile::Print(u"WSC: WaitForServiceToEnd(): TovService ended. (i=%d)\n", std::min(i, 20));
  }
  if (s) svc::CloseServiceHandle(s);
  svc::CloseServiceHandle(scm);
}

// Unregisters one provider kind. Results go to the log only, so a failure for one kind does not
// keep the caller from trying the next.
void UnregisterProvider(wsc::ProviderKind kind, const char16_t* name) {
  wsc::IWscStatus* status = nullptr;
  if (win::SUCCEEDED(wsc::CreateStatusProvider(kind, &status)) && status) {
    CLogFile::Print(u"WSC: WSCUninstallAV(): SUCCEEDED VistaSP1~ (%s)\n", name);
    const HRESULT hr = status->Unregister();
    CLogFile::Print(u"WSC: WSCUninstallAV(): Unregistered=%d on VistaSP1~ (%s)\n", hr, name);
    status->Release();
    CLogFile::Print(u"WSC: WSCUninstallAV(): Released on VistaSP1~ (%s)\n", name);
  }
}

}  // namespace

void SetExchangesForRun(std::shared_ptr<IUpdateExchanges> exchanges) {
  std::lock_guard<std::mutex> g(g_exchangesLock);
  g_exchanges = std::move(exchanges);
}

// The log is opened only after the mutex check, so a second instance leaves without touching the
// log file.
int TovUpdateServiceMain(const std::vector<CString>& args) {
  InstallMiniDumpFilter();
  std::setlocale(LC_ALL, "");

  const WStr first = args.size() > 1 ? WStr(args[1]) : WStr();
  // A bare UNINSTALL_INFO takes no mutex, so it can run while another instance is still holding
  // it.
  if (args.size() > 1 && !text::EqualsNoCase(first, u"UNINSTALL_INFO")) {
    g_hServiceMutex = new nobj::NamedMutex();
    // Creating a named mutex that already exists still succeeds and reports the fact through the
    // last error, so both are tested, with no other call in between.
    if (!g_hServiceMutex->Create(kMutexName) || win::GetLastError() == win::ERROR_ALREADY_EXISTS) {
      ReleaseServiceMutex();
      return 0;
    }
  }

  LogFileSettings settings;
  settings.path = SysUtil::GetApLogDir(true) + kLogName;
  settings.daily = true;
  settings.level = 0;
  settings.flags = 15;
  settings.invert = true;
  if (CRegSettings::GetDebugMode() > 0) {
    settings.level = 3;
    settings.invert = false;
  }
  CLogFile::GetInstance()->Open(settings);

  bool dispatched = false;
  if (svc::IsServiceProcess()) {
    // The dispatcher needs the null entry to find the end of the table. The call blocks this
    // thread until the service has stopped, and the code below runs after that.
    const svc::SERVICE_TABLE_ENTRY table[] = {{kServiceName, &ServiceMain}, {nullptr, nullptr}};
    svc::StartServiceCtrlDispatcher(table);
    dispatched = true;
  }

  bool handled = false;
  bool uninstallInfo = false;
  if (args.size() > 1) {
    const WStr mode = StripModePrefix(first);
    if (text::EqualsNoCase(mode, u"INSTALL")) {
      InstallService();
      handled = true;
    } else if (text::EqualsNoCase(mode, u"REMOVE")) {
      RemoveService();
      handled = true;
    } else if (text::EqualsNoCase(mode, u"DEBUG")) {
      DebugRun(&RunService, &ConsoleCtrlHandler, g_bServiceRunning);
      handled = true;
    }
    if (text::EqualsNoCase(mode, u"UNINSTALL_INFO")) {
      uninstallInfo = true;
      // The registration is removed even if the report fails, since SendUninstallInfo returns no
      // result.
      SendUninstallInfo();
      WSCUninstallAV();
    }
  }
  // Usage is shown when nothing else ran: a console start without arguments, or with an unknown
  // word such as "/foo".
  if (!handled && !dispatched && !uninstallInfo) {
    constexpr HostOutput kConsole = HostOutput::LogAndConsole;
    HostSay(kConsole, u"\n   Tovin Vantrel - Realtime scanner  Rev1.00\n");
    HostSay(kConsole, u"\n");
    HostSay(kConsole, u"   Tovin Vantrel Update Service\n");
    HostSay(kConsole, u" Usage: %s /install | /remove\n", args.empty() ? CString() : args[0]);
  }
  ReleaseServiceMutex();
  return 0;
}

// The console modes tell the person at the console what happened.
bool InstallService() { return InstallHostService(kServiceName, kDisplayName, HostOutput::LogAndConsole); }

void RemoveService() { RemoveHostService(kServiceName, kDisplayName, HostOutput::LogAndConsole); }

void ServiceMain(DWORD, char16_t**) {
  // Set before the status tells the manager that a stop is accepted: a stop that
  // came before it would be undone.
  g_bServiceRunning = 1;
  if (!g_status.Start(kServiceName, &ServiceHandler)) return;
  int result = 0;
  // A run that returns 0 while the flag is still set is followed by another. A nonzero result,
  // which means Initialize failed, ends the loop and is reported to the service manager.
  while (g_bServiceRunning) {
    result = RunService();
    if (result != 0) break;
  }
  g_status.ReportStopped(result);
}

// Does no teardown itself: it clears the flag and reports a pending stop, and ServiceMain reports
// the final state once its run has unwound. Other controls are answered with the current status.
DWORD ServiceHandler(DWORD control, DWORD, void*, void*) {
  if (control == svc::SERVICE_CONTROL_STOP || control == svc::SERVICE_CONTROL_SHUTDOWN) {
    g_bServiceRunning = 0;
    return g_status.ReportStopPending();
  }
  return g_status.ReportCurrent();
}

BOOL ConsoleCtrlHandler(DWORD ctrlType) {
  if (ctrlType == con::CTRL_C_EVENT || ctrlType == con::CTRL_BREAK_EVENT) {
    g_bServiceRunning = 0;
    CLogFile::Print(u"Ctrl+C code.\n");
  }
  // TRUE marks the event as handled, so on Ctrl+C the default handler does not end the process
  // before the run has been taken down.
  return TRUE;
}

// Returns -1 only when Initialize fails, and then skips Uninitialize. The result of RunUpdateMgr
// is not passed on: Uninitialize follows it either way and 0 is returned.
int RunService() {
  const CString stars44(44, u'*');
  CLogFile::Print(u"%s \n", stars44);
  CLogFile::Print(u"* Update Service Start (ver%s) \n",
                  CFileInfo::GetProductVersion(SysUtil::GetModuleDir(true) + kProgramName));
  CLogFile::Print(u"%s \n", stars44);
  if (!Initialize()) {
    CLogFile::Print(u"Error!! : Main Initialize NG ");
    return -1;
  }
  RunUpdateMgr();
  Uninitialize();
  const CString stars40(40, u'*');
  CLogFile::Print(u"%s \n", stars40);
  CLogFile::Print(u"* Update Service End \n");
  CLogFile::Print(u"%s \n", stars40);
  CLogFile::Print(u"\n");
  CLogFile::Print(u"\n");
  CLogFile::Print(u"\n");
  return 0;
}

// A missing string library is only logged, but failing to open the policy pipe fails the whole
// start, before the cabinet library is loaded or the timer started.
bool Initialize() {
  CLogFile::Print(u"** Initialize start \n");
  // Always the first string library, whatever the interface language.
  g_hStringTable = mod::LoadLibrary(SysUtil::GetModuleDir(true) + u"Texlan0.dll");
  if (!g_hStringTable) CLogFile::Print(u"Error!! :  InitializeStringTable() NG \n");
  g_pPolicyPipeClient = std::make_shared<CUsPolicyPipeClient>();
  if (!g_pPolicyPipeClient->OpenPolicyPipe()) {
    g_pPolicyPipeClient.reset();
    return false;
  }
  CCab::LoadCabinetDll(SysUtil::GetModuleDir(true) + u"cabinet.dll");
  UserKeyInfo info;
  ReportSenders::UpdateUserKey(info);
  CLogFile::Print(u"UserKey (CPU=%s, HD=%s, MAC=%s, type=%d) \n", info.strCpuId, info.strDiskId, info.strMacAddress,
                  info.nKind);
  g_serviceTimer.Start();
  CLogFile::Print(u"** Initialize end \n");
  return true;
}

void Uninitialize() {
  CLogFile::Print(u"** Uninitialize start\n");
  if (g_hStringTable) TovUtil::FreeStringDll();
  if (g_pPolicyPipeClient) {
    // Closing comes first because it may still send a last message to TovService; only then are
    // the manager link and the client dropped.
    g_pPolicyPipeClient->ClosePolicyPipe();
    g_pPolicyPipeClient->SetUpdateMgr({});
    g_pPolicyPipeClient.reset();
  }
  CCab::FreeCabinetDll();
  ReleaseServiceMutex();
  g_serviceTimer.Stop();
  CLogFile::Print(u"** Uninitialize end \n");
}

bool RunUpdateMgr() {
  CLogFile::Print(u"** RunUpdateMgr start (%s) \n", FormatLocalNow());
  std::shared_ptr<IUpdateExchanges> exchanges;
  {
    std::lock_guard<std::mutex> g(g_exchangesLock);
    exchanges = g_exchanges ? g_exchanges : MakeDefaultExchanges();
  }
  auto mgr = std::make_shared<CUpdateMgr>(exchanges);
  auto report = std::make_shared<ReportThreadContext>();
  auto updater = std::make_shared<CUpdaterServer>();
  auto agent = std::make_shared<CAgentServer>();
  // The manager, servers, report context and policy client are linked before either server is
  // initialized, so the first request already finds its partners.
  updater->SetUpdateMgr(mgr);
  updater->SetReportContext(report);
  report->pServer = updater;
  agent->SetUpdateMgr(mgr);
  mgr->SetServers(updater, agent);
  if (g_pPolicyPipeClient) {
    mgr->SetPolicyClient(g_pPolicyPipeClient);
    g_pPolicyPipeClient->SetUpdateMgr(mgr);
  }
  // Before any request: what a killed instance still held is this one's to cache.
  CUpdateMgr::CacheHeldLogs();
  if (!updater->Initialize()) {
    CLogFile::Print(u"Error!! : UpdateServer Initialize NG ");
    return false;
  }
  if (!agent->Initialize()) {
    CLogFile::Print(u"Error!! : cAgentServer Initialize NG ");
    // The updater server is already running at this point and has to be stopped before leaving.
    updater->Stop();
    return false;
  }
  // The regular thread starts once both servers are up. This thread then sleeps for one tick but
  // at most a second: a tick of 5000 ms gives sleeps of 1000 ms, so a stop is noticed within about
  // a second.
  mgr->StartRegularThread();
  while (g_bServiceRunning) clk::SleepMs(std::min<uint32_t>(CUpdateMgr::TickMs(), 1000));
  // The manager was given both servers, so its threads are ended before the servers stop.
  mgr->StopThreads();
  updater->Stop();
  updater->StopReport();
  agent->Stop();
  // The client outlives this run's manager; after this, a late scan reply finds no manager and is
  // dropped.
  if (g_pPolicyPipeClient) g_pPolicyPipeClient->SetUpdateMgr({});
  CLogFile::Print(u"** RunUpdateMgr end (%s) \n", FormatLocalNow());
  return true;
}

void SendUninstallInfo() {
  const CString stars42(42, u'*');
  CLogFile::Print(u"%s \n", stars42);
  CLogFile::Print(u"** Uninstall Info Update \n");
  CLogFile::Print(u"%s \n", stars42);
  ServerConnectionTable table;
  table.Load();
  std::shared_ptr<IUpdateExchanges> exchanges;
  {
    std::lock_guard<std::mutex> g(g_exchangesLock);
    exchanges = g_exchanges ? g_exchanges : MakeDefaultExchanges();
  }
  if (exchanges->SendUninstallInfo(table.uninstallOK))
    CLogFile::Print(u"** Uninstall Info Update End \n");
  else
    CLogFile::Print(u"Error!! : Uninstall Info Update NG \n");
}

// Before Vista SP1 the registration is a WMI instance and is deleted there; from SP1 on, the
// antivirus and antispyware entries are unregistered separately through the status interfaces.
void WSCUninstallAV() {
  if (IsPreVistaSP1()) {
    if (IsWXP64SP2()) WaitForServiceToEnd();
    CLogFile::Print(u"WSC: WSCUninstallAV(): XP~ UninstallAV OK! = %d\n", DeleteSecurityCenterInstance());
    return;
  }
  CLogFile::Print(u"WSC: WSCUninstallAV(): I am uninstalling VistaSP1~\n");
  UnregisterProvider(wsc::ProviderKind::AntiVirus, u"IWscAVStatus");
  UnregisterProvider(wsc::ProviderKind::AntiSpyware, u"IWscASStatus");
}
