#pragma once
// The schedule scan server's own scan session: a windowless scan whose detections go
// to no pipe and are treated automatically; when it is over it tells the server, which
// may shut the PC down.
#include "ondemand/ScanMgr.h"

class CScheduleScanMgr : public CScanMgr {
 public:
  using FinishCallback = void (*)(bool quick, void* context);

  void SetFinishCallback(FinishCallback callback, void* context);
  // No call starts after this returns, and a call that was running has ended.
  void ClearFinishCallback();
  void OnScanQuarFinish() override;

 private:
  thr::CriticalSection m_csCallback;
  FinishCallback m_pfnFinish = nullptr;
  void* m_pFinishContext = nullptr;
};
