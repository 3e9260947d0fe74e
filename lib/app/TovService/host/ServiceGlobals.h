#pragma once
// Process-wide state of TovService: the flags the service loop and the control
// handlers share, and the objects the start-up sequence creates.
#include <atomic>
#include <cstdint>

#include "common/SharedGlobal.h"
#include "host/VtEngine.h"
#include "platform/module/Module.h"
#include "platform/thread/Thread.h"

class COnAccessMgr;
class COptionChangeMgr;
class COndemandScanServer;
class CScheduleScanServer;
class CServiceTimerProcess;
class CFwMgr;
class CWscMonitor;

// Plain words polled by the other side, as on Windows; atomics keep the polling defined.
extern std::atomic<int> g_bServiceRunning;
extern std::atomic<uint8_t> g_bRealTimeScan;
extern std::atomic<uint8_t> g_bDebugRun;
extern std::atomic<int> g_nInitResult;
extern std::atomic<int> g_nScanningCount;

extern std::atomic<thr::Event*> g_stopServiceEvent;  // auto-reset; created by ServiceMain
extern CWscMonitor* g_pWscMonitor;

// The managers and the engine: every thread that uses one holds it (Get), so a thread
// that outlives the stop's bounded waits keeps what it uses; the stop lets go of the
// service's own references and the last holder frees.
extern SharedGlobal<COnAccessMgr> g_pOnAccessMgr;
extern SharedGlobal<COptionChangeMgr> g_pOptionChangeMgr;
extern SharedGlobal<COndemandScanServer> g_pOndemandScanServer;
extern SharedGlobal<CScheduleScanServer> g_pScheduleScanServer;
extern SharedGlobal<CServiceTimerProcess> g_pServiceTimerProcess;
extern SharedGlobal<CFwMgr> g_pFwMgr;

extern mod::HMODULE g_hTovScan;
extern PFN_CreateVtEngine g_pfnCreateVtEngine;
extern PFN_ReleaseVtEngine g_pfnReleaseVtEngine;
// Released (ReleaseVtEngine) by its last holder: see host/VtEngineRef.h.
extern SharedGlobal<CVtEngine> g_pVtEngine;
