/*
 * Plays the driver behind fwdrv::kDeviceName for tests. One thread accepts connections and gives
 * each its own thread, which reads requests, passes them to Handle and sends back an error code
 * with the output. Answers queued directly, or from a client through InjectAnswers, are handed out
 * in order by the read control. Controls other than the injection are kept in memory and appended
 * to a log file that ReadControlLog parses back. One lock guards the queue, the connection list
 * and the call record.
 */
#include "FwFltSim.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/WireBytes.h"
#include "platform/machine/Machine.h"
#include "realtime/FwConnectionRecord.h"

namespace fwsim {

namespace {

std::string LogPath() { return flt::FilterFolder() + "/tdi_fw.controls"; }

std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  // An empty input is written as "-" so that the log line keeps its three fields; Unhex turns it
  // back into no bytes.
  return s.empty() ? "-" : s;
}

std::vector<uint8_t> Unhex(const std::string& s) {
  std::vector<uint8_t> b;
  if (s == "-") return b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return b;
}

}  // namespace

std::vector<uint8_t> MakeRecord(int32_t port, const CString& path, const CString& remote) {
  FwConnectionRecord r;
  r.port = port;
  r.path = path;
  r.remote = remote;
  std::vector<uint8_t> out;
  r.Encode(out);
  return out;
}

// Puts a 4-byte length before each answer, the layout Handle takes apart: answers of 3 and 0 bytes
// make 4 + 3 + 4 = 11 bytes.
std::vector<uint8_t> MakeScript(const std::vector<std::vector<uint8_t>>& answers) {
  std::vector<uint8_t> out;
  for (const auto& a : answers) {
    // Kept as an offset because resize may move the buffer.
    const size_t at = out.size();
    out.resize(at + 4);
    wire::StoreU32(out.data() + at, static_cast<uint32_t>(a.size()));
    out.insert(out.end(), a.begin(), a.end());
  }
  return out;
}

struct FwFltSim::Conn {
  flt::ServerConnection conn;
  std::thread thread;
};

FwFltSim::FwFltSim() = default;

FwFltSim::~FwFltSim() { Stop(); }

bool FwFltSim::Start() {
  if (!m_server.Create(fwdrv::kDeviceName)) return false;
  if (!m_event.Create(fwdrv::kConnectEventName, false, false)) {
    m_server.Close();
    return false;
  }
  m_stop = false;
  m_acceptThread = std::thread([this] { AcceptThread(); });
  return true;
}

// The accept thread is joined first, so no connection can be added once the list is taken. A
// second call finds nothing left to join, which lets the destructor call it after an explicit
// Stop.
void FwFltSim::Stop() {
  m_stop = true;
  m_server.Interrupt();
  if (m_acceptThread.joinable()) m_acceptThread.join();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Taken out under the lock but joined without it: a Serve thread may need m_lock in Handle to
    // finish, and joining while holding it would deadlock.
    conns.swap(m_conns);
  }
  for (auto& c : conns) {
    c->conn.Shutdown();
    if (c->thread.joinable()) c->thread.join();
  }
  m_server.Close();
  m_event.Close();
}

void FwFltSim::Queue(const std::vector<uint8_t>& answer) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_queue.push_back(answer);
  }
  m_event.Set();
}

std::vector<ControlCall> FwFltSim::Controls() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_controls;
}

void FwFltSim::AcceptThread() {
  while (!m_stop) {
    auto c = std::make_shared<Conn>();
    if (!m_server.Accept(c->conn, 200)) continue;
    std::lock_guard<std::mutex> g(m_lock);
    if (m_stop) break;
    // The thread's own copy of the pointer keeps the connection alive while it is served. Its
    // entry stays in the list until Stop joins it.
    c->thread = std::thread([this, c] { Serve(c); });
    m_conns.push_back(c);
  }
}

void FwFltSim::Serve(const std::shared_ptr<Conn>& c) {
  std::vector<uint8_t> req;
  while (!m_stop) {
    if (!c->conn.Recv(req, 200)) {
      // A timeout only gives the loop a chance to see m_stop; any other failure ends this
      // connection.
      if (win::GetLastError() == win::ERROR_TIMEOUT) continue;
      break;
    }
    if (req.size() < 8) continue;
    const uint32_t code = wire::LoadU32(req.data());
    const uint32_t inSize = wire::LoadU32(req.data() + 4);
    // Limits the stated size to what came: a 12-byte request that claims 100 input bytes yields 4.
    // The check above keeps the subtraction from wrapping.
    const size_t have = std::min<size_t>(inSize, req.size() - 8);
    std::vector<uint8_t> out;
    const uint32_t err = Handle(code, req.data() + 8, have, out);
    std::vector<uint8_t> ans(8 + out.size());
    wire::StoreU32(ans.data(), err);
    wire::StoreU32(ans.data() + 4, static_cast<uint32_t>(out.size()));
    std::copy(out.begin(), out.end(), ans.begin() + 8);
    if (!c->conn.Send(ans.data(), ans.size())) break;
  }
}

uint32_t FwFltSim::Handle(uint32_t code, const uint8_t* in, size_t inSize, std::vector<uint8_t>& out) {
  // Handled before the failure settings and the log, so a test's own injections are neither made
  // to fail nor recorded.
  if (code == kInjectControl) {
    for (size_t at = 0; at + 4 <= inSize;) {
      const uint32_t len = wire::LoadU32(in + at);
      at += 4;
      // A length beyond the remaining input ends the script; answers already queued stay. As at
      // never exceeds inSize here, the subtraction cannot wrap.
      if (len > inSize - at) break;
      Queue(std::vector<uint8_t>(in + at, in + at + len));
      at += len;
    }
    return 0;
  }
  char key[64];
  // A setting can make one control fail: for code 0x10, "tdifw.fail.0x10" set to "5" returns error
  // 5 and skips the control's effect. Base 0 also accepts values written with 0x.
  std::snprintf(key, sizeof key, "tdifw.fail.0x%x", code);
  uint32_t err = static_cast<uint32_t>(std::strtoul(machine::Setting(key, "0").c_str(), nullptr, 0));
  if (err == 0) {
    switch (code) {
      case fwdrv::IOCTL_READ_RECORD: {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_queue.empty()) {
          // An empty queue is no error: the reader gets a record of zeros.
          out.assign(FwConnectionRecord::kSize, 0);
        } else {
          out = m_queue.front();
          m_queue.erase(m_queue.begin());
          // An event does not count its signals, so it is set again while answers remain;
          // otherwise a reader that takes one answer per wake could leave the rest waiting.
          if (!m_queue.empty()) m_event.Set();
        }
        break;
      }
      case fwdrv::IOCTL_START_MONITOR:
        m_monitoring = true;
        break;
      case fwdrv::IOCTL_STOP_MONITOR:
        m_monitoring = false;
        break;
      case fwdrv::IOCTL_BLOCK_NETWORK:
        if (inSize != fwdrv::kBlockInputSize) err = win::ERROR_INVALID_PARAMETER;
        else m_blocked = true;
        break;
      case fwdrv::IOCTL_RESTORE_NETWORK:
        m_blocked = false;
        break;
      default:
        err = win::ERROR_INVALID_FUNCTION;
    }
  }
  ControlCall call{code, std::vector<uint8_t>(in, in + inSize), err};
  // Held over both the list and the file, so that calls from several connections land whole and in
  // the same order in each. Failed calls are recorded too, with their error.
  std::lock_guard<std::mutex> g(m_lock);
  m_controls.push_back(call);
  std::ofstream(LogPath(), std::ios::app) << "0x" << std::hex << code << ' ' << Hex(call.input) << ' ' << std::dec
                                          << err << '\n';
  return err;
}

// Goes through the device like any client, so the simulator must already be listening.
bool InjectAnswers(const std::vector<std::vector<uint8_t>>& answers) {
  flt::Device dev;
  if (!dev.Open(fwdrv::kDeviceName)) return false;
  const std::vector<uint8_t> script = MakeScript(answers);
  DWORD got = 0;
  return dev.IoControl(kInjectControl, script.data(), script.size(), nullptr, 0, &got);
}

// Reads lines such as "0x10 0aff 87" as code 16, bytes 10 and 255, error 87, and skips lines
// without three fields. The log is only appended to here, so calls from earlier runs in the same
// folder come back as well.
std::vector<ControlCall> ReadControlLog() {
  std::vector<ControlCall> out;
  std::ifstream in(LogPath());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream is(line);
    std::string code, hex;
    uint32_t err = 0;
    if (!(is >> code >> hex >> err)) continue;
    out.push_back({static_cast<uint32_t>(std::stoul(code, nullptr, 16)), Unhex(hex), err});
  }
  return out;
}

}  // namespace fwsim
