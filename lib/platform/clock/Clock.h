#pragma once
// One injectable clock: wall time (seconds since 1970, UTC), monotonic milliseconds
// and sleep. Timers, schedules and update cycles read it so tests run in milliseconds.
#include <cstdint>
#include <memory>

#include "platform/thread/Thread.h"

namespace clk {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t Now() = 0;             // seconds since 1970-01-01 UTC
  virtual uint64_t TickMs() = 0;         // monotonic milliseconds (GetTickCount64)
  virtual void SleepMs(uint32_t ms) = 0;
  // Waits up to ms for the manual-reset event `stop`; true when it is set. A simulated
  // clock lets the time pass through its own sleep, so tests spend no real time.
  virtual bool Wait(thr::Event& stop, uint32_t ms) { return stop.Wait(ms); }
};

Clock& Get();
// Installs a clock for the process (tests); nullptr restores the system clock.
void Set(std::shared_ptr<Clock> c);

inline int64_t Now() { return Get().Now(); }
inline uint64_t TickMs() { return Get().TickMs(); }
inline void SleepMs(uint32_t ms) { Get().SleepMs(ms); }

// A clock tests drive by hand: Sleep advances it instead of waiting (after a real yield).
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t startSeconds);
  int64_t Now() override;
  uint64_t TickMs() override;
  void SleepMs(uint32_t ms) override;
  bool Wait(thr::Event& stop, uint32_t ms) override;
  void Advance(uint64_t ms);
  void SetNow(int64_t seconds);

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace clk
