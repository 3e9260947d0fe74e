/*
 * Packs the messages exchanged with the minifilter into byte blocks and reads them back. Each
 * Encode starts from a zeroed block of its kSize and stores fields at fixed offsets, so bytes
 * between fields and unused slots stay zero. Each Decode checks pointer and length before its
 * first load and leaves the output alone when it returns false. The settings block also holds slot
 * tables, which LoadSlots reads back.
 */
#include "realtime/FilterMessages.h"

#include "common/WireBytes.h"

std::vector<uint8_t> FilterScanMessage::Encode() const {
  std::vector<uint8_t> b(kSize, 0);
  uint8_t* p = b.data();
  wire::StoreU32(p, replyLength);
  wire::StoreU64(p + kMessageId, messageId);
  wire::StoreText(p + kPath, kPathUnits, path);
  wire::StoreText(p + kVolume, kVolumeUnits, volume);
  wire::StoreU32(p + kProcessId, processId);
  wire::StoreU32(p + kType, type);
  wire::StoreI32(p + kHandle, handle);
  wire::StoreText(p + kFiles, kFilesUnits, files);
  return b;
}

bool FilterScanMessage::Decode(const uint8_t* data, size_t size, FilterScanMessage& out) {
  if (!data || size < kMinSize) return false;
  // Decoding into a fresh message leaves files empty when only 1084 to 3131 bytes came, instead of
  // keeping what out held before.
  FilterScanMessage m;
  m.replyLength = wire::LoadU32(data);
  m.messageId = wire::LoadU64(data + kMessageId);
  m.path = wire::LoadText(data + kPath, kPathUnits);
  m.volume = wire::LoadText(data + kVolume, kVolumeUnits);
  m.processId = wire::LoadU32(data + kProcessId);
  m.type = wire::LoadU32(data + kType);
  m.handle = wire::LoadI32(data + kHandle);
  if (size >= kSize) m.files = wire::LoadText(data + kFiles, kFilesUnits);
  out = std::move(m);
  return true;
}

std::vector<uint8_t> ProcessCreateRecord::Encode() const {
  std::vector<uint8_t> b(kSize, 0);
  wire::StoreU32(b.data(), processId);
  wire::StoreText(b.data() + kImage, kUnits, imagePath);
  wire::StoreText(b.data() + kCommandLine, kUnits, commandLine);
  return b;
}

bool ProcessCreateRecord::Decode(const uint8_t* data, size_t size, ProcessCreateRecord& out) {
  if (!data || size < kSize) return false;
  out.processId = wire::LoadU32(data);
  out.imagePath = wire::LoadText(data + kImage, kUnits);
  out.commandLine = wire::LoadText(data + kCommandLine, kUnits);
  return true;
}

std::vector<uint8_t> FilterScanReply::Encode() const {
  std::vector<uint8_t> b(kSize, 0);
  wire::StoreI32(b.data(), status);
  // Bytes 4 to 7 stay zero, because the 64-bit id starts at 8.
  wire::StoreU64(b.data() + 8, messageId);
  wire::StoreI32(b.data() + 16, verdict);
  return b;
}

bool FilterScanReply::Decode(const uint8_t* data, size_t size, FilterScanReply& out) {
  // A reply must have exactly 20 bytes, unlike the scan message, which may come without its file
  // list.
  if (!data || size != kSize) return false;
  out.status = wire::LoadI32(data);
  out.messageId = wire::LoadU64(data + 8);
  out.verdict = wire::LoadI32(data + 16);
  return true;
}

namespace {

// An extension that does not fit its slot with a zero is skipped whole, since a cut one would be a
// different extension. Skipping takes no slot: with texts of 3, 9 and 4 units, the first and third
// land in slots 0 and 1.
void StoreExtensions(uint8_t* p, const std::vector<CString>& list) {
  size_t slot = 0;
  for (const CString& e : list) {
    if (slot == DriverSettingsBlock::kMaxExt) break;
    if (e.size() > DriverSettingsBlock::kExtUnits - 1) continue;
    wire::StoreText(p + slot * DriverSettingsBlock::kExtUnits * 2, DriverSettingsBlock::kExtUnits, e);
    ++slot;
  }
}

// Stops at the first empty slot, so writers must fill slots from the front; entries after a gap
// would be lost.
std::vector<CString> LoadSlots(const uint8_t* p, size_t slots, size_t units) {
  std::vector<CString> out;
  for (size_t i = 0; i < slots; ++i) {
    CString s = wire::LoadText(p + i * units * 2, units);
    if (s.empty()) break;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::vector<uint8_t> DriverSettingsBlock::Encode() const {
  std::vector<uint8_t> b(kSize, 0);
  uint8_t* p = b.data();
  for (size_t i = 0; i < kMaxPids; ++i) wire::StoreU32(p + kPids + 4 * i, pids[i]);
  StoreExtensions(p + kScanExt, scanExtensions);
  StoreExtensions(p + kExcludeExt, excludeExtensions);
  wire::StoreU32(p + kTimeOut, timeOut);
  wire::StoreU32(p + kSizeLimit, sizeLimit);
  size_t slot = 0;
  for (const CString& r : ransomExclusions) {
    if (slot == kMaxRansom) break;
    wire::StoreText(p + kRansom + slot * kRansomUnits * 2, kRansomUnits, r);  // cut to 511 units
    ++slot;
  }
  return b;
}

bool DriverSettingsBlock::Decode(const uint8_t* data, size_t size, DriverSettingsBlock& out) {
  if (!data || size != kSize) return false;
  DriverSettingsBlock b;
  for (size_t i = 0; i < kMaxPids; ++i) b.pids[i] = wire::LoadU32(data + kPids + 4 * i);
  b.scanExtensions = LoadSlots(data + kScanExt, kMaxExt, kExtUnits);
  b.excludeExtensions = LoadSlots(data + kExcludeExt, kMaxExt, kExtUnits);
  b.timeOut = wire::LoadU32(data + kTimeOut);
  b.sizeLimit = wire::LoadU32(data + kSizeLimit);
  b.ransomExclusions = LoadSlots(data + kRansom, kMaxRansom, kRansomUnits);
  out = std::move(b);
  return true;
}
