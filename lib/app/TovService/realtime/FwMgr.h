#pragma once
// The network connection monitor. Until the network filter driver is driven here,
// it monitors nothing and starts no thread.
#include <atomic>

class CFwMgr {
 public:
  CFwMgr() = default;
  ~CFwMgr() = default;
  // Always true.
  bool Initialize() { return true; }
  void StartMainThread() {}
  // Applies the firewall part of a new policy.
  void ApplyPolicy() {}
  // The shut-down sequence's part: state 3 (ending), the main thread's end, the pipe server.
  void Uninitialize() { m_nState = 3; }

 private:
  std::atomic<int> m_nState{0};  // 0 initial, 1 monitoring, 2 monitor stopped, 3 ending
};
