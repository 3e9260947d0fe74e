/*
 * Turns a detection into its treatment and quarantine forms by assigning the shared base part and
 * then setting what the target adds, and moves dates through an archive as six shorts whose order
 * must match in StoreDate and LoadDate.
 */
#include "protection/DetectionRecord.h"

#include "protection/QuarantineInfoRecord.h"

void StoreDate(CArchive& ar, const _DATE_TIME& d) {
  ar.WriteShort(d.year);
  ar.WriteShort(d.month);
  ar.WriteShort(d.day);
  ar.WriteShort(d.hour);
  ar.WriteShort(d.minute);
  ar.WriteShort(d.second);
}

bool LoadDate(CArchive& ar, _DATE_TIME& d) {
  // Stops at the first failed read, so on false the fields before it are already overwritten.
  return ar.ReadShort(d.year) && ar.ReadShort(d.month) && ar.ReadShort(d.day) && ar.ReadShort(d.hour) &&
         ar.ReadShort(d.minute) && ar.ReadShort(d.second);
}

TreatmentRecord DetectionRecord::ToTreatmentRecord() const {
  TreatmentRecord t;
  static_cast<DetectionRecord&>(t) = *this;
  t.engineFlag2 = 0;
  t.result = TREAT_LOG_ONLY;
  t.treatTime = DateUtil::kUnsetDate;
  return t;
}

QuarantineInfoRecord TreatmentRecord::ToQuarantineInfo() const {
  QuarantineInfoRecord q;
  static_cast<DetectionHead&>(q) = static_cast<const DetectionHead&>(*this);
  q.quarTime = treatTime;
  q.detectTime = detectTime;
  q.flag = engineFlag;
  return q;
}
