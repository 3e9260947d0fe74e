#pragma once
// The network connection monitor: counts incoming remote-access connections (FTP,
// SSH, Telnet, remote desktop) that the network filter driver reports, reports the
// busiest port and program to the management server when a minute brings more than
// the policy allows, blocks or restores the network as the policy says, and tells
// the agent over the firewall result pipe.
//
// Threads: the main thread (policy, then the two below until the state is 3), the
// record thread (reads the driver's records when its event fires) and the check
// thread (prunes and checks the last minute's connections). The option-change
// manager calls ApplyPolicy from its own thread. One lock guards the connection
// arrays, one the device: every control goes through it, so the device is opened
// once and a read never interleaves with a block.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/DateUtil.h"
#include "common/PipeServer.h"
#include "platform/filter/Filter.h"
#include "platform/text/Text.h"
#include "platform/thread/Thread.h"

constexpr const char16_t* kFwResultPipeName = u"\\\\.\\pipe\\tov_proc_fw_result";
// The notice to the agent that ConfigFwResult holds a new result.
constexpr int32_t DEF_PMID_FW_RESULT = 1;

// What a report tells the server: the busiest port and, within it, the busiest program.
struct FwReportInfo {
  CString path;
  int32_t port = 0;
};

struct _PORT_TIMER {
  uint32_t tick = 0;  // the tick count (ms) when the connection was seen
  int32_t port = 0;
  CString path;
};

class CFwMgr : public CPipeServer {
 public:
  static constexpr int kStateInitial = 0;
  static constexpr int kStateMonitoring = 1;
  static constexpr int kStateStopped = 2;
  static constexpr int kStateEnding = 3;

  CFwMgr();
  ~CFwMgr() override;

  // Installs or refreshes the driver when it is not running, then serves the pipe. Always true.
  bool Initialize();
  void StartMainThread();
  // Reads the firewall policy: limit, monitor on or off, block or restore. Serialised.
  void ApplyPolicy();
  // The shut-down sequence's part: state 3, the main thread's end, the pipe server.
  void Uninitialize();

  void StartMonitor();
  void StopMonitor();
  bool BlockNetwork();
  bool RestoreNetwork();
  bool SendPacketToRouter(int port);
  void InstallDriver();
  void SendMsg(const FwReportInfo& info);
  // False when there are no connections (or no path) to report.
  bool FindTopPortPath(FwReportInfo& out);
  void CheckLimit();
  void SendFirstPacket();
  // One read of the record thread: asks the driver for a record and keeps a
  // remote-access connection. False when the read failed.
  bool ReadConnectionRecord();

  int GetState() const { return m_nState; }
  int GetLimit() const { return m_nLimit; }
  bool IsBlocked() const { return m_bBlocked; }
  size_t ConnectionCount();

 protected:
  // The report to the management server; true when it was accepted.
  virtual bool SendReport(const FwReportInfo& info);

 private:
  void MainThread();
  void ThreadProcFw();
  void CheckThread();
  // Opens the device once; false (logged) when it cannot be opened.
  bool OpenDevice();
  bool Control(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize, DWORD* returned);
  void CloseDevice();

  std::atomic<int> m_nLimit{-1};
  std::atomic<int> m_nState{kStateInitial};
  std::atomic<bool> m_bBlocked{false};
  // Set by the stop: a proxy script's download or run and the report's exchange end there.
  std::atomic<bool> m_bEnding{false};
  _DATE_TIME m_lastReport = DateUtil::kUnsetDate;  // check thread only

  thr::CriticalSection m_csArrays;  // m_connections, m_stale
  std::vector<_PORT_TIMER> m_connections;
  std::vector<int32_t> m_stale;

  thr::CriticalSection m_csDevice;  // m_device and every control
  flt::Device m_device;

  thr::CriticalSection m_csPolicy;  // one ApplyPolicy at a time
  thr::Event m_stopEvent{true, false};  // set with state 3
  std::unique_ptr<thr::WorkerThread> m_mainThread;
  bool m_bPipeStarted = false;
};
