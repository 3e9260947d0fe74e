#pragma once
// The minifilter watcher: has every file access the driver "TovVtFlt" reports
// scanned and answers the driver with the verdict, and keeps the driver's settings.
//
// The filter port stands in for the completion port too: each worker waits on the
// port itself (2000 ms at a time) and the port hands every message to exactly one
// waiting worker, so the six receives a worker keeps posted on Windows have no
// counterpart here.
#include <atomic>
#include <vector>

#include "platform/filter/Filter.h"
#include "platform/thread/Thread.h"
#include "realtime/FilterMessages.h"
#include "realtime/OnAccessBase.h"

struct TrustedProcess {
  uint32_t processId = 0;
  CString name;
};

struct DriverSettings {
  std::vector<CString> scanExtensions;
  std::vector<CString> excludeExtensions;
  std::vector<uint32_t> excludePids;
  std::vector<TrustedProcess> trustedProcesses;
  int32_t timeOut = 20;
  bool realTimeOn = true;
  std::vector<CString> ransomExclusions;

  // The block the driver is sent: excluded, then trusted process ids (8 at most).
  DriverSettingsBlock ToBlock() const;
};

class COnAccessDriver : public COnAccessBase {
 public:
  static constexpr int kWorkers = 3;
  static constexpr uint32_t kReceiveWaitMs = 2000;

  COnAccessDriver() : COnAccessBase(1) {}
  ~COnAccessDriver() override;

  bool StartWatching() override;
  bool StopWatching() override;
  bool StartRansomWatching() override;
  bool StopRansomWatching() override;
  void Watch() override;
  void ChangeSetting(const WatcherSetting* setting) override;

  int ScanRequest(const FilterScanMessage& message, CVtScanner* scanner);
  static CString GetDosDrive(const CString& volume);
  void ApplyInitialSettings();
  bool SendSettings(bool clear);
  void RefreshTrustedProcesses();

  // A copy of the settings (tests).
  DriverSettings Settings();

 private:
  void ThreadFltProc();
  void TrustRefreshThread();
  // One control request on a freshly opened device; false when it cannot be opened.
  bool Control(uint32_t code, const void* in, size_t inSize, bool* requestOk);
  void EndTrustThread();

  flt::Port m_port;
  std::vector<std::unique_ptr<thr::WorkerThread>> m_workers;
  thr::WorkerThread m_trustThread;
  std::atomic<bool> m_bRealTimeAnnounced{false};
  thr::CriticalSection m_settingsLock;  // each change of m_settings with its SendSettings
  DriverSettings m_settings;
  std::atomic<int32_t> m_lastResult{0};
};
