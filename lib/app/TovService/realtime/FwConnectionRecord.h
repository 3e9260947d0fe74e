#pragma once
// What the network filter driver returns for one read request (0x222004): 728 bytes,
// little-endian, written and read field by field.
//   0    4    reserved
//   4    520  program image path, UTF-16LE, 260 units, zero-terminated
//   524  4    local port, signed; 0 when there is no connection to report
//   528  200  remote address text, UTF-16LE, 100 units, zero-terminated
// The driver is outside input: a field without its zero is cut at the field's end,
// and a short answer is no record.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/text/Text.h"

struct FwConnectionRecord {
  static constexpr size_t kSize = 728;
  static constexpr size_t kPathUnits = 260;
  static constexpr size_t kRemoteUnits = 100;

  CString path;
  int32_t port = 0;
  CString remote;

  // Texts longer than their field are cut to leave the terminating zero.
  void Encode(std::vector<uint8_t>& out) const;
  // False (record unchanged) when fewer than kSize bytes are there.
  bool Decode(const uint8_t* data, size_t size);
};

// The network filter driver's device, its controls and its event.
namespace fwdrv {
constexpr const char16_t* kDeviceName = u"\\\\.\\TDI_FW";
constexpr const char16_t* kServiceName = u"TovFwFlt";
constexpr const char16_t* kConnectEventName = u"Global\\TDIConnectEvent";
constexpr uint32_t IOCTL_READ_RECORD = 0x222004;
constexpr uint32_t IOCTL_START_MONITOR = 0x222008;
constexpr uint32_t IOCTL_STOP_MONITOR = 0x22200C;
constexpr uint32_t IOCTL_BLOCK_NETWORK = 0x222018;
constexpr uint32_t IOCTL_RESTORE_NETWORK = 0x22201C;
// The block input: two zero-terminated narrow texts of 100 bytes each.
constexpr size_t kBlockFieldSize = 100;
constexpr size_t kBlockInputSize = 200;
}  // namespace fwdrv
