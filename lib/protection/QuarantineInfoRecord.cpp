/*
 * Stores and loads the description of a quarantined item, and chooses the file names for a new
 * one. Write and Parse both go through Serialize, which puts the version string in front of the
 * body; SerializeBody handles that body in both directions, and Parse tries it alone when the
 * versioned layout does not load. The byte scramble knows nothing of records: it changes a file or
 * a buffer in place.
 */
#include "protection/QuarantineInfoRecord.h"

#include <atomic>

#include "platform/fs/FileSystem.h"
#include "platform/text/Format.h"

void QuarantineInfoRecord::CopyFields(const QuarantineInfoRecord& other) {
  // The assignment overwrites version too, so the target's own is set aside and put back.
  // CopyConstruct therefore yields the default "6.001" even from a record loaded as "6.000".
  const CString keep = version;
  *this = other;
  version = keep;
}

QuarantineInfoRecord QuarantineInfoRecord::CopyConstruct(const QuarantineInfoRecord& other) {
  QuarantineInfoRecord r;
  r.CopyFields(other);
  return r;
}

TreatmentRecord QuarantineInfoRecord::ToTreatmentRecord() const {
  TreatmentRecord t;
  // Only the DetectionHead part is taken over; the item paths, both times and the flag stay
  // behind.
  static_cast<DetectionHead&>(t) = static_cast<const DetectionHead&>(*this);
  t.result = TREAT_LOG_ONLY;
  return t;
}

bool QuarantineInfoRecord::SerializeBody(CArchive& ar) {
  // The order of these writes is the file layout, so a change here needs the same change in the
  // reads below. The flag is stored as a bool: a value of 5 comes back as 1.
  if (ar.IsStoring()) {
    ar.WriteComplementedString(malwareName);
    ar.WriteComplementedString(path);
    ar.WriteComplementedString(aqzPath);
    ar.WriteComplementedString(aqiPath);
    ar.WriteLong(action);
    ar.WriteLong(category);
    ar.WriteLong(kind);
    ar.WriteBool(flag != 0);
    StoreDate(ar, quarTime);
    StoreDate(ar, detectTime);
    return true;
  }
  bool f = false;
  // The chain stops at the first field that fails, leaving the earlier ones already set; Parse
  // loads into a separate object for that reason.
  ar.ReadComplementedString(malwareName) && ar.ReadComplementedString(path) && ar.ReadComplementedString(aqzPath) &&
      ar.ReadComplementedString(aqiPath) && ar.ReadLong(action) && ar.ReadLong(category) && ar.ReadLong(kind) &&
      ar.ReadBool(f) && LoadDate(ar, quarTime) && LoadDate(ar, detectTime);
  flag = f ? 1 : 0;
  return ar.Ok();
}

bool QuarantineInfoRecord::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar.WriteString(version);
    return SerializeBody(ar);
  }
  return ar.ReadString(version) && SerializeBody(ar);
}

bool QuarantineInfoRecord::Write() const {
  CArchive ar;
  // Serialize also loads and so cannot be const, hence the copy.
  QuarantineInfoRecord copy = *this;
  if (!copy.Serialize(ar)) return false;
  return ar.StoreToFile(aqiPath);
}

bool QuarantineInfoRecord::Read(WStr file) {
  std::vector<uint8_t> bytes;
  if (!CArchive::ReadFileBytes(file, bytes)) return false;
  return Parse(bytes);
}

bool QuarantineInfoRecord::Parse(std::span<const uint8_t> bytes) {
  QuarantineInfoRecord current;
  CArchive ar{bytes};
  // Only a load that fails falls back to the older layout; bytes after a
  // complete record in the current layout are left unread.
  if (current.Serialize(ar)) {
    *this = current;
  } else {
    QuarantineInfoRecord older;
    CArchive old{bytes};
    if (!older.SerializeBody(old)) return false;
    older.version = u"6.000";
    *this = older;
  }
  // The record has been replaced by now, even when an empty field makes the answer false.
  return !malwareName.empty() && !path.empty() && !aqiPath.empty() && !aqzPath.empty();
}

std::pair<CString, CString> MakeQuarantineNames(const _DATE_TIME* date, int sequence) {
  CString base;
  if (date) base = DateUtil::Format(*date, u"%Y-%m-%d_%H%M%S");
  if (base.empty()) base = DateUtil::FormatNow(u"%Y-%m-%d_%H%M%S");
  return {Format(u"%s_%04d%s", base, sequence, u".aqi"), Format(u"%s_%04d%s", base, sequence, u".aqz")};
}

void ScrambleBytes(uint8_t* data, size_t size, uint32_t& counter) {
  for (size_t i = 0; i < size; ++i) {
    // The counter runs from 0x7A5C to 0xFFFF and starts over, so the pattern repeats after 34212
    // bytes. The first two bytes are XORed with 0x5C and 0x5D.
    if (counter > 0xFFFF) counter = kScrambleStartValue;
    data[i] ^= static_cast<uint8_t>(counter & 0xFF);
    ++counter;
  }
}

bool ScrambleFile(WStr path) {
  wfs::File f;
  if (!f.Open(path, wfs::Access::ReadWrite, wfs::Disposition::OpenExisting, 0)) return false;
  uint32_t counter = kScrambleStartValue;
  uint8_t buf[1024];
  for (;;) {
    size_t got = 0;
    if (!f.Read(buf, sizeof buf, &got)) return false;
    if (got == 0) break;
    // Reading moved the position past the block; going back by the count read, not the buffer
    // size, also puts a short last block in its place.
    if (!f.Seek(-static_cast<int64_t>(got), SEEK_CUR)) return false;
    ScrambleBytes(buf, got, counter);
    if (!f.Write(buf, got)) return false;
  }
  return true;
}

std::pair<CString, CString> MakeFreeQuarantineNames(const CString& quarantineDir) {
  static std::atomic<int> sequence{0};
  std::pair<CString, CString> names;
  for (int tries = 0; tries < 10000; ++tries) {
    // The names are built anew on each try, so the time in them moves on with the clock. The first
    // number is 1, and 0 follows 9999.
    names = MakeQuarantineNames(nullptr, ++sequence % 10000);
    // An item waiting for the restart ("~") holds its names too.
    if (!wfs::Exists(quarantineDir + names.first) && !wfs::Exists(quarantineDir + names.second) &&
        !wfs::Exists(quarantineDir + names.first + u"~"))
      break;
  }
  return names;  // every number of this second taken: the engine refuses to overwrite
}
