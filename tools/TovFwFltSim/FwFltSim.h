#pragma once
// The network filter driver's simulator: serves the device "\\.\TDI_FW" with the
// controls the service uses, hands out scripted 728-byte connection records and
// signals "Global\TDIConnectEvent" while it holds some.
//
// Test equipment, so everything it is asked is kept: every control (code, input
// and the error it answered) is recorded in memory and appended to
// "<filter folder>/tdi_fw.controls" as "code input-hex error" lines, so a test can
// read what a simulator in another process was told. Any control can be made to
// fail: the platform setting "tdifw.fail.0x<code in lower-case hex>=<error>" makes
// it answer that error (it is still recorded).
//
// Records are scripted through one control of its own (kInjectControl, not a code
// the service sends): its input is a list of {uint32 length, bytes}, each item one
// answer to a read, so short, long or malformed answers can be scripted too. A read
// with nothing scripted answers a record whose port is 0.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/filter/Filter.h"
#include "platform/process/NamedObject.h"
#include "platform/text/Text.h"

namespace fwsim {

constexpr uint32_t kInjectControl = 0x0022F000;

struct ControlCall {
  uint32_t code = 0;
  std::vector<uint8_t> input;
  uint32_t error = 0;
};

// One well-formed record.
std::vector<uint8_t> MakeRecord(int32_t port, const CString& path, const CString& remote);
// The inject control's input for these answers.
std::vector<uint8_t> MakeScript(const std::vector<std::vector<uint8_t>>& answers);

class FwFltSim {
 public:
  FwFltSim();
  ~FwFltSim();
  FwFltSim(const FwFltSim&) = delete;
  FwFltSim& operator=(const FwFltSim&) = delete;

  // Creates the device and the event; false when another driver holds the device.
  bool Start();
  void Stop();

  void Queue(const std::vector<uint8_t>& answer);
  std::vector<ControlCall> Controls();
  bool Monitoring() const { return m_monitoring; }
  bool Blocked() const { return m_blocked; }

 private:
  struct Conn;
  void AcceptThread();
  void Serve(const std::shared_ptr<Conn>& conn);
  // The answer to one request: error, output.
  uint32_t Handle(uint32_t code, const uint8_t* in, size_t inSize, std::vector<uint8_t>& out);

  flt::Server m_server;
  nobj::NamedEvent m_event;
  std::thread m_acceptThread;
  std::mutex m_lock;  // below
  std::vector<std::vector<uint8_t>> m_queue;
  std::vector<ControlCall> m_controls;
  std::vector<std::shared_ptr<Conn>> m_conns;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_monitoring{false};
  std::atomic<bool> m_blocked{false};
};

// A client's side for tests and the demo: scripts answers into a running simulator.
bool InjectAnswers(const std::vector<std::vector<uint8_t>>& answers);
// The controls recorded by any simulator of this machine root, in order.
std::vector<ControlCall> ReadControlLog();

}  // namespace fwsim
