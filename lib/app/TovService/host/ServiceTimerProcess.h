#pragma once
// The maintenance timers of TovService: the watchdog of the update service and the
// agent, the late policy-age check, the daily clean-up of old logs, dumps, detection
// logs and quarantine files, and the restart after long uptime.
#include "common/DateUtil.h"
#include "common/TimerProcess.h"

class CServiceTimerProcess : public CTimerProcess {
 public:
  static constexpr int kWatchdogTimer = 0;      // 1800 s
  static constexpr int kPolicyAgeTimer = 1;     // 3700 s, once
  static constexpr int kCleanUpTimer = 2;       // daily
  static constexpr int kUptimeRestartTimer = 3;  // 1800 s

  CServiceTimerProcess() = default;
  ~CServiceTimerProcess() override;

  // Adds the four timers, starts the thread and runs the deletions once on the caller's thread.
  bool Start() override;
  void OnTimer(int nTimerId) override;

  void DeleteApLogFile();
  void DeleteDmpFile();
  void DeleteMalwareLog();
  void DeleteQuarMalwareFile();

  int RestartRequestCount() const { return m_nRestartRequests; }

 protected:
  // The real-time manager's restart request to the agent; true when it was sent.
  virtual bool SendRestartRequest();

 private:
  void Watchdog();
  void CheckPolicyAge();
  void UptimeRestart();

  _DATE_TIME m_startTime = DateUtil::kUnsetDate;
  int m_nRestartRequests = 0;
};
