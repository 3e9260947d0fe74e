#pragma once
// The on-demand scan pipe's own messages ("tov_proc_ondemand_scan"), both ways.
// The detection and treatment messages it shares with the real-time pipe are in
// MalInfoMessage.h. Every size is checked exactly against the header.
#include <cstdint>
#include <vector>

#include "platform/text/Text.h"

constexpr const char16_t* kOndemandScanPipeName = u"\\\\.\\pipe\\tov_proc_ondemand_scan";

constexpr int32_t DEF_PMID_SCAN_START = 1;
constexpr int32_t DEF_PMID_SCAN_START_RESULT = 2;
constexpr int32_t DEF_PMID_SCAN_INFO = 3;
constexpr int32_t DEF_PMID_SCAN_STATUS_CHANG = 5;
constexpr int32_t DEF_PMID_RESTOR_FILE = 20;
constexpr int32_t DEF_PMID_RESTOR_FILE_RESULT = 21;
constexpr int32_t DEF_PMID_UNINSTALL_ADWARE = 32;
constexpr int32_t DEF_PMID_SCAN_RESET = 37;

// Start results.
constexpr int32_t SCAN_START_OK = 0;
constexpr int32_t SCAN_START_BUSY = 1;
constexpr int32_t SCAN_START_REFUSED = 16;

// ScanInfoMessage statuses.
constexpr int32_t SCAN_INFO_PROGRESS = 0;
constexpr int32_t SCAN_INFO_PAUSED = 1;
constexpr int32_t SCAN_INFO_CANCELLED = 2;
constexpr int32_t SCAN_INFO_FINISHED = 3;
constexpr int32_t SCAN_INFO_SETTINGS_ERROR = 4;
constexpr int32_t SCAN_INFO_ESTIMATE = 5;

namespace ondemand_msg {

constexpr size_t kPathUnits = 261;

// Id 1: the parameter file's path, up to its zero or the end of the message.
std::vector<uint8_t> EncodeScanStart(const CString& paramPath);
bool DecodeScanStart(const uint8_t* data, size_t size, CString& paramPath);

// Id 2 (12 bytes) and id 5 (12 bytes): one int32.
std::vector<uint8_t> EncodeInt(int32_t id, int32_t value);
bool DecodeInt(const uint8_t* data, size_t size, int32_t id, int32_t& value);

// Id 37 (8 bytes): the header alone.
std::vector<uint8_t> EncodeReset();

struct ScanInfo {
  static constexpr uint32_t kSize = 540;
  CString path;  // cut to its first 260 units
  int32_t count = 0;
  int32_t status = 0;
  std::vector<uint8_t> Encode() const;
  static bool Decode(const uint8_t* data, size_t size, ScanInfo& out);
};

struct RestoreFile {
  static constexpr uint32_t kSize = 532;
  CString path;  // the .aqi record
  uint8_t recordOnly = 0;
  uint8_t writeLog = 0;
  std::vector<uint8_t> Encode() const;
  static bool Decode(const uint8_t* data, size_t size, RestoreFile& out);
};

struct RestoreResult {
  static constexpr uint32_t kSize = 540;
  CString path;  // empty on the wire when longer than 260 units
  int32_t result = 0;
  uint8_t writeLog = 0;
  std::vector<uint8_t> Encode() const;
  static bool Decode(const uint8_t* data, size_t size, RestoreResult& out);
};

struct UninstallCommand {
  static constexpr uint32_t kSize = 532;
  CString command;  // empty on the wire when longer than 260 units
  std::vector<uint8_t> Encode() const;
  static bool Decode(const uint8_t* data, size_t size, UninstallCommand& out);
};

}  // namespace ondemand_msg
