#pragma once
// A detection as it travels through the system, and the same detection once treated.
#include <cstdint>

#include "common/DateUtil.h"
#include "platform/archive/Archive.h"
#include "platform/fs/FileSystem.h"
#include "platform/text/Text.h"

struct QuarantineInfoRecord;
struct TreatmentRecord;

// Treatment action codes.
enum TreatmentAction : int32_t {
  TREAT_CANCEL = 0,
  TREAT_LOG_ONLY = 1,
  TREAT_QUARANTINE = 2,
  TREAT_RESTORE = 3,
  TREAT_EXCLUDE = 4,
};

// The leading fields shared with the quarantine item record.
struct DetectionHead {
  int32_t no = 0;        // number within its scan or session
  int32_t action = 0;    // treatment chosen
  int32_t category = 0;  // the engine's malware category
  CString malwareName;
  int32_t kind = 0;  // the engine's further code
  CString path;      // full path of the detected file

  DetectionHead() = default;
  DetectionHead(const DetectionHead&) = default;
  DetectionHead& operator=(const DetectionHead&) = default;
};

struct DetectionRecord : DetectionHead {
  _DATE_TIME detectTime = DateUtil::kUnsetDate;
  CString md5;  // upper-case hexadecimal, empty when not computed
  uint8_t notifyOnly = 0;
  uint8_t realTime = 0;
  uint8_t engineFlag = 0;
  uint8_t engineFlag2 = 0;
  // The file the scan read, so a treatment acts on that file and no other; kept
  // in memory only, never stored or sent.
  wfs::FileId fileId;

  // Every field but engineFlag2 (meant for the agent only), result
  // TREAT_LOG_ONLY, treatment time unset.
  TreatmentRecord ToTreatmentRecord() const;
};

struct TreatmentRecord : DetectionRecord {
  int32_t result = 0;  // the treatment carried out
  _DATE_TIME treatTime = DateUtil::kUnsetDate;

  // Number, action, category, name, kind and path; quarTime = treatTime,
  // detectTime = detectTime, flag = engineFlag; both file paths empty.
  QuarantineInfoRecord ToQuarantineInfo() const;
};

// Six signed 16-bit values: year, month, day, hour, minute, second.
void StoreDate(CArchive& ar, const _DATE_TIME& d);
bool LoadDate(CArchive& ar, _DATE_TIME& d);
