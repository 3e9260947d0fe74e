#pragma once
// The schedule scan server. Until scheduled scans run here, it starts no schedule
// thread.
#include <atomic>

class CScheduleScanServer {
 public:
  CScheduleScanServer() = default;
  // Always true.
  bool Initialize() { return true; }
  // The shut-down sequence's part: stop flag, the running scan, the schedule thread.
  void Uninitialize() { m_bStop = true; }

 private:
  std::atomic<bool> m_bStop{false};
};
