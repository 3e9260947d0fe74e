#include "ondemand/ScheduleScanMgr.h"

#include "common/LogFile.h"

void CScheduleScanMgr::SetFinishCallback(FinishCallback callback, void* context) {
  thr::ScopedLock g(m_csCallback);
  m_pfnFinish = callback;
  m_pFinishContext = context;
}

void CScheduleScanMgr::ClearFinishCallback() { SetFinishCallback(nullptr, nullptr); }

void CScheduleScanMgr::OnScanQuarFinish() {
  CLogFile::Print(u"CScheduleScanMgr::OnScanQuarFinish() \n");
  // A scan ended by the session's stop has not finished: nothing follows it.
  if (m_bStop) return;
  thr::ScopedLock g(m_csCallback);
  if (m_pfnFinish && m_pFinishContext) m_pfnFinish(ScanMode == 1, m_pFinishContext);
}
