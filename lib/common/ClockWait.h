#pragma once
// A wait of so many milliseconds on the process clock that a stop can cut short.
#include <cstdint>

#include "platform/clock/Clock.h"
#include "platform/thread/Thread.h"

namespace clkwait {

// Waits up to ms; true (at once) when the manual-reset event `stop` is set.
// The process clock decides how the time passes (a simulated one spends none).
inline bool Wait(thr::Event& stop, uint32_t ms) { return clk::Get().Wait(stop, ms); }

}  // namespace clkwait
