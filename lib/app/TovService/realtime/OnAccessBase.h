#pragma once
// The watcher interface that the real-time manager drives. The minifilter watcher
// and the driver-less watcher implement it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "host/VtEngineRef.h"
#include "platform/text/Text.h"
#include "platform/thread/Thread.h"

class COnAccessMgr;
struct DetectionRecord;

// A setting handed to a running watcher; which value counts depends on the type.
struct WatcherSetting {
  int32_t type = 0;
  uint32_t processId = 0;          // 2 exclude the process, 3 end that exclusion
  int32_t number = 0;              // 4 size limit in megabytes, 5 scan level
  std::vector<CString> strings;    // 6 excluded extensions, without the dot
  uint8_t flag = 0;                // 7 resend the settings; non-zero also clears the driver's cache
};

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
  // Types 4 (size limit) and 5 (scan level) go to every scanner of the watcher.
  virtual void ChangeSetting(const WatcherSetting* setting);

  // The scan callback of every real-time scanner; context is the watcher.
  static void OnScanResult(VtScanResult* result, DetectionRecord* record, void* context);

  // The manager the watcher reports to. The watcher holds it, and each of the
  // watcher's threads holds the watcher: one that outlives the stop's waits keeps both.
  void SetOwner(std::shared_ptr<COnAccessMgr> owner) {
    std::lock_guard<std::mutex> g(m_ownerLock);
    m_pOwner = std::move(owner);
  }
  std::shared_ptr<COnAccessMgr> Owner() const {
    std::lock_guard<std::mutex> g(m_ownerLock);
    return m_pOwner;
  }
  int Type() const { return m_nType; }
  int Stopped() const { return m_nStopped; }
  int RansomStopped() const { return m_nRansomStopped; }
  bool StopFlag() const { return m_bStopFlag; }

 protected:
  explicit COnAccessBase(int type) : m_nType(type) {}

  // A worker's own scanner with the real-time options, its results reported to this
  // watcher and listed for setting changes; null without an engine. The worker holds
  // it (and so the engine) until it has taken it off the list with RemoveScanner.
  VtScannerRef CreateRealTimeScanner();
  void AddScanner(CVtScanner* scanner);
  void RemoveScanner(CVtScanner* scanner);

  int m_nType;  // 1 minifilter watcher, 2 driver-less watcher
  std::atomic<bool> m_bStopFlag{false};
  std::atomic<int> m_nStopped{1};
  std::atomic<int> m_nRansomStopped{1};
  mutable std::mutex m_ownerLock;
  std::shared_ptr<COnAccessMgr> m_pOwner;
  thr::Event m_stopEvent{true, false};
  thr::CriticalSection m_scannerLock;  // m_scanners: workers add and remove, ChangeSetting walks
  std::vector<CVtScanner*> m_scanners;
};
