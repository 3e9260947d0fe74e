#pragma once
// A wait of so many milliseconds on the process clock that a stop can cut short.
#include <cstdint>

#include "platform/clock/Clock.h"
#include "platform/thread/Thread.h"

namespace clkwait {

// Waits up to ms; true (at once) when the manual-reset event `stop` is set.
// The process clock decides how the time passes (a simulated one spends none).
inline bool Wait(thr::Event& stop, uint32_t ms) { return clk::Get().Wait(stop, ms); }

// Waits up to ms, counted on the process clock, for a thread to end; true when it did.
inline bool Join(thr::WorkerThread& thread, uint32_t ms) {
  constexpr uint32_t kSliceMs = 10;
  thr::Event never{true, false};
  for (uint32_t waited = 0;; waited += kSliceMs) {
    if (thread.Join(0)) return true;
    if (waited >= ms) return false;
    clk::Get().Wait(never, kSliceMs);
  }
}

}  // namespace clkwait
