#include "host/MainInitialize.h"

#include "common/LogFile.h"
#include "common/SigDirLock.h"
#include "common/SysUtil.h"
#include "common/TovUtil.h"
#include "host/BootFunc.h"
#include "host/ConfigData.h"
#include "host/ServiceGlobals.h"
#include "host/ServiceTimerProcess.h"
#include "host/TovServiceMain.h"
#include "host/Util.h"
#include "host/WscMonitor.h"
#include "ondemand/OndemandScanServer.h"
#include "ondemand/ScheduleScanServer.h"
#include "platform/clock/Clock.h"
#include "protection/TreatmentJournal.h"
#include "realtime/FwMgr.h"
#include "realtime/OnAccessMgr.h"
#include "realtime/OptionChangeMgr.h"

COnAccessMgr* g_pOnAccessMgr = nullptr;
COptionChangeMgr* g_pOptionChangeMgr = nullptr;
COndemandScanServer* g_pOndemandScanServer = nullptr;
CScheduleScanServer* g_pScheduleScanServer = nullptr;
CServiceTimerProcess* g_pServiceTimerProcess = nullptr;
CFwMgr* g_pFwMgr = nullptr;
mod::HMODULE g_hTovScan = nullptr;
PFN_CreateVtEngine g_pfnCreateVtEngine = nullptr;
PFN_ReleaseVtEngine g_pfnReleaseVtEngine = nullptr;
CVtEngine* g_pVtEngine = nullptr;

namespace {

// Guards g_pOnAccessMgr between the control handlers and the shut-down sequence.
thr::CriticalSection g_onAccessLock;

void LogEngineError(const VtEngineOption& opt) {
  CLogFile::Print(u"--- Error Info ------------------------------------ \n");
  CLogFile::Print(u"Bd Dll Path    = %s \n", opt.bdEngineDll);
  CLogFile::Print(u"Tov Dll Path   = %s \n", opt.tovEngineDll);
  CLogFile::Print(u"BD Sig Path    = %s \n", opt.bdSigDir);
  CLogFile::Print(u"--------------------------------------------------- \n");
}

bool InitializeEngine() {
  g_pVtEngine = g_pfnCreateVtEngine();
  if (!g_pVtEngine) {
    CLogFile::Print(u"Error!! : VtEngine Init NG (part1) \n");
    return false;
  }
  VtEngineOption opt;
  opt.bdEngineDll = SysUtil::GetBdDir(true) + u"scan.dll";
  opt.tovEngineDll = SysUtil::GetTovDir(true) + u"TovEngine.dll";
  opt.bdEngineOn = 1;
  opt.bdSigDir = SysUtil::GetActiveSigDir(true);
  opt.tovEngineDir = SysUtil::GetTovDir(true);
  opt.tovEngineOn = 1;
  CLogFile::Print(u"** VT Engine Option Tov %d, BD %d \n", opt.tovEngineOn, opt.bdEngineOn);

  const uint64_t t0 = clk::TickMs();
  if (g_pVtEngine->Initialize(&opt)) {
    DeleteSigDir(SysUtil::GetInactiveSigDir(false), true);
  } else {
    CLogFile::Print(u"Error!! : VtEngine Init NG (part1) \n");
    LogEngineError(opt);
    opt.bdSigDir = SysUtil::GetInactiveSigDir(true);
    if (!g_pVtEngine->Initialize(&opt)) {
      CLogFile::Print(u"Error!! : VtEngine Init NG (part2) \n");
      LogEngineError(opt);
      return false;
    }
    SysUtil::SwitchSigDir();
    DeleteSigDir(SysUtil::GetInactiveSigDir(false), false);
  }
  const uint64_t t1 = t0 == 0 ? 0 : clk::TickMs();
  CLogFile::Print(u"** VT Engine  Initialize OK (init tm=%f)\n", static_cast<uint32_t>(t1 - t0) / 1000.0);
  return true;
}

}  // namespace

void DeleteSigDir(const CString& dir, bool log) {
  if (!SysUtil::DirectoryExists(dir)) return;
  SigDirLock lock;
  if (!lock.TryAcquire(dir)) {
    CLogFile::Print(u"BD Dir in use, kept = %s \n", dir);
    return;
  }
  SysUtil::DeleteDirectoryTree(dir, true, true);
  if (log) CLogFile::Print(u"Delete BD Dir = %s \n", dir);
}

bool MainInitialize() {
  g_nScanningCount = 0;
  {
    // A STOP may already be in the control handler, which reads the pointer under this lock.
    thr::ScopedLock g(g_onAccessLock);
    g_pOnAccessMgr = new COnAccessMgr();
  }
  g_pOptionChangeMgr = new COptionChangeMgr();
  g_pOndemandScanServer = new COndemandScanServer();
  g_pScheduleScanServer = new CScheduleScanServer();
  g_pServiceTimerProcess = new CServiceTimerProcess();
  g_pFwMgr = new CFwMgr();

  CLogFile::Print(u"** Main Initialize Start \n");

  {
    CConfigData config;
    if (!config.Load(SysUtil::GetTovConfigPath())) {
      CLogFile::Print(u"Error!! : Read TovConfig.dat NG NG \n");
      return false;
    }
    CLogFile::Print(u"** Read TovCOnfig OK \n");
  }

  if (!TovUtil::LoadStringDll()) CLogFile::Print(u"Error!! : TovUtil::LoadStringDll() \n");

  g_hTovScan = mod::LoadLibrary(SysUtil::GetModuleDir(true) + u"TovScan.dll");
  if (g_hTovScan) {
    g_pfnCreateVtEngine = reinterpret_cast<PFN_CreateVtEngine>(mod::GetProcAddress(g_hTovScan, VT_EXPORT_CREATE));
    g_pfnReleaseVtEngine = reinterpret_cast<PFN_ReleaseVtEngine>(mod::GetProcAddress(g_hTovScan, VT_EXPORT_RELEASE));
  }
  if (!g_hTovScan || !g_pfnCreateVtEngine || !g_pfnReleaseVtEngine) {
    CLogFile::Print(u"Error!! : TovScan.dll Load NG \n");
    return false;
  }
  CLogFile::Print(u"** Load TovScan.dll OK \n");

  if (!InitializeEngine()) return false;

  Util::UpdateRegistrySigSize(g_pVtEngine->GetSignatureSize());

  if (!g_pOndemandScanServer->Initialize()) {
    CLogFile::Print(u"Error!! : OndemandScanServer Initialize NG \n");
    return false;
  }
  CLogFile::Print(u"** Initialize OndemandScanServer OK \n");

  if (!g_pScheduleScanServer->Initialize()) {
    CLogFile::Print(u"Error!! : ScheduleScanServer Initialize NG \n");
    return false;
  }
  CLogFile::Print(u"** Initialize ScheduleScanServer OK \n");

  if (g_pFwMgr && g_pFwMgr->Initialize()) g_pFwMgr->StartMainThread();

  g_pOptionChangeMgr->SetManagers(g_pOnAccessMgr, g_pFwMgr);
  if (!g_pOptionChangeMgr->Initialize()) {
    CLogFile::Print(u"Error!! : OptionChangeMgr Initialize NG \n");
    return false;
  }
  CLogFile::Print(u"** Initialize OptionChangeMgr OK \n");

  if (!g_pOnAccessMgr->Initialize()) {
    CLogFile::Print(u"Error!! : ** Initialize OnAccessMgr NG \n");
    return false;
  }
  CLogFile::Print(u"** Initialize OnAccessMgr OK \n");

  BootFunc();
  // Treatments a killed run carried out reach the log and the server now.
  if (TreatmentJournal::Recover()) g_pOnAccessMgr->ReloadExclusions(true);
  g_pServiceTimerProcess->Start();
  TovUtil::StartTovVtFlt();

  CLogFile::Print(u"** Main Initialize End \n");
  return true;
}

void MainUninitialize() {
  CLogFile::Print(u"** Main Uninitialize start \n");

  g_pOnAccessMgr->Uninitialize();
  CLogFile::Print(u"** g_pOnAccessMgr->Uninitialize() end \n");

  CLogFile::Print(u"** Driver Stop(TovVtFlt.sys) start \n");
  SysUtil::StopService(u"TovVtFlt");
  CLogFile::Print(u"** Driver Stop(TovVtFlt.sys) end \n");

  g_pOptionChangeMgr->Uninitialize();
  CLogFile::Print(u"** g_pOptionChangeMgr->Uninitialize() end \n");

  g_pOndemandScanServer->Uninitialize();
  CLogFile::Print(u"** g_pOndemandScanServer->Uninitialize() end \n");

  g_pScheduleScanServer->Uninitialize();
  CLogFile::Print(u"** g_pScheduleScanServer->Uninitialize() end \n");

  if (g_pFwMgr) {
    g_pFwMgr->Uninitialize();
    delete g_pFwMgr;
    g_pFwMgr = nullptr;
  }

  if (g_pOnAccessMgr->TreatmentInEngine())
    CLogFile::Print(u"Error!! : Treatment still in the engine, not released \n");
  else if (g_pVtEngine && g_pfnReleaseVtEngine)
    g_pfnReleaseVtEngine(g_pVtEngine);
  g_pVtEngine = nullptr;
  CLogFile::Print(u"** ReleaseVtEngine_Dll() end \n");

  TovUtil::FreeStringDll();
  CLogFile::Print(u"** UninitializeStringTable() end \n");

  ReleaseServiceMutex();

  g_pServiceTimerProcess->Stop();

  StopWscMonitor();

  {
    thr::ScopedLock g(g_onAccessLock);
    delete g_pOnAccessMgr;
    g_pOnAccessMgr = nullptr;
  }
  delete g_pOptionChangeMgr;
  g_pOptionChangeMgr = nullptr;
  delete g_pOndemandScanServer;
  g_pOndemandScanServer = nullptr;
  delete g_pScheduleScanServer;
  g_pScheduleScanServer = nullptr;
  delete g_pServiceTimerProcess;
  g_pServiceTimerProcess = nullptr;

  CLogFile::Print(u"** Main Uninitialize end \n");
}

void RunRealTimeWatch() {
  COnAccessMgr* mgr;
  {
    thr::ScopedLock g(g_onAccessLock);
    mgr = g_pOnAccessMgr;
  }
  // Only the service thread runs the watch and, after it, deletes the manager.
  if (mgr) mgr->Run();
}

void TerminateRealTimeWatch() {
  thr::ScopedLock g(g_onAccessLock);
  if (g_pOnAccessMgr) g_pOnAccessMgr->TerminateWatch();
}
