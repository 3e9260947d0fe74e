#pragma once
// The messages that carry one detection to the agent and the agent's treatment
// result back: "scan malware info" (id 4, 1088 bytes) and "treat result" (id 17,
// 20 bytes). The real-time manager and the on-demand scan server both send them,
// so there is one codec for each.
#include <cstdint>
#include <vector>

#include "protection/DetectionRecord.h"

constexpr int32_t DEF_PMID_SCAN_MAL_INFO = 4;
constexpr int32_t DEF_PMID_SCAN_MAL_TREAT_RESULT = 17;
constexpr int32_t DEF_PMID_SCAN_MAL_TREAT = 18;

struct MalInfoMessage {
  static constexpr uint32_t kSize = 1088;
  static constexpr size_t kTextUnits = 261;  // name and path fields, zero included
  // Field offsets.
  static constexpr size_t kNo = 8, kAction = 12, kCategory = 16, kKind = 20, kName = 24, kPath = 546,
                          kNotifyOnly = 1068, kDate = 1070, kRealTime = 1082, kEngineFlag = 1083,
                          kEngineFlag2 = 1084, kAutoTreat = 1085;

  int32_t no = 0;
  int32_t action = 0;
  int32_t category = 0;
  int32_t kind = 0;
  CString malwareName;  // cut to its first 260 units on the wire
  CString path;         // likewise
  uint8_t notifyOnly = 0;
  _DATE_TIME detectTime = DateUtil::kUnsetDate;
  uint8_t realTime = 0;
  uint8_t engineFlag = 0;
  uint8_t engineFlag2 = 0;
  uint8_t autoTreat = 0;  // 1: the service treats the detection itself

  // Every field of the record that the message carries.
  void SetDetection(const DetectionRecord& rec);
  DetectionRecord GetDetection() const;

  std::vector<uint8_t> Encode() const;
  // False unless the bytes are one whole message of id 4 and size 1088.
  static bool Decode(const uint8_t* data, size_t size, MalInfoMessage& out);
};

struct TreatResultMessage {
  static constexpr uint32_t kSize = 20;
  int32_t result = 0;   // 0 treated, -1 no detection with that number
  uint8_t restart = 0;  // 1: the quarantine finishes at the next restart
  int32_t no = 0;

  std::vector<uint8_t> Encode() const;
  static bool Decode(const uint8_t* data, size_t size, TreatResultMessage& out);
};

// The agent's answer (id 18): detection number and treatment type.
struct ScanTreatMessage {
  static constexpr uint32_t kSize = 16;
  uint32_t no = 0;
  uint32_t treatType = 0;

  std::vector<uint8_t> Encode() const;
  // False when fewer than 16 bytes came or the id is not 18.
  static bool Decode(const uint8_t* data, size_t size, ScanTreatMessage& out);
};
