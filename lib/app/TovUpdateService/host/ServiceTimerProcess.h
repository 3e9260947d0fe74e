#pragma once
// The update service's maintenance timers: every 30 minutes TovService is started
// again when it has stopped, and once, a little over an hour after the start, the
// patcher is started with "/update" when the last policy fetch is too old.
#include "common/TimerProcess.h"

class CServiceTimerProcess : public CTimerProcess {
 public:
  static constexpr int kWatchdogTimer = 0;   // 1800 s
  static constexpr int kPolicyAgeTimer = 1;  // 3700 s, once per run
  static constexpr int kWatchdogSeconds = 1800;
  static constexpr int kPolicyAgeSeconds = 3700;

  CServiceTimerProcess() = default;
  ~CServiceTimerProcess() override;

  // Adds both timers and starts the thread.
  bool Start() override;
  void OnTimer(int nTimerId) override;
};
