#include "host/MainInitialize.h"

#include <atomic>
#include <memory>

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
#include "host/VtEngineRef.h"
#include "host/WscMonitor.h"
#include "ondemand/OndemandScanServer.h"
#include "ondemand/ScheduleScanServer.h"
#include "platform/clock/Clock.h"
#include "protection/TreatmentJournal.h"
#include "realtime/FwMgr.h"
#include "realtime/OnAccessMgr.h"
#include "realtime/OptionChangeMgr.h"

SharedGlobal<COnAccessMgr> g_pOnAccessMgr;
SharedGlobal<COptionChangeMgr> g_pOptionChangeMgr;
SharedGlobal<COndemandScanServer> g_pOndemandScanServer;
SharedGlobal<CScheduleScanServer> g_pScheduleScanServer;
SharedGlobal<CServiceTimerProcess> g_pServiceTimerProcess;
SharedGlobal<CFwMgr> g_pFwMgr;
mod::HMODULE g_hTovScan = nullptr;
PFN_CreateVtEngine g_pfnCreateVtEngine = nullptr;
PFN_ReleaseVtEngine g_pfnReleaseVtEngine = nullptr;
SharedGlobal<CVtEngine> g_pVtEngine;

namespace {

// Managers not yet destroyed. The last holder of one that outlived the stop's waits
// writes its pending work as it lets go; the process waits for that before it ends.
std::atomic<int> g_liveManagers{0};

template <typename T>
std::shared_ptr<T> MakeManager() {
  ++g_liveManagers;
  return std::shared_ptr<T>(new T, [](T* p) {
    delete p;
    --g_liveManagers;
  });
}

void LogEngineError(const VtEngineOption& opt) {
  CLogFile::Print(u"--- Error Info ------------------------------------ \n");
  CLogFile::Print(u"Bd Dll Path    = %s \n", opt.bdEngineDll);
  CLogFile::Print(u"Tov Dll Path   = %s \n", opt.tovEngineDll);
  CLogFile::Print(u"BD Sig Path    = %s \n", opt.bdSigDir);
  CLogFile::Print(u"--------------------------------------------------- \n");
}

bool InitializeEngine() {
  const VtEngineRef engine = AdoptVtEngine(g_pfnCreateVtEngine(), g_pfnReleaseVtEngine);
  g_pVtEngine.Set(engine);
  if (!engine) {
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
  if (engine->Initialize(&opt)) {
    DeleteSigDir(SysUtil::GetInactiveSigDir(false), true);
  } else {
    CLogFile::Print(u"Error!! : VtEngine Init NG (part1) \n");
    LogEngineError(opt);
    opt.bdSigDir = SysUtil::GetInactiveSigDir(true);
    if (!engine->Initialize(&opt)) {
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
  // A STOP may already be in the control handler, which takes the manager under the global's lock.
  const auto onAccess = MakeManager<COnAccessMgr>();
  g_pOnAccessMgr.Set(onAccess);
  const auto optionChange = MakeManager<COptionChangeMgr>();
  g_pOptionChangeMgr.Set(optionChange);
  const auto ondemand = MakeManager<COndemandScanServer>();
  g_pOndemandScanServer.Set(ondemand);
  const auto schedule = MakeManager<CScheduleScanServer>();
  g_pScheduleScanServer.Set(schedule);
  const auto timer = MakeManager<CServiceTimerProcess>();
  g_pServiceTimerProcess.Set(timer);
  const auto fw = MakeManager<CFwMgr>();
  g_pFwMgr.Set(fw);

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

  Util::UpdateRegistrySigSize(CurrentVtEngine()->GetSignatureSize());

  if (!ondemand->Initialize()) {
    CLogFile::Print(u"Error!! : OndemandScanServer Initialize NG \n");
    return false;
  }
  CLogFile::Print(u"** Initialize OndemandScanServer OK \n");

  if (!schedule->Initialize()) {
    CLogFile::Print(u"Error!! : ScheduleScanServer Initialize NG \n");
    return false;
  }
  CLogFile::Print(u"** Initialize ScheduleScanServer OK \n");

  if (fw->Initialize()) fw->StartMainThread();

  optionChange->SetManagers(onAccess, fw);
  if (!optionChange->Initialize()) {
    CLogFile::Print(u"Error!! : OptionChangeMgr Initialize NG \n");
    return false;
  }
  CLogFile::Print(u"** Initialize OptionChangeMgr OK \n");

  if (!onAccess->Initialize()) {
    CLogFile::Print(u"Error!! : ** Initialize OnAccessMgr NG \n");
    return false;
  }
  CLogFile::Print(u"** Initialize OnAccessMgr OK \n");

  BootFunc();
  // Treatments a killed run carried out reach the log and the server now.
  if (TreatmentJournal::Recover()) onAccess->ReloadExclusions(true);
  timer->Start();
  TovUtil::StartTovVtFlt();

  CLogFile::Print(u"** Main Initialize End \n");
  return true;
}

void MainUninitialize() {
  CLogFile::Print(u"** Main Uninitialize start \n");

  // Each step holds its object; a thread still using one after the step's bounded
  // wait keeps it, and the last holder frees it, whenever that is.
  g_pOnAccessMgr.Get()->Uninitialize();
  CLogFile::Print(u"** g_pOnAccessMgr->Uninitialize() end \n");

  CLogFile::Print(u"** Driver Stop(TovVtFlt.sys) start \n");
  SysUtil::StopService(u"TovVtFlt");
  CLogFile::Print(u"** Driver Stop(TovVtFlt.sys) end \n");

  g_pOptionChangeMgr.Get()->Uninitialize();
  CLogFile::Print(u"** g_pOptionChangeMgr->Uninitialize() end \n");

  g_pOndemandScanServer.Get()->Uninitialize();
  CLogFile::Print(u"** g_pOndemandScanServer->Uninitialize() end \n");

  g_pScheduleScanServer.Get()->Uninitialize();
  CLogFile::Print(u"** g_pScheduleScanServer->Uninitialize() end \n");

  if (const std::shared_ptr<CFwMgr> fw = g_pFwMgr.Take()) fw->Uninitialize();

  // The service lets go of the engine here; a scan or quarantine still running holds
  // its scanner or quarantiner, and with it the engine, until it ends.
  g_pVtEngine.Take();
  CLogFile::Print(u"** ReleaseVtEngine_Dll() end \n");

  // The string library stays loaded, as the engine's library does: a scan or a
  // handler that outlived the waits above may still be formatting from it.
  CLogFile::Print(u"** UninitializeStringTable() end \n");

  ReleaseServiceMutex();

  g_pServiceTimerProcess.Get()->Stop();

  StopWscMonitor();

  g_pOnAccessMgr.Take();
  g_pOptionChangeMgr.Take();
  g_pOndemandScanServer.Take();
  g_pScheduleScanServer.Take();
  g_pServiceTimerProcess.Take();

  CLogFile::Print(u"** Main Uninitialize end \n");
}

bool WaitForManagersLastHolders(uint32_t boundMs) {
  const uint64_t start = clk::TickMs();
  while (g_liveManagers > 0) {
    if (clk::TickMs() - start >= boundMs) {
      CLogFile::Print(u"Error!! : Main Uninitialize held managers did not end \n");
      return false;
    }
    clk::SleepMs(50);
  }
  return true;
}

void RunRealTimeWatch() {
  // Held for the whole watch: the shut-down lets go of it only after the watch ended.
  if (const std::shared_ptr<COnAccessMgr> mgr = g_pOnAccessMgr.Get()) mgr->Run();
}

void TerminateRealTimeWatch() {
  if (const std::shared_ptr<COnAccessMgr> mgr = g_pOnAccessMgr.Get()) mgr->TerminateWatch();
}
