/*
 * Turns on-demand scan messages into byte buffers and back. Each encoder starts from Blank, which
 * writes the header (id at byte 0, total size at byte 4), and then stores its fields, if it has
 * any, at fixed offsets. The decoders check that header and the buffer length before they read a
 * field, and leave the caller's output untouched when they return false.
 */
#include "common/OndemandMessages.h"

#include "common/WireBytes.h"

namespace ondemand_msg {
namespace {

constexpr size_t kHeader = 8;

// The size counts the header too. Starting from zeros gives the scan-start path its terminator and
// keeps padding bytes at 0.
std::vector<uint8_t> Blank(int32_t id, uint32_t size) {
  std::vector<uint8_t> b(size, 0);
  wire::StoreI32(b.data(), id);
  wire::StoreU32(b.data() + 4, size);
  return b;
}

// The length is compared before the header is loaded, so the loads stay inside the buffer; this
// relies on want being at least 8.
bool Is(const uint8_t* data, size_t size, int32_t id, uint32_t want) {
  return data && size == want && wire::LoadI32(data) == id && wire::LoadU32(data + 4) == want;
}

// A text that does not fit is left out whole rather than cut.
CString FitOrEmpty(const CString& s) { return s.size() < kPathUnits ? s : CString(); }

}  // namespace

std::vector<uint8_t> EncodeScanStart(const CString& paramPath) {
  // A three-unit path gives 8 + (3 + 1) * 2 = 16 bytes; the last two stay zero as the terminator.
  const uint32_t size = static_cast<uint32_t>(kHeader + (paramPath.size() + 1) * 2);
  std::vector<uint8_t> b = Blank(DEF_PMID_SCAN_START, size);
  for (size_t i = 0; i < paramPath.size(); ++i) wire::StoreU16(b.data() + kHeader + 2 * i, paramPath[i]);
  return b;
}

bool DecodeScanStart(const uint8_t* data, size_t size, CString& paramPath) {
  if (!data || size < kHeader || wire::LoadI32(data) != DEF_PMID_SCAN_START || wire::LoadU32(data + 4) != size)
    return false;
  // An odd trailing byte is ignored: a 17-byte message leaves 9 after the header, read as 4 units.
  paramPath = wire::LoadText(data + kHeader, (size - kHeader) / 2);
  return true;
}

std::vector<uint8_t> EncodeInt(int32_t id, int32_t value) {
  std::vector<uint8_t> b = Blank(id, 12);
  wire::StoreI32(b.data() + kHeader, value);
  return b;
}

bool DecodeInt(const uint8_t* data, size_t size, int32_t id, int32_t& value) {
  if (!Is(data, size, id, 12)) return false;
  value = wire::LoadI32(data + kHeader);
  return true;
}

std::vector<uint8_t> EncodeReset() { return Blank(DEF_PMID_SCAN_RESET, 8); }

std::vector<uint8_t> ScanInfo::Encode() const {
  std::vector<uint8_t> b = Blank(DEF_PMID_SCAN_INFO, kSize);
  wire::StoreText(b.data() + kHeader, kPathUnits, path);
  // The text field takes 261 * 2 = 522 bytes after the header and ends at 530; two padding bytes
  // bring the int32 to a multiple of 4.
  wire::StoreI32(b.data() + 532, count);
  wire::StoreI32(b.data() + 536, status);
  return b;
}

bool ScanInfo::Decode(const uint8_t* data, size_t size, ScanInfo& out) {
  if (!Is(data, size, DEF_PMID_SCAN_INFO, kSize)) return false;
  out.path = wire::LoadText(data + kHeader, kPathUnits);
  out.count = wire::LoadI32(data + 532);
  out.status = wire::LoadI32(data + 536);
  return true;
}

std::vector<uint8_t> RestoreFile::Encode() const {
  std::vector<uint8_t> b = Blank(DEF_PMID_RESTOR_FILE, kSize);
  wire::StoreText(b.data() + kHeader, kPathUnits, FitOrEmpty(path));
  // Single bytes need no alignment, so the flags follow the text directly at 530.
  b[530] = recordOnly;
  b[531] = writeLog;
  return b;
}

bool RestoreFile::Decode(const uint8_t* data, size_t size, RestoreFile& out) {
  if (!Is(data, size, DEF_PMID_RESTOR_FILE, kSize)) return false;
  out.path = wire::LoadText(data + kHeader, kPathUnits);
  out.recordOnly = data[530];
  out.writeLog = data[531];
  return true;
}

std::vector<uint8_t> RestoreResult::Encode() const {
  std::vector<uint8_t> b = Blank(DEF_PMID_RESTOR_FILE_RESULT, kSize);
  wire::StoreText(b.data() + kHeader, kPathUnits, FitOrEmpty(path));
  wire::StoreI32(b.data() + 532, result);
  // The flag takes byte 536; bytes 537 to 539 stay zero and fill the message to 540.
  b[536] = writeLog;
  return b;
}

bool RestoreResult::Decode(const uint8_t* data, size_t size, RestoreResult& out) {
  if (!Is(data, size, DEF_PMID_RESTOR_FILE_RESULT, kSize)) return false;
  out.path = wire::LoadText(data + kHeader, kPathUnits);
  out.result = wire::LoadI32(data + 532);
  out.writeLog = data[536];
  return true;
}

std::vector<uint8_t> UninstallCommand::Encode() const {
  std::vector<uint8_t> b = Blank(DEF_PMID_UNINSTALL_ADWARE, kSize);
  wire::StoreText(b.data() + kHeader, kPathUnits, FitOrEmpty(command));
  return b;
}

bool UninstallCommand::Decode(const uint8_t* data, size_t size, UninstallCommand& out) {
  if (!Is(data, size, DEF_PMID_UNINSTALL_ADWARE, kSize)) return false;
  out.command = wire::LoadText(data + kHeader, kPathUnits);
  return true;
}

}  // namespace ondemand_msg
