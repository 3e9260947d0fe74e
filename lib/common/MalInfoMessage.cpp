/*
 * Packs and unpacks three fixed-size messages as byte buffers: a detection, the outcome of its
 * treatment, and the request to treat it. Each begins with an eight-byte header holding the
 * message id and the total size, header included, and its fields follow at fixed offsets. Encoding
 * fills a zeroed buffer of the full size; decoding checks the header before it reads a field, and
 * a refused message leaves the output object as it was. Detection records are copied in and out
 * separately from the byte work.
 */
#include "common/MalInfoMessage.h"

#include "common/WireBytes.h"

namespace {

void StoreHeader(uint8_t* p, int32_t id, uint32_t size) {
  wire::StoreI32(p, id);
  wire::StoreU32(p + 4, size);
}

// The length test comes first, so the two header loads stay inside the data. With exact false,
// bytes after the message are tolerated, but the declared size must still equal want.
bool HeaderIs(const uint8_t* data, size_t size, int32_t id, uint32_t want, bool exact) {
  if (!data || size < want) return false;
  if (exact && size != want) return false;
  return wire::LoadI32(data) == id && wire::LoadU32(data + 4) == want;
}

}  // namespace

// Leaves autoTreat alone, so a caller that wants it set does so separately.
void MalInfoMessage::SetDetection(const DetectionRecord& rec) {
  no = rec.no;
  action = rec.action;
  category = rec.category;
  kind = rec.kind;
  malwareName = rec.malwareName;
  path = rec.path;
  notifyOnly = rec.notifyOnly;
  detectTime = rec.detectTime;
  realTime = rec.realTime;
  engineFlag = rec.engineFlag;
  engineFlag2 = rec.engineFlag2;
}

DetectionRecord MalInfoMessage::GetDetection() const {
  DetectionRecord rec;
  rec.no = no;
  rec.action = action;
  rec.category = category;
  rec.kind = kind;
  rec.malwareName = malwareName;
  rec.path = path;
  rec.notifyOnly = notifyOnly;
  rec.detectTime = detectTime;
  rec.realTime = realTime;
  rec.engineFlag = engineFlag;
  rec.engineFlag2 = engineFlag2;
  return rec;
}

std::vector<uint8_t> MalInfoMessage::Encode() const {
  // Zero filling gives the gaps between fields a fixed value: bytes 1069, 1086 and 1087 are not
  // written below.
  std::vector<uint8_t> b(kSize, 0);
  uint8_t* p = b.data();
  StoreHeader(p, DEF_PMID_SCAN_MAL_INFO, kSize);
  wire::StoreI32(p + kNo, no);
  wire::StoreI32(p + kAction, action);
  wire::StoreI32(p + kCategory, category);
  wire::StoreI32(p + kKind, kind);
  wire::StoreText(p + kName, kTextUnits, malwareName);
  wire::StoreText(p + kPath, kTextUnits, path);
  p[kNotifyOnly] = notifyOnly;
  const int16_t date[6] = {detectTime.year, detectTime.month, detectTime.day,
                           detectTime.hour, detectTime.minute, detectTime.second};
  // The six parts take two bytes each, at 1070 to 1080. The cast keeps the bits, so a negative
  // part such as -1 travels as 0xFFFF and Decode turns it back into -1.
  for (int i = 0; i < 6; ++i) wire::StoreU16(p + kDate + 2 * i, static_cast<uint16_t>(date[i]));
  p[kRealTime] = realTime;
  p[kEngineFlag] = engineFlag;
  p[kEngineFlag2] = engineFlag2;
  p[kAutoTreat] = autoTreat;
  return b;
}

bool MalInfoMessage::Decode(const uint8_t* data, size_t size, MalInfoMessage& out) {
  if (!HeaderIs(data, size, DEF_PMID_SCAN_MAL_INFO, kSize, false)) return false;
  MalInfoMessage m;
  m.no = wire::LoadI32(data + kNo);
  m.action = wire::LoadI32(data + kAction);
  m.category = wire::LoadI32(data + kCategory);
  m.kind = wire::LoadI32(data + kKind);
  m.malwareName = wire::LoadText(data + kName, kTextUnits);
  m.path = wire::LoadText(data + kPath, kTextUnits);
  m.notifyOnly = data[kNotifyOnly];
  int16_t* date[6] = {&m.detectTime.year, &m.detectTime.month, &m.detectTime.day,
                      &m.detectTime.hour, &m.detectTime.minute, &m.detectTime.second};
  for (int i = 0; i < 6; ++i) *date[i] = static_cast<int16_t>(wire::LoadU16(data + kDate + 2 * i));
  m.realTime = data[kRealTime];
  m.engineFlag = data[kEngineFlag];
  m.engineFlag2 = data[kEngineFlag2];
  m.autoTreat = data[kAutoTreat];
  out = std::move(m);
  return true;
}

std::vector<uint8_t> TreatResultMessage::Encode() const {
  std::vector<uint8_t> b(kSize, 0);
  StoreHeader(b.data(), DEF_PMID_SCAN_MAL_TREAT_RESULT, kSize);
  wire::StoreI32(b.data() + 8, result);
  // One byte only; 13 to 15 stay zero, and the number starts at 16.
  b[12] = restart;
  wire::StoreI32(b.data() + 16, no);
  return b;
}

bool TreatResultMessage::Decode(const uint8_t* data, size_t size, TreatResultMessage& out) {
  if (!HeaderIs(data, size, DEF_PMID_SCAN_MAL_TREAT_RESULT, kSize, false)) return false;
  out.result = wire::LoadI32(data + 8);
  out.restart = data[12];
  out.no = wire::LoadI32(data + 16);
  return true;
}

std::vector<uint8_t> ScanTreatMessage::Encode() const {
  std::vector<uint8_t> b(kSize, 0);
  StoreHeader(b.data(), DEF_PMID_SCAN_MAL_TREAT, kSize);
  wire::StoreU32(b.data() + 8, no);
  wire::StoreU32(b.data() + 12, treatType);
  return b;
}

// Looser than the other two decoders: a declared size above 16 is accepted here, where they want
// equality.
bool ScanTreatMessage::Decode(const uint8_t* data, size_t size, ScanTreatMessage& out) {
  // The declared size must cover both fields too: a short message is never read
  // past its end (the receiver's buffer may hold zeros or older bytes there).
  if (!data || size < kSize || wire::LoadI32(data) != DEF_PMID_SCAN_MAL_TREAT || wire::LoadU32(data + 4) < kSize)
    return false;
  out.no = wire::LoadU32(data + 8);
  out.treatType = wire::LoadU32(data + 12);
  return true;
}
