#pragma once
// The Security Center monitor: while the service runs, a plain system thread keeps
// the product registered with the Security Center and watches the registry key
// "wscclientactive".
#include <atomic>

#include "common/ProductGuid.h"
#include "platform/thread/Thread.h"
#include "platform/win/WinTypes.h"
#include "platform/wsc/SecurityCenter.h"

class CWscMonitor {
 public:
  CWscMonitor() = default;
  ~CWscMonitor();
  CWscMonitor(const CWscMonitor&) = delete;
  CWscMonitor& operator=(const CWscMonitor&) = delete;

  int m_avState = wsc::WSC_SECURITY_PRODUCT_STATE_ON;
  int m_bUptoDate = 1;
  int m_bRealTimeEnabled = 1;
  wsc::IWscStatus* m_pAvStatus = nullptr;  // also stands for the CLSID_WscIsv object
  wsc::IWscStatus* m_pAsStatus = nullptr;
  int m_asState = wsc::WSC_SECURITY_PRODUCT_STATE_OFF;
  thr::WorkerThread m_hThread;
  std::atomic<int> m_bRunning{0};
};

// Starts SystemMonitoring on its own thread: 0, or the system error code.
int SecurityCenterEntry(CWscMonitor* monitor);
int SystemMonitoring(CWscMonitor* monitor);
int PreVistaSP1SystemMonitor(CWscMonitor* monitor);
int VistaSP1SystemMonitor(CWscMonitor* monitor);
HRESULT DiscoverLastUpdateDate(CWscMonitor* monitor);
HRESULT DiscoverTovAgentRunning(CWscMonitor* monitor);
HRESULT DiscoverServiceRunning();
void WaitForWscService(CWscMonitor* monitor);
HRESULT RegisterAVStatusProvider(CWscMonitor* monitor);
HRESULT RegisterASStatusProvider(CWscMonitor* monitor);
HRESULT UnregisterWSCInReg();
HRESULT UpdateWMIInstanceState(CWscMonitor* monitor);
HRESULT WriteAVStatus(WStr displayName, bool upToDate, bool onAccess);
HRESULT DeleteSecurityCenterInstance();
bool QueryServiceInfo(CString& binaryPath, DWORD& state, DWORD& startType);

// Stops and deletes g_pWscMonitor when there is one: clears its keep-running flag,
// wakes it, waits up to 10 s for its thread. Used by the shut-down sequence and by
// the service after a failed start-up, so the Security Center is always told.
void StopWscMonitor();

