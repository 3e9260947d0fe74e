#pragma once
// The records of one treatment batch, written as "LastTreat.log" in the log
// folder with a dated copy of its own that the update service uploads.
#include <vector>

#include "protection/DetectionRecord.h"

class TreatmentLog {
 public:
  static constexpr const char16_t* kVersion = u"6.001";
  static constexpr const char16_t* kLastTreatName = u"LastTreat.log";

  TreatmentLog() = default;

  std::vector<TreatmentRecord>& Records() { return m_records; }
  const std::vector<TreatmentRecord>& Records() const { return m_records; }
  const CString& GetVersion() const { return m_version; }
  void SetVersion(const CString& v) { m_version = v; }

  void AppendAll(const TreatmentLog& other);
  // Writes LastTreat.log and the batch's own dated copy, "%Y-%m-%d_%H%M%S.log" from
  // the first record's treatment time ("_1", "_2" ... added when that name is
  // taken, so no batch is ever lost under an older copy). Saves are serialised.
  // True with nothing written for an empty log. The records are emptied after a
  // successful store and kept (result false) when LastTreat.log or the copy cannot
  // be written.
  bool Save();
  // The dated copy an earlier Save of these very records made, when it is still
  // there (found by its name and content); empty when none is.
  CString FindSavedCopy();
  // The copy made by the last Save; empty when none was made.
  const CString& GetCopyPath() const { return m_copyPath; }

  bool Serialize(CArchive& ar);
  // One record in the log's own layout (md5 only in the current version).
  static void StoreRecord(CArchive& ar, const TreatmentRecord& r, bool withMd5);
  static bool LoadRecord(CArchive& ar, TreatmentRecord& r, bool withMd5);
  // Reads a treatment log file; false when it cannot be opened or is damaged.
  bool Load(WStr path);

 private:
  std::vector<TreatmentRecord> m_records;
  CString m_copyPath;
  CString m_version = kVersion;
  _DATE_TIME m_date = DateUtil::kUnsetDate;  // not stored
};
