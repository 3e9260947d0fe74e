/*
 * Runs the service process from its command line to its stop. TovServiceMain sets up the log and
 * the single-instance mutex, then enters the service dispatcher or a command-line mode. Both the
 * service and the debug modes end up in RunProtectionService, which starts the engine on a helper
 * thread, repeats the real-time watch until a stop is asked for, and then shuts down. The control
 * handlers run on other threads and reach that loop through g_bServiceRunning, which must be
 * cleared before the watch is terminated.
 */
#include "host/TovServiceMain.h"

#include <clocale>
#include <string>

#include "common/DateUtil.h"
#include "common/FileInfo.h"
#include "common/LogFile.h"
#include "common/MiniDump.h"
#include "common/RegSettings.h"
#include "common/ServiceHost.h"
#include "common/SysUtil.h"
#include "common/TovUtil.h"
#include "host/MainInitialize.h"
#include "host/ServiceGlobals.h"
#include "host/WscMonitor.h"
#include "platform/clock/Clock.h"
#include "platform/console/ConsoleCtrl.h"
#include "platform/machine/Machine.h"
#include "platform/process/NamedObject.h"
#include "platform/service/Service.h"
#include "platform/system/SystemFacts.h"
#include "realtime/OnAccessMgr.h"

std::atomic<int> g_bServiceRunning{0};
std::atomic<uint8_t> g_bRealTimeScan{1};
std::atomic<uint8_t> g_bDebugRun{0};
// 0 while the start-up is still running, 1 when it succeeded, -1 when it failed.
// MainInitializeThread writes it and RunProtectionService polls it.
std::atomic<int> g_nInitResult{0};
std::atomic<int> g_nScanningCount{0};
// Null until ServiceMain creates it, so each reader has to test the pointer.
std::atomic<thr::Event*> g_stopServiceEvent{nullptr};
CWscMonitor* g_pWscMonitor = nullptr;
nobj::NamedMutex* g_hServiceMutex = nullptr;

namespace {

constexpr const char16_t* kServiceName = u"TovService";
constexpr const char16_t* kDisplayName = u"Tovin Vantrel Service";
constexpr const char16_t* kLogName = u"TovService.dat";
constexpr const char16_t* kProgramName = u"TovService.exe";
constexpr const char16_t* kMutexName = u"TovServiceMutex";

HostServiceStatus g_status;

const CString& kStars40 = *new CString(40, u'*');  // never destroyed, like every banner

// Counts both kinds of safe boot: 1 is the minimal one and 2 the one with networking, while 0 is a
// normal start.
bool IsSafeMode() {
  const int m = sysfacts::CleanBootMetric();
  return m == 1 || m == 2;
}

}  // namespace

// An unset, empty or non-numeric setting gives the default, and so does one above ten minutes:
// "250" gives 250, "600000" is accepted, "600001" is not. "0" is valid and means no pause.
uint32_t HostDelayMs(const char* setting, uint32_t defaultMs) {
  const auto v = machine::Setting(setting);
  if (!v || v->empty()) return defaultMs;
  unsigned long long n = 0;
  if (!text::ParseUInt(text::FromUtf8(*v), n) || n > 600000) return defaultMs;
  return static_cast<uint32_t>(n);
}

// On Windows a service has no console to open; here the service manager's marker tells.
bool HasNoConsole() { return svc::IsServiceProcess(); }

void ReleaseServiceMutex() {
  delete g_hServiceMutex;
  g_hServiceMutex = nullptr;
}

int TovServiceMain(const std::vector<CString>& args) {
  // Crash-dump filter first, so that a fault anywhere later leaves a dump.
  InstallMiniDumpFilter();
  std::setlocale(LC_ALL, "");

  LogFileSettings settings;
  settings.path = SysUtil::GetApLogDir(true) + kLogName;
  settings.daily = true;
  settings.level = 0;
  settings.flags = 15;
  settings.invert = true;
  if (CRegSettings::GetDebugMode() >= 1) {
    settings.level = 3;
    settings.invert = false;
  }
  CLogFile::GetInstance()->Open(settings);

  g_hServiceMutex = new nobj::NamedMutex();
  // Creating a mutex whose name exists still succeeds, so a second instance shows only in the last
  // error. That must be read directly after Create, before another call can overwrite it.
  if (!g_hServiceMutex->Create(kMutexName) || win::GetLastError() == win::ERROR_ALREADY_EXISTS) {
    ReleaseServiceMutex();
    return 0;
  }

  g_bRealTimeScan = 1;
  g_bDebugRun = 0;

  bool handled = false;
  if (HasNoConsole()) {
    const svc::SERVICE_TABLE_ENTRY table[] = {{kServiceName, &ServiceMain}, {nullptr, nullptr}};
    // Blocks until the service has stopped; ServiceMain runs meanwhile on a thread of the
    // dispatcher.
    svc::StartServiceCtrlDispatcher(table);
    handled = true;
  }

  if (args.size() > 1) {
    WStr mode = args[1];
    // One leading sign is dropped, so "/install", "-INSTALL" and "install" are the same, while
    // "--install" keeps a dash, matches no mode and prints the usage.
    if (!mode.empty() && (mode[0] == u'/' || mode[0] == u'-')) mode.remove_prefix(1);
    if (text::EqualsNoCase(mode, u"INSTALL")) {
      InstallService();
      handled = true;
    } else if (text::EqualsNoCase(mode, u"REMOVE")) {
      RemoveService();
      handled = true;
    } else if (text::EqualsNoCase(mode, u"DEBUG")) {
      DebugRun(&RunProtectionService, &ConsoleCtrlHandler, g_bServiceRunning, &g_bDebugRun);
      handled = true;
    }
    if (text::EqualsNoCase(mode, u"DEBUG_NORT")) {
      g_bRealTimeScan = 0;
      DebugRun(&RunProtectionService, &ConsoleCtrlHandler, g_bServiceRunning, &g_bDebugRun);
      handled = true;
    }
  }

  if (!handled) {
    CLogFile::Print(u"\n   Tovin Vantrel - Realtime scanner  Rev1.00\n");
    CLogFile::Print(u"\n");
    CLogFile::Print(u" Usage: %s /install | /remove\n", args.empty() ? CString() : args[0]);
  }
  return 0;
}

bool InstallService() { return InstallHostService(kServiceName, kDisplayName); }

void RemoveService() { RemoveHostService(kServiceName, kDisplayName); }

void ServiceMain(DWORD, char16_t**) {
  // Set before the status tells the manager that a stop is accepted: a stop that
  // came before it would be undone.
  g_bServiceRunning = 1;
  if (!g_status.Start(kServiceName, &ServiceHandler)) return;

  // Has to exist before the monitor thread starts, because that thread gives up its wait when
  // there is no stop event.
  g_stopServiceEvent = new (std::nothrow) thr::Event(false, false);
  if (!g_stopServiceEvent.load()) CLogFile::Print(u"ServiceMain(): Unable to create the g_stopServiceEvent\n");

  CLogFile::Print(u"ServiceMain(): Instantiating WSC object\n");
  g_pWscMonitor = new CWscMonitor();
  if (SecurityCenterEntry(g_pWscMonitor) != 0)
    CLogFile::Print(u"WSC-ServiceMain(): Cannot create WSC monitoring thread\n");

  int result = 0;
  while (g_bServiceRunning) {
    result = RunProtectionService();
    // A failed start-up returns -1 with g_bServiceRunning still set, so without this test it would
    // be repeated without end. The code also goes to the service manager as the exit result.
    if (result != 0) break;
  }
  // A failed start-up never reaches the shut-down sequence, which would have
  // stopped the monitor; end it here so the Security Center is told the truth.
  StopWscMonitor();
  g_status.ReportStopped(result);
}

DWORD ServiceHandler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case svc::SERVICE_CONTROL_STOP:
    case svc::SERVICE_CONTROL_SHUTDOWN:
      CLogFile::Print(u"** TovService End(ServiceHandler() Code=%d) \n", control);
      // The loop must know it is stopping before its watch ends: cleared after the
      // watch's end, the loop could start a new watch, which no stop would end.
      g_bServiceRunning = 0;
      TerminateRealTimeWatch();
      if (thr::Event* e = g_stopServiceEvent.load()) e->Set();
      // Only announces the stop. ServiceMain reports the final state after RunProtectionService
      // has returned.
      g_status.ReportStopPending();
      return win::ERROR_SUCCESS;
    case svc::SERVICE_CONTROL_INTERROGATE:
      return win::ERROR_SUCCESS;
    default:
      return 120;  // ERROR_CALL_NOT_IMPLEMENTED
  }
}

BOOL ConsoleCtrlHandler(DWORD ctrlType) {
  if (ctrlType == con::CTRL_C_EVENT || ctrlType == con::CTRL_BREAK_EVENT) {
    g_bServiceRunning = 0;
    TerminateRealTimeWatch();
    CLogFile::Print(u"Ctrl+C code.\n");
  }
  // TRUE keeps Ctrl+C from the default handler, which would end the process before the shut-down
  // sequence ran.
  return TRUE;
}

int RunProtectionService() {
  CLogFile::Print(u"%s \n", kStars40);
  const CString version = CFileInfo::GetProductVersion(SysUtil::GetModuleDir(true) + kProgramName);
  CLogFile::Print(u"* Tov Servive Start (ver%s / %s) \n", version, DateUtil::FormatNow(u"%Y-%m-%d %H:%M:%S"));
  CLogFile::Print(u"%s \n", kStars40);

  // Reset before the thread starts, or the result of an earlier run would end the poll below at
  // once.
  g_nInitResult = 0;
  thr::WorkerThread init;
  init.Create([] { MainInitializeThread(nullptr); }, true);
  init.Resume();
  SysUtil::PumpMessages();
  const uint32_t poll = HostDelayMs("tovservice.initpoll_ms", 200);
  // Does not look at g_bServiceRunning: a stop during the start-up takes effect once a result is
  // there, when the loop below is skipped and MainUninitialize follows.
  while (g_nInitResult == 0) {
    clk::SleepMs(poll);
    SysUtil::PumpMessages();
  }
  init.Join();

  if (g_nInitResult == -1) return -1;
  CLogFile::Print(u"Engine Initialize Success \n");

  const uint32_t pause = HostDelayMs("tovservice.rtloop_ms", 2000);
  while (g_bServiceRunning) {
    // In safe mode or with g_bRealTimeScan at 0 the service stays up without a watch. Otherwise a
    // watch that ended without a stop is started again after the pause.
    if (g_bRealTimeScan && !IsSafeMode()) RunRealTimeWatch();
    if (!g_bServiceRunning) break;
    clk::SleepMs(pause);
  }

  MainUninitialize();
  // exit() would end a scan or treatment that outlived the stop's waits before its
  // manager wrote what it found: STOPPED is reported only once they let go.
  WaitForManagersLastHolders(HostDelayMs("tovservice.lastholders_ms", 60000));

  CLogFile::Print(u"%s \n", kStars40);
  CLogFile::Print(u"* Tov Servive End (%s) \n", DateUtil::FormatNow(u"%Y-%m-%d %H:%M:%S"));
  CLogFile::Print(u"%s \n", kStars40);
  CLogFile::Print(u"\n");
  CLogFile::Print(u"\n");
  return 0;
}

int MainInitializeThread(void*) {
  if (MainInitialize()) {
    g_nInitResult = 1;
    return 0;
  }
  CLogFile::Print(u"Error!! : Main Initialize NG \n");
  clk::SleepMs(HostDelayMs("tovservice.failwait_ms", 5000));
  if (!IsSafeMode()) {
    CLogFile::Print(u"!!! Tov Service Retry After 5 Second !!!");
    TovUtil::RunTovPatchSvcStart();
  }
  // Written last: RunProtectionService returns as soon as it sees -1, so the wait and the start of
  // the patch service have to be over by then.
  g_nInitResult = -1;
  return 0;
}
