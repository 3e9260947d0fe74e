/*
 * Plays the driver's side of the filter port and of the control device. For a scan, a message with
 * a fresh id goes out on the current port connection, and WaitReply hands back the reply that
 * carries this id. On the device side, a thread per connection records the control codes and
 * answers them from the queued processes. Accept loops, connection threads and callers share their
 * state under m_lock and signal changes through m_cv. Start has to succeed before anything can
 * connect, and Stop ends and joins the threads.
 */
#include "FltSim.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "common/WireBytes.h"
#include "platform/filter/Filter.h"
#include "platform/fs/FileSystem.h"

namespace vtfltsim {

FltSim::~FltSim() { Stop(); }

// One device connection with its thread. The thread sets done as its last act, which tells
// DeviceLoop that joining it will not block for long.
struct FltSim::DeviceConn {
  flt::ServerConnection conn;
  std::thread thread;
  std::atomic<bool> done{false};
};

bool FltSim::Start() {
  // The event first: whoever finds the device finds the event too.
  if (!m_processEvent.Create(kCreateProcessEventName, false, false)) return false;
  // Each failure gives back the names taken so far, and the threads start only when all three are
  // held, so a failed Start leaves nothing running.
  if (!m_portServer.Create(kFilterPortName)) {
    m_processEvent.Close();
    return false;
  }
  if (!m_deviceServer.Create(kFilterDeviceName)) {
    m_portServer.Close();
    m_processEvent.Close();
    return false;
  }
  m_portThread = std::thread([this] { PortAcceptLoop(); });
  m_deviceThread = std::thread([this] { DeviceLoop(); });
  return true;
}

// Sets m_stopping first, then wakes the waiters and the blocked accepts. The accept threads are
// joined before the rest because they are the ones that create m_readThread and add to
// m_deviceConns. m_stopping is not set back, so an object serves for one Start.
void FltSim::Stop() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_stopping && !m_portThread.joinable()) return;
    m_stopping = true;
    if (m_conn) m_conn->Shutdown();
  }
  m_cv.notify_all();
  m_portServer.Interrupt();
  m_deviceServer.Interrupt();
  if (m_portThread.joinable()) m_portThread.join();
  if (m_deviceThread.joinable()) m_deviceThread.join();
  if (m_readThread.joinable()) m_readThread.join();
  // The list is taken out under the lock but joined without it, because ServeDevice needs m_lock
  // to notice the stop; joining while holding it could deadlock.
  std::vector<std::shared_ptr<DeviceConn>> conns;
  {
    std::lock_guard<std::mutex> g(m_lock);
    conns.swap(m_deviceConns);
  }
  for (auto& c : conns) c->conn.Shutdown();
  for (auto& c : conns)
    if (c->thread.joinable()) c->thread.join();
  m_portServer.Close();
  m_deviceServer.Close();
  m_processEvent.Close();
  std::lock_guard<std::mutex> g(m_lock);
  m_conn.reset();
}

void FltSim::PortAcceptLoop() {
  for (;;) {
    flt::ServerConnection c;
    if (!m_portServer.Accept(c, win::INFINITE)) return;
    std::thread old;
    int generation;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_stopping) return;
      // One service connection at a time: a newer one replaces the one before.
      if (m_conn) m_conn->Shutdown();
      m_conn = std::make_shared<flt::ServerConnection>(std::move(c));
      // The number tells the watcher of the replaced connection that it is out of date, so it ends
      // even if it sees no hang-up.
      generation = ++m_generation;
      old = std::move(m_readThread);
    }
    // Joined without m_lock, since the old watcher takes that lock on its way out.
    if (old.joinable()) old.join();
    std::lock_guard<std::mutex> g(m_lock);
    m_readThread = std::thread([this, generation] { PortHangUpLoop(generation); });
    m_cv.notify_all();
  }
}

// Replies are read by the threads that wait for them (WaitReply), as a driver's
// completion wakes the waiting thread itself; this thread only sees the service go.
void FltSim::PortHangUpLoop(int generation) {
  std::shared_ptr<flt::ServerConnection> conn;
  {
    std::lock_guard<std::mutex> g(m_lock);
    conn = m_conn;
  }
  // The wait is cut into 200 ms pieces so that a stop or a newer connection is noticed in between.
  while (!conn->WaitHangUp(200)) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_stopping || m_generation != generation) return;
  }
  std::lock_guard<std::mutex> g(m_lock);
  // A newer connection may already stand in m_conn, and it must not be cleared for the end of the
  // old one.
  if (m_conn == conn) m_conn.reset();
  m_cv.notify_all();
}

bool FltSim::IsConnected() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_conn != nullptr;
}

bool FltSim::WaitConnected(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  // A stop also ends the wait, hence the second check: the result is true only with a connection
  // present.
  return m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_conn != nullptr || m_stopping; }) &&
         m_conn != nullptr;
}

// Splits a path with a drive letter: "C:\dir\a.txt" gives the device name found for "C:" as volume
// and "\dir\a.txt" as path. When the drive is not found, the whole path is sent and the volume is
// not filled in.
FilterScanMessage FltSim::MessageFor(const CString& winPath, uint32_t type, uint32_t processId) {
  FilterScanMessage m;
  m.type = type;
  m.processId = processId;
  m.replyLength = FilterScanReply::kSize;
  std::u16string volume;
  if (winPath.size() >= 2 && winPath[1] == u':' && flt::QueryDosDevice(winPath.substr(0, 2), volume)) {
    m.volume = volume;
    m.path = winPath.substr(2);
  } else {
    m.path = winPath;
  }
  return m;
}

// Ids start at 1, so 0 can mean that nothing was sent. m_sendLock keeps senders apart while m_lock
// stays free during the send, so replies and state changes are not held up by it.
uint64_t FltSim::Send(FilterScanMessage message, int fd) {
  std::shared_ptr<flt::ServerConnection> conn;
  {
    std::lock_guard<std::mutex> g(m_lock);
    conn = m_conn;
    message.messageId = m_nextId++;
  }
  if (!conn) return 0;
  message.handle = -1;  // the receiving end stores the passed descriptor there
  const std::vector<uint8_t> bytes = message.Encode();
  std::lock_guard<std::mutex> g(m_sendLock);
  return conn->Send(bytes.data(), bytes.size(), fd) ? message.messageId : 0;
}

bool FltSim::SendRaw(const std::vector<uint8_t>& bytes) {
  std::shared_ptr<flt::ServerConnection> conn;
  {
    std::lock_guard<std::mutex> g(m_lock);
    conn = m_conn;
  }
  std::lock_guard<std::mutex> g(m_sendLock);
  return conn && conn->Send(bytes.data(), bytes.size(), -1);
}

// One waiter at a time reads the port for all. With threads waiting for 5 and 6, the reader for 5
// may receive reply 6; it stores it under its id and wakes everyone, the other thread takes it,
// and reading goes on. Stored replies are looked up before the stop and the deadline are checked,
// so one that is already there is returned even with a timeout of 0.
bool FltSim::WaitReply(uint64_t messageId, uint32_t timeoutMs, FilterScanReply& out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> g(m_lock);
  for (;;) {
    if (const auto it = m_replies.find(messageId); it != m_replies.end()) {
      out = it->second;
      m_replies.erase(it);
      return true;
    }
    if (m_stopping) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (m_replyReader || !m_conn) {
      m_cv.wait_until(g, deadline);
      continue;
    }
    // Nobody reads the port: this waiter does, for itself and for the others.
    m_replyReader = true;
    const std::shared_ptr<flt::ServerConnection> conn = m_conn;
    g.unlock();
    std::vector<uint8_t> packet;
    // Reads for at most 200 ms at a time and without m_lock: with 1000 ms left it waits 200, with
    // 50 left it waits 50. Between reads the loop sees a stop.
    const bool got = conn->Recv(packet, static_cast<uint32_t>(std::min<int64_t>(left.count(), 200)));
    // A timeout only means no reply yet; other errors count as the connection being lost.
    const bool gone = !got && win::GetLastError() != win::ERROR_TIMEOUT;
    FilterScanReply r;
    const bool reply = got && FilterScanReply::Decode(packet.data(), packet.size(), r);
    g.lock();
    m_replyReader = false;
    // A reply that comes after its waiter gave up stays in the map until someone asks for that id.
    if (reply) m_replies[r.messageId] = r;
    if (gone && m_conn == conn) m_conn.reset();
    m_cv.notify_all();
  }
}

bool FltSim::Scan(const CString& winPath, uint32_t type, uint32_t processId, uint32_t timeoutMs,
                  ScanOutcome& out) {
  out = ScanOutcome{};
  int fd = -1;
  const std::string host = wfs::ToHost(winPath);
  if (!host.empty()) fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  // The clock starts after the file is opened, so micros leaves out the open but includes building
  // and sending the message.
  const auto start = std::chrono::steady_clock::now();
  const uint64_t id = Send(MessageFor(winPath, type, processId), fd);
  if (fd >= 0) ::close(fd);  // the service holds its own copy now
  if (!id) return false;
  FilterScanReply r;
  if (!WaitReply(id, timeoutMs, r)) return false;
  out.replied = true;
  out.verdict = r.verdict;
  out.micros = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  return true;
}

// Only shuts the connection down. m_conn is cleared later by the thread that notices the end, so
// IsConnected may still be true right after this call.
void FltSim::DropPort() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_conn) m_conn->Shutdown();
}

void FltSim::DeviceLoop() {
  for (;;) {
    auto c = std::make_shared<DeviceConn>();
    if (!m_deviceServer.Accept(c->conn, win::INFINITE)) return;
    std::lock_guard<std::mutex> g(m_lock);
    if (m_stopping) return;
    // Connections that ended are let go as new ones come.
    std::vector<std::shared_ptr<DeviceConn>> live;
    // A finished thread must be joined before its entry is dropped, as destroying a joinable
    // std::thread ends the program. Holding m_lock here is possible because ServeDevice no longer
    // takes it once done is set.
    for (auto& old : m_deviceConns) {
      if (!old->done) {
        live.push_back(old);
      } else if (old->thread.joinable()) {
        old->thread.join();
      }
    }
    m_deviceConns.swap(live);
    c->thread = std::thread([this, c] { ServeDevice(c); });
    m_deviceConns.push_back(c);
  }
}

// A request is a code and an input size, 4 bytes each, followed by the input. The answer has the
// same form with an error code and the output size. A request shorter than 8 bytes ends the
// connection, and a code not handled here gets error 0 and no output.
void FltSim::ServeDevice(const std::shared_ptr<DeviceConn>& c) {
  std::vector<uint8_t> req;
  for (;;) {
    if (!c->conn.Recv(req, 200)) {
      if (win::GetLastError() != win::ERROR_TIMEOUT) break;
      std::lock_guard<std::mutex> g(m_lock);
      if (m_stopping) break;
      continue;
    }
    if (req.size() < 8) break;
    const uint32_t code = wire::LoadU32(req.data());
    const uint32_t inSize = wire::LoadU32(req.data() + 4);
    uint32_t err = 0;
    std::vector<uint8_t> out;
    {
      std::lock_guard<std::mutex> g(m_lock);
      // Recorded before the input is checked, so a refused settings block shows up in Controls()
      // but does not change the last block or the count.
      m_controls.push_back(code);
      if (code == IOCTL_SET_SETTINGS) {
        if (inSize == DriverSettingsBlock::kSize && req.size() == 8 + inSize) {
          m_lastBlock.assign(req.begin() + 8, req.end());
          ++m_blockCount;
        } else {
          err = win::ERROR_INVALID_PARAMETER;
        }
      } else if (code == IOCTL_GET_CREATE_PROCESS) {
        if (m_processes.empty()) {
          out.assign(ProcessCreateRecord::kSize, 0);  // no process started
        } else {
          out = std::move(m_processes.front());
          m_processes.pop_front();
          // Signals again while records remain, so a service that fetches one record per signal
          // gets them all: with three queued, the event is set after the first and second fetch
          // and not after the third.
          if (!m_processes.empty()) m_processEvent.Set();
        }
      }
      m_cv.notify_all();
    }
    std::vector<uint8_t> ans(8 + out.size(), 0);
    wire::StoreU32(ans.data(), err);
    wire::StoreU32(ans.data() + 4, static_cast<uint32_t>(out.size()));
    std::copy(out.begin(), out.end(), ans.begin() + 8);
    if (!c->conn.Send(ans.data(), ans.size())) break;
  }
  c->done = true;
}

void FltSim::QueueProcess(uint32_t processId, const CString& imagePath, const CString& commandLine) {
  ProcessCreateRecord r;
  r.processId = processId;
  r.imagePath = imagePath;
  r.commandLine = commandLine;
  QueueProcessAnswer(r.Encode());
}

void FltSim::QueueProcessAnswer(std::vector<uint8_t> answer) {
  std::lock_guard<std::mutex> g(m_lock);
  // Queued before the event is set, so that whoever wakes finds the record.
  m_processes.push_back(std::move(answer));
  m_processEvent.Set();
}

size_t FltSim::PendingProcesses() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_processes.size();
}

std::vector<uint32_t> FltSim::Controls() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_controls;
}

void FltSim::ClearControls() {
  std::lock_guard<std::mutex> g(m_lock);
  m_controls.clear();
}

// Looks at all codes kept since the last ClearControls, so one that came earlier satisfies the
// wait at once. Clear first when waiting for a new one.
bool FltSim::WaitControl(uint32_t code, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    for (uint32_t c : m_controls)
      if (c == code) return true;
    return false;
  });
}

int FltSim::BlockCount() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_blockCount;
}

// False, with out emptied, until a settings block of the right size has arrived.
bool FltSim::LastBlockBytes(std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> g(m_lock);
  out = m_lastBlock;
  return !out.empty();
}

bool FltSim::LastBlock(DriverSettingsBlock& out) {
  std::vector<uint8_t> b;
  return LastBlockBytes(b) && DriverSettingsBlock::Decode(b.data(), b.size(), out);
}

// Opens a connection of its own for the request. True means only that an answer came in time; what
// it says is for the caller to check.
bool ControlRequest(const std::string& request, std::vector<uint8_t>& answer, uint32_t timeoutMs) {
  flt::ServerConnection c;
  if (!flt::ConnectFile(kControlFile, c)) return false;
  if (!c.Send(request.data(), request.size())) return false;
  return c.Recv(answer, timeoutMs);
}

bool RequestProcess(uint32_t processId, const CString& imagePath, const CString& commandLine) {
  std::vector<uint8_t> answer;
  // Tabs part the fields, as in "process 42\tC:\a.exe\ta.exe -x", so the paths may hold spaces.
  const std::string req = "process " + std::to_string(processId) + "\t" + text::ToUtf8(imagePath) + "\t" +
                          text::ToUtf8(commandLine);
  return ControlRequest(req, answer) && std::string(answer.begin(), answer.end()) == "ok";
}

}  // namespace vtfltsim
