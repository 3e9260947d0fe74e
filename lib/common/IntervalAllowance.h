#pragma once
// Work that anyone may ask for but that costs the machine (an update pass, a report):
// at most one start per interval on the process clock, so a flood of requests does
// not become a flood of the work and of its log lines.
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/clock/Clock.h"

class IntervalAllowance {
 public:
  explicit IntervalAllowance(uint64_t everyMs) : m_everyMs(everyMs) {}
  IntervalAllowance(const IntervalAllowance&) = delete;
  IntervalAllowance& operator=(const IntervalAllowance&) = delete;

  // True when a start may go ahead now (and it takes the interval).
  bool Take() {
    const uint64_t now = clk::TickMs();
    std::lock_guard<std::mutex> g(m_lock);
    if (m_taken && now - m_takenAt < m_everyMs) return false;
    m_taken = true;
    m_takenAt = now;
    return true;
  }

 private:
  const uint64_t m_everyMs;
  std::mutex m_lock;
  bool m_taken = false;
  uint64_t m_takenAt = 0;  // clk::TickMs() of the last start
};

// So many of a kind of work per source (an account) per window of the process clock,
// each source's window starting at its first take. Sources are kept up to a bound:
// past it, one whose window has passed makes room, and with none a new source waits.
class SourceAllowance {
 public:
  SourceAllowance(uint32_t perWindow, uint64_t windowMs, size_t maxSources = 4096)
      : m_perWindow(perWindow), m_windowMs(windowMs), m_maxSources(maxSources) {}
  SourceAllowance(const SourceAllowance&) = delete;
  SourceAllowance& operator=(const SourceAllowance&) = delete;

  // True when the source may have one more now (and it is counted).
  bool Take(uint32_t source) {
    const uint64_t now = clk::TickMs();
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_sources.find(source);
    if (it == m_sources.end()) {
      if (m_sources.size() >= m_maxSources) {
        for (auto o = m_sources.begin(); o != m_sources.end();)
          o = now - o->second.start >= m_windowMs ? m_sources.erase(o) : std::next(o);
        if (m_sources.size() >= m_maxSources) return false;
      }
      it = m_sources.emplace(source, Window{now, 0}).first;
    }
    Window& w = it->second;
    if (now - w.start >= m_windowMs) w = Window{now, 0};
    if (w.taken >= m_perWindow) return false;
    ++w.taken;
    return true;
  }

 private:
  struct Window {
    uint64_t start;
    uint32_t taken;
  };
  const uint32_t m_perWindow;
  const uint64_t m_windowMs;
  const size_t m_maxSources;
  std::mutex m_lock;
  std::map<uint32_t, Window> m_sources;
};
