#pragma once
// Base class of the services' maintenance timers: one thread that wakes once a
// second (on the injectable clock) and calls OnTimer for each interval timer
// that comes due and, shortly after each midnight, for each daily timer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/DateUtil.h"
#include "platform/thread/Thread.h"

struct TimerEntry {
  static constexpr int kInterval = 0;
  static constexpr int kDaily = 1;
  int nKind = kInterval;
  int nId = 0;
  int nPeriod = 0;        // interval timer: seconds (ticks)
  _DATE_TIME dueTime{};   // daily timer: the next time it is due
  bool bRemoved = false;  // removed during a pass; freed at its end
};

// A timer that is shared-owned is held by its thread for each OnTimer: one that
// outlived Stop's wait keeps its object, and the last holder frees.
class CTimerProcess : public std::enable_shared_from_this<CTimerProcess> {
 public:
  CTimerProcess();
  virtual ~CTimerProcess();
  CTimerProcess(const CTimerProcess&) = delete;
  CTimerProcess& operator=(const CTimerProcess&) = delete;

  virtual bool Start();
  // Stops the thread (waiting for a running OnTimer) and frees the timers.
  virtual void Stop();
  // Runs on the timer thread.
  virtual void OnTimer(int nTimerId);

  // False when a timer with that id exists, or the period is not a positive number of seconds.
  bool AddIntervalTimer(int nId, int nPeriodSeconds);
  // Due first at 00:00:00 today (so about a minute after Start), then once after each midnight.
  bool AddDailyTimer(int nId);
  bool RemoveTimer(int nId);

 protected:
  uint32_t m_nStopWaitMs = 60000;  // Stop's bound for a running OnTimer; tests shorten it

 private:
  struct State;
  void TimerThread(const std::shared_ptr<State>& state);
  void Pass(const std::shared_ptr<State>& state, uint32_t tick);

  std::shared_ptr<State> m_state;
  std::unique_ptr<thr::WorkerThread> m_thread;
};
