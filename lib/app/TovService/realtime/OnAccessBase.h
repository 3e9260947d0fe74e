#pragma once
// The watcher interface that the real-time manager drives. The minifilter watcher
// and the driver-less watcher implement it.
#include <atomic>

#include "platform/thread/Thread.h"

class COnAccessMgr;
struct WatcherSetting;

class COnAccessBase {
 public:
  virtual ~COnAccessBase() = default;
  virtual bool Initialize() { return true; }
  // Sets the stop flag, which ends Watch.
  virtual bool TerminateWatch() {
    m_bStopFlag = true;
    m_stopEvent.Set();
    return true;
  }
  virtual bool StartWatching() {
    m_nStopped = 0;
    return true;
  }
  virtual bool StopWatching() {
    m_nStopped = 1;
    return true;
  }
  virtual bool StartRansomWatching() {
    m_nRansomStopped = 0;
    return true;
  }
  virtual bool StopRansomWatching() {
    m_nRansomStopped = 1;
    return true;
  }
  // Blocks until the watch ends.
  virtual void Watch() = 0;
  virtual void ChangeSetting(const WatcherSetting* setting) {}

  void SetOwner(COnAccessMgr* owner) { m_pOwner = owner; }
  COnAccessMgr* Owner() const { return m_pOwner; }
  int Type() const { return m_nType; }

 protected:
  explicit COnAccessBase(int type) : m_nType(type) {}

  int m_nType;  // 1 minifilter watcher, 2 driver-less watcher
  std::atomic<bool> m_bStopFlag{false};
  std::atomic<int> m_nStopped{1};
  std::atomic<int> m_nRansomStopped{1};
  COnAccessMgr* m_pOwner = nullptr;
  thr::Event m_stopEvent{true, false};
};
