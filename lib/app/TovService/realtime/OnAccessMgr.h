#pragma once
// The real-time manager: owns the current watcher and runs it for the service loop.
#include "host/VtEngine.h"
#include "platform/thread/Thread.h"
#include "realtime/OnAccessBase.h"

class COnAccessMgr {
 public:
  COnAccessMgr() = default;
  ~COnAccessMgr();
  COnAccessMgr(const COnAccessMgr&) = delete;
  COnAccessMgr& operator=(const COnAccessMgr&) = delete;

  bool Initialize();
  // Creates, starts and runs one watcher; returns when its watch ends or it fails to start.
  void Run();
  // Asks the current watcher to end its watch. A request that finds no watcher is
  // kept for the next Run, so a stop that races the watcher's start is not lost.
  void TerminateWatch();
  // The shut-down sequence's part: stop flag, threads, pipe server.
  void Uninitialize();

  CVtQuarantiner* Quarantiner() const { return m_pQuarantiner; }

 private:
  CVtQuarantiner* m_pQuarantiner = nullptr;
  thr::CriticalSection m_watchLock;  // m_pOnAccess and m_bTerminatePending
  COnAccessBase* m_pOnAccess = nullptr;
  bool m_bTerminatePending = false;
  bool m_bStop = false;
};
