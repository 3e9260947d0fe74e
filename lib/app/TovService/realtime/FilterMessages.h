#pragma once
// What the service and the minifilter "TovVtFlt" exchange: the port's scan message
// and reply, the device's control codes and the settings block. One codec per
// message, field by field, with the sizes here; the driver simulator uses the same.
#include <cstdint>
#include <vector>

#include "platform/text/Text.h"

constexpr const char16_t* kFilterPortName = u"\\TOV_VTFILTER";
constexpr const char16_t* kFilterDeviceName = u"\\\\.\\TovVTFlt";

// Device controls (device type 0x22, buffered).
constexpr uint32_t IOCTL_START_WATCH = 0x222010;
constexpr uint32_t IOCTL_STOP_WATCH = 0x222014;
constexpr uint32_t IOCTL_CLEAR_HASH = 0x222018;
constexpr uint32_t IOCTL_APP_START = 0x222020;
constexpr uint32_t IOCTL_APP_STOP = 0x222024;
constexpr uint32_t IOCTL_GET_CREATE_PROCESS = 0x222028;
constexpr uint32_t IOCTL_START_REALTIME = 0x22202C;
constexpr uint32_t IOCTL_START_RANSOM = 0x222030;
constexpr uint32_t IOCTL_STOP_RANSOM = 0x222034;
constexpr uint32_t IOCTL_RELOAD_RANSOM_EXCLUDE = 0x222038;
constexpr uint32_t IOCTL_SET_SETTINGS = 0x22A00C;
constexpr const char16_t* kCreateProcessEventName = u"Global\\CerateProcessEvent";

// Message types of the port.
constexpr uint32_t FLT_SCAN_OPEN = 1;
constexpr uint32_t FLT_SCAN_WRITE = 2;
constexpr uint32_t FLT_RANSOMWARE = 3;
constexpr uint32_t FLT_SHADOW_COPY = 4;

struct FilterScanMessage {
  static constexpr size_t kSize = 3132;  // the receive length
  static constexpr size_t kMessageId = 8, kPath = 20, kVolume = 540, kProcessId = 1060, kType = 1076,
                          kHandle = 1080, kFiles = 1084;
  static constexpr size_t kPathUnits = 260, kVolumeUnits = 260, kFilesUnits = 1024;
  static constexpr size_t kMinSize = kFiles;  // everything but the ransomware file list

  uint32_t replyLength = 0;
  uint64_t messageId = 0;
  CString path;    // on the volume; type 4: the shadow-copy notice
  CString volume;  // device name of the volume; type 3: the suspected process's image
  uint32_t processId = 0;
  uint32_t type = 0;
  int32_t handle = -1;  // descriptor passed with the message; -1 when none
  CString files;       // type 3: affected files separated by ";"

  std::vector<uint8_t> Encode() const;
  // False when fewer than kMinSize bytes came.
  static bool Decode(const uint8_t* data, size_t size, FilterScanMessage& out);
};

// The answer to IOCTL_GET_CREATE_PROCESS: one process that started, or process id 0
// when none waits.
struct ProcessCreateRecord {
  static constexpr size_t kSize = 1044;
  static constexpr size_t kImage = 4, kCommandLine = 524, kUnits = 260;

  uint32_t processId = 0;
  CString imagePath;
  CString commandLine;

  std::vector<uint8_t> Encode() const;
  // False for an answer shorter than kSize; a field without its zero gives all its units.
  static bool Decode(const uint8_t* data, size_t size, ProcessCreateRecord& out);
};

struct FilterScanReply {
  static constexpr size_t kSize = 20;
  int32_t status = 0;
  uint64_t messageId = 0;
  int32_t verdict = 0;  // 0 pass, 1 deny (malware), -1 deny (in use or scan error)

  std::vector<uint8_t> Encode() const;
  static bool Decode(const uint8_t* data, size_t size, FilterScanReply& out);
};

struct DriverSettingsBlock {
  static constexpr size_t kSize = 53416;
  static constexpr size_t kPids = 128, kScanExt = 160, kExcludeExt = 1184, kTimeOut = 2208, kSizeLimit = 2212,
                          kRansom = 2216;
  static constexpr size_t kMaxPids = 8, kMaxExt = 64, kExtUnits = 8, kMaxRansom = 50, kRansomUnits = 512;
  static constexpr uint32_t kFileSizeLimit = 0x1000000;

  uint32_t pids[kMaxPids] = {};
  std::vector<CString> scanExtensions;     // only those of at most 7 units, the first 64
  std::vector<CString> excludeExtensions;  // likewise
  uint32_t timeOut = 0;
  uint32_t sizeLimit = kFileSizeLimit;
  std::vector<CString> ransomExclusions;  // the first 50, each of at most 511 units

  // Builds the block from the settings' lists with the limits above applied.
  std::vector<uint8_t> Encode() const;
  static bool Decode(const uint8_t* data, size_t size, DriverSettingsBlock& out);
};
