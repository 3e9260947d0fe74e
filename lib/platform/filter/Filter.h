#pragma once
// The file-system minifilter's two doors, as the service sees them and as a driver
// simulator serves them:
//
// - The filter communication port (FilterConnectCommunicationPort, FilterGetMessage,
//   FilterReplyMessage): an AF_UNIX SOCK_SEQPACKET socket in the owner-only folder
//   "<machine root>/filter". The driver sends one packet per message, laid out at
//   the message's byte offsets; the file handle it opened for the service travels
//   beside it as an SCM_RIGHTS descriptor and is stored into the message's handle
//   field on receipt. A reply is one packet on the same connection. Several worker
//   threads may wait on one port: each message goes to exactly one of them, as the
//   I/O completion port hands each completed receive to one worker.
// - The control device ("\\.\<name>", CreateFile + DeviceIoControl): a second socket
//   there. Opening it connects; each control is one request packet
//   {uint32 code, uint32 input size, input} answered by {uint32 error, uint32 output
//   size, output}. A control whose answer does not come within the wait (or whose
//   exchange fails) closes the connection, so that a late answer is never taken for
//   the next control's; the next control connects again.
// - The volume table of QueryDosDeviceW and GetLogicalDriveStringsW: the drive
//   letters of the mount table, each named "\Device\HarddiskVolumeN" (N = 1 for the
//   first letter in order) unless the platform setting "volume.<letter>" names it.
//   The service and the simulator read the same table.
//
// Error codes callers see: ERROR_FILE_NOT_FOUND (2) for a missing port or device,
// WAIT_TIMEOUT (258) when no message came within the wait, ERROR_INVALID_HANDLE (6)
// when the port is gone (as HRESULT 0x80070006), ERROR_INVALID_DATA (13) for a packet
// that is not a message (it is dropped, with any descriptor it carried).
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace flt {

class ServerConnection;
bool ConnectFile(const std::string& file, ServerConnection& out);

using HRESULT = int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT HResultFromWin32(DWORD e) {
  return e == 0 ? 0 : static_cast<HRESULT>((e & 0xFFFF) | 0x80070000u);
}
using win::WAIT_TIMEOUT;

// Host folder of the port and device sockets; "" without a machine root.
std::string FilterFolder();
// Socket file names: "port-<name>" for a port "\<name>", "dev-<name>" for a device
// "\\.\<name>"; lower case; "" when the name is not of that form.
std::string PortFileName(WStr portName);
std::string DeviceFileName(WStr deviceName);

// ---- the service's side -------------------------------------------------------------

// The service's end of a filter communication port.
class Port {
 public:
  Port() = default;
  ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // FilterConnectCommunicationPort: S_OK, or the HRESULT of the failure
  // (0x80070002 when no driver listens).
  HRESULT Connect(WStr portName);
  bool IsOpen() const { return m_fd >= 0; }
  // Waits up to timeoutMs for one message and copies it into buf (cap bytes); the
  // handle field at handleOffset receives the passed descriptor (-1 when none came),
  // which the caller then owns. 0 on success; WAIT_TIMEOUT; ERROR_INVALID_HANDLE
  // once the port is gone or closed; ERROR_INVALID_DATA for a packet shorter than
  // minSize or longer than cap (dropped).
  DWORD GetMessage(uint8_t* buf, size_t cap, size_t minSize, size_t handleOffset, size_t* got, uint32_t timeoutMs);
  // FilterReplyMessage: one packet; S_OK or the HRESULT of the failure.
  HRESULT Reply(const void* data, size_t size);
  // Wakes every waiting GetMessage (they return ERROR_INVALID_HANDLE); the
  // descriptor stays until Close.
  void Shutdown();
  // No other thread may be using the port.
  void Close();

 private:
  int m_fd = -1;
  std::atomic<bool> m_shut{false};
  std::atomic<int> m_receiveWaitMs{0};  // the socket's receive time-out (0: none set)
};

// The control device, opened for one or more controls (CreateFile on "\\.\<name>").
class Device {
 public:
  static constexpr uint32_t kAnswerWaitMs = 10000;

  Device() = default;
  ~Device() { Close(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // False with ERROR_FILE_NOT_FOUND when no driver serves the device.
  bool Open(WStr deviceName);
  // Opened and not closed; its connection may be made again at the next control.
  bool IsOpen() const { return !m_file.empty(); }
  // DeviceIoControl: false with the driver's error, ERROR_GEN_FAILURE when the
  // device went away or did not answer in time, ERROR_FILE_NOT_FOUND when it
  // cannot be reached again; *returned gets the output size.
  bool IoControl(DWORD code, const void* in, size_t inSize, void* out, size_t outSize, DWORD* returned);
  void Close();
  // Tests: how long a control waits for its answer.
  void SetAnswerWaitForTests(uint32_t ms) { m_answerWaitMs = ms; }

 private:
  void Disconnect();

  int m_fd = -1;
  std::string m_file;  // the socket file, kept for reconnecting
  uint32_t m_answerWaitMs = kAnswerWaitMs;
};

// GetLogicalDriveStringsW: "C:\" "\0" ... "\0" as one text.
std::u16string GetLogicalDriveStrings();
// QueryDosDeviceW of "X:"; false with ERROR_FILE_NOT_FOUND for a letter that is not a drive.
bool QueryDosDevice(WStr drive, std::u16string& out);
// The drive ("C:") that QueryDosDevice names volume, the first in letter order; "" when
// none. Each message of a watch asks this: the table is kept until the platform
// settings change, a letter it gives stands while the drive folders up to it are the
// ones the table was read with (volume numbers follow the drive folders that exist),
// and it is read again for a volume it does not know or once those folders changed.
std::u16string DriveOfVolume(WStr volume);

// ---- the driver's side (simulators) -------------------------------------------------

// One accepted connection of a port or device server.
class ServerConnection {
 public:
  ServerConnection() = default;
  ~ServerConnection() { Close(); }
  ServerConnection(ServerConnection&& o) noexcept
      : m_fd(o.m_fd), m_pid(o.m_pid), m_receiveWaitMs(o.m_receiveWaitMs.load()) {
    o.m_fd = -1;
  }
  ServerConnection& operator=(ServerConnection&& o) noexcept;
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  bool IsOpen() const { return m_fd >= 0; }
  // The process at the other end.
  pid_t PeerPid() const { return m_pid; }
  // One packet, with a descriptor passed beside it when fd >= 0.
  bool Send(const void* data, size_t size, int fd = -1);
  // Waits up to timeoutMs for a packet; false on time-out (ERROR_TIMEOUT) or when
  // the connection ended (ERROR_BROKEN_PIPE). Descriptors that come along are closed.
  bool Recv(std::vector<uint8_t>& out, uint32_t timeoutMs);
  // Waits up to timeoutMs for the connection to end (the other end gone, or this end
  // shut down): true then. Packets that come neither wake nor end the wait.
  bool WaitHangUp(uint32_t timeoutMs);
  void Shutdown();
  void Close();

 private:
  friend class Server;
  friend bool ConnectFile(const std::string& file, ServerConnection& out);
  int m_fd = -1;
  pid_t m_pid = 0;
  std::atomic<int> m_receiveWaitMs{0};  // the socket's receive time-out (0: none set)
};

// Listens on a port ("\<name>") or device ("\\.\<name>") name, or on any socket file
// of the filter folder given as "@<file>".
class Server {
 public:
  Server() = default;
  ~Server() { Close(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool Create(WStr name);
  bool Accept(ServerConnection& out, uint32_t timeoutMs);
  // Wakes a blocked Accept and fails every later one.
  void Interrupt();
  void Close();

 private:
  int m_fd = -1;
  int m_wakeFd = -1;
  std::string m_file;
};

// Connects to a server socket of the filter folder by file name (control channels).
bool ConnectFile(const std::string& file, ServerConnection& out);

}  // namespace flt
