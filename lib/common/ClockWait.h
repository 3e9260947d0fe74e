#pragma once
// A wait of so many milliseconds on the process clock that a stop can cut short.
#include <cstdint>

#include "platform/clock/Clock.h"
#include "platform/thread/Thread.h"

namespace clkwait {

// Waits up to ms; true (at once) when the manual-reset event `stop` is set.
// On a simulated clock the time passes through the clock's own sleep, so tests
// run the waits in no real time.
inline bool Wait(thr::Event& stop, uint32_t ms) {
  if (dynamic_cast<clk::FakeClock*>(&clk::Get()) != nullptr) {
    if (stop.IsSet()) return true;
    clk::SleepMs(ms);
    return stop.IsSet();
  }
  return stop.Wait(ms);
}

}  // namespace clkwait
