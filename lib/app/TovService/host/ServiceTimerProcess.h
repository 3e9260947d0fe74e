#pragma once
// The maintenance timer of TovService. Until its timers are built, Start records
// the start time and Stop ends nothing.
#include "common/DateUtil.h"

class CServiceTimerProcess {
 public:
  CServiceTimerProcess() = default;
  virtual ~CServiceTimerProcess() = default;
  virtual void Start() {
    m_nRestartRequests = 0;
    DateUtil::GetNow(m_startTime);
  }
  virtual void Stop() {}
  virtual void OnTimer(int id) {}

 private:
  _DATE_TIME m_startTime = DateUtil::kUnsetDate;
  int m_nRestartRequests = 0;
};
