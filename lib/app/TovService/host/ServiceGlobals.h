#pragma once
// Process-wide state of TovService: the flags the service loop and the control
// handlers share, and the objects the start-up sequence creates.
#include <atomic>
#include <cstdint>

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

extern COnAccessMgr* g_pOnAccessMgr;
extern COptionChangeMgr* g_pOptionChangeMgr;
extern COndemandScanServer* g_pOndemandScanServer;
extern CScheduleScanServer* g_pScheduleScanServer;
extern CServiceTimerProcess* g_pServiceTimerProcess;
extern CFwMgr* g_pFwMgr;

extern mod::HMODULE g_hTovScan;
extern PFN_CreateVtEngine g_pfnCreateVtEngine;
extern PFN_ReleaseVtEngine g_pfnReleaseVtEngine;
extern CVtEngine* g_pVtEngine;
