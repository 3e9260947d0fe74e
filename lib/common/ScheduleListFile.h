#pragma once
// The scheduled scans of the policy: "Schedule.dat" in the program folder, written
// by the update service when a policy arrives and read by the protection service's
// schedule scan server. A record's position in the list is its number.
#include <cstdint>
#include <vector>

#include "platform/archive/Archive.h"
#include "platform/text/Text.h"

struct ScheduleRecord {
  int32_t term = 0;      // 0 every N days, 1 weekly, 2 monthly; other values: inert
  int32_t type = 0;      // 1 quick scan, 2 detail scan
  int32_t dayValue = 0;  // term 0: N; term 1: weekday, Monday 0 .. Sunday 6; term 2: day of month
  std::vector<CString> targets;  // folders or drives (detail scans)
  bool timeSet = false;
  int32_t hour = 0;
  int32_t minute = 0;
  bool operator==(const ScheduleRecord&) const = default;
};

class ScheduleListFile {
 public:
  static constexpr const char16_t* kFileName = u"Schedule.dat";
  // Far more than the schedules a policy carries; a larger file is not read.
  static constexpr uint64_t kMaxFileBytes = 1u << 20;

  ScheduleListFile() = default;

  // Empties the list and loads the file. A file that cannot be read as a whole list
  // is deleted, so that both services go on without a schedule rather than with part
  // of one; false also when it is missing or cannot be opened.
  bool Load(WStr path);
  // Stores the list through a temporary file renamed over the old one, so a reader
  // never sees half a list. When storing fails the former file stays as it was (the
  // schedule in force is kept rather than lost to a full disk).
  bool Save(WStr path);
  // Both directions; loading appends each record as it is read. False when the
  // archive ran short or held a count that cannot be.
  bool Serialize(CArchive& ar);

  std::vector<ScheduleRecord> GetRecords() const { return m_records; }
  void AddRecord(const ScheduleRecord& record) { m_records.push_back(record); }
  const CString& GetVersion() const { return m_version; }

 private:
  std::vector<ScheduleRecord> m_records;
  CString m_version = u"6.000";
};
