#pragma once
// The minifilter "TovVtFlt" as test equipment: serves the filter port and the
// control device of the machine root, sends scan messages for real files (the file
// travels as a descriptor, as the driver's handle does), waits for the service's
// replies, and keeps what the service told the device (codes in order, the last
// settings block decoded). A port drop on request stands for the driver unloading.
// Started processes are scripted as answers to IOCTL_GET_CREATE_PROCESS: while any
// waits, "Global\CerateProcessEvent" is signalled; with none the answer is a record
// of process id 0. Each device connection is served on its own, for as long as the
// service holds it open.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/filter/Filter.h"
#include "platform/process/NamedObject.h"
#include "realtime/FilterMessages.h"

namespace vtfltsim {

struct ScanOutcome {
  bool replied = false;
  int32_t verdict = 0;
  uint64_t micros = 0;  // from the send to the reply
};

class FltSim {
 public:
  FltSim() = default;
  ~FltSim();
  FltSim(const FltSim&) = delete;
  FltSim& operator=(const FltSim&) = delete;

  // Takes the port and device names; false when another driver holds them.
  bool Start();
  void Stop();

  bool IsConnected();
  bool WaitConnected(uint32_t timeoutMs);

  // The message a scan of that file sends: its volume and path on the volume
  // from the shared volume table.
  static FilterScanMessage MessageFor(const CString& winPath, uint32_t type, uint32_t processId);
  // Sends a scan message for the file (opened here for reading; no descriptor when
  // it cannot be opened) and waits up to timeoutMs for the reply.
  bool Scan(const CString& winPath, uint32_t type, uint32_t processId, uint32_t timeoutMs, ScanOutcome& out);
  // Sends any message (its id is assigned) with an optional descriptor; the id.
  uint64_t Send(FilterScanMessage message, int fd = -1);
  // Sends raw bytes as one packet (bad packets).
  bool SendRaw(const std::vector<uint8_t>& bytes);
  bool WaitReply(uint64_t messageId, uint32_t timeoutMs, FilterScanReply& out);
  // Closes the service's connection, as an unloading driver breaks the port.
  void DropPort();

  // Device side.
  std::vector<uint32_t> Controls();
  void ClearControls();
  bool WaitControl(uint32_t code, uint32_t timeoutMs);
  int BlockCount();
  bool LastBlock(DriverSettingsBlock& out);
  bool LastBlockBytes(std::vector<uint8_t>& out);

  // A process start for the service to fetch; QueueProcessAnswer takes the answer's
  // bytes as they are (short or malformed answers too).
  void QueueProcess(uint32_t processId, const CString& imagePath, const CString& commandLine);
  void QueueProcessAnswer(std::vector<uint8_t> answer);
  size_t PendingProcesses();

 private:
  struct DeviceConn;
  void PortAcceptLoop();
  void PortHangUpLoop(int generation);
  void DeviceLoop();
  void ServeDevice(const std::shared_ptr<DeviceConn>& conn);

  flt::Server m_portServer;
  flt::Server m_deviceServer;
  std::thread m_portThread;
  std::thread m_deviceThread;
  std::thread m_readThread;

  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_stopping = false;
  std::shared_ptr<flt::ServerConnection> m_conn;  // the service's port connection
  int m_generation = 0;
  uint64_t m_nextId = 1;
  std::map<uint64_t, FilterScanReply> m_replies;
  bool m_replyReader = false;  // a waiter is reading the port's replies
  std::vector<uint32_t> m_controls;
  std::vector<uint8_t> m_lastBlock;
  int m_blockCount = 0;
  std::mutex m_sendLock;
  std::vector<std::shared_ptr<DeviceConn>> m_deviceConns;
  std::deque<std::vector<uint8_t>> m_processes;
  nobj::NamedEvent m_processEvent;
};

// The control channel of a running simulator program ("ctl-tovvtflt" in the
// filter folder): one text request, one answer.
// Scripts a process start into the running simulator.
bool RequestProcess(uint32_t processId, const CString& imagePath, const CString& commandLine);
constexpr const char* kControlFile = "ctl-tovvtflt";
bool ControlRequest(const std::string& request, std::vector<uint8_t>& answer, uint32_t timeoutMs = 30000);

}  // namespace vtfltsim
