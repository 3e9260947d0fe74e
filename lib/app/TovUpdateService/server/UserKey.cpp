/*
 * Derives the key that identifies this PC from its processor id, disk identity and MAC address.
 * UpdateUserKey is the entry that stores a key: it calls GetUserKey, which asks KxoATAPI for the
 * disk's model and serial number, falls back to the disk signature, and hashes the joined parts.
 * Which parts are joined, and in which order, decides the key, so any change there gives a PC a
 * new identity.
 */
#include "server/UserKey.h"

#include <algorithm>

#include "common/LogFile.h"
#include "common/Md5.h"
#include "common/RegSettings.h"
#include "common/SystemInfo.h"
#include "platform/system/Hardware.h"

namespace {

// The index counts 16-bit words, low byte first: word 80 is bytes 160 and 161, and F0 01 there
// reads as 0x01F0. The caller must have checked the size.
uint16_t Word(const std::vector<uint8_t>& b, size_t i) {
  return static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
}

bool Usable(const CString& part) { return !part.empty() && part != u"NULL" && part != u"null"; }

// A text field of the IDENTIFY data: bytes swapped, control bytes as blanks; false
// for a byte above 126.
bool FieldText(const std::vector<uint8_t>& b, size_t firstWord, size_t bytes, CString& out) {
  // The start is in words but the length in bytes: 27 and 40 take bytes 54 to 93.
  std::vector<uint8_t> field(b.begin() + 2 * firstWord, b.begin() + 2 * firstWord + bytes);
  KxoATAPI::SwapStringBytes(bytes, field.data());
  out.clear();
  for (uint8_t& c : field) {
    if (c > 126) {
      CLogFile::Print(u"Error !! : CheckAsciiStringError() NG \n");
      return false;
    }
    // Zero bytes are left alone here, since the next loop ends the text at the first one.
    if (c >= 1 && c <= 31) c = ' ';
  }
  for (const uint8_t c : field) {
    if (c == 0) break;
    out += static_cast<char16_t>(c);
  }
  KxoATAPI::RemoveBlanks(out);
  return true;
}

}  // namespace

bool KxoATAPI::GetIdentifyDevice(std::vector<uint8_t>& buffer, StringTriple* triple) {
  buffer.assign(kIdentifySize, 0);
  if (triple) *triple = StringTriple{};
  std::vector<uint8_t> data;
  if (!sysfacts::IdentifyDevice(data) || data.size() != kIdentifySize) return false;
  buffer = data;
  return ParseIdentify(buffer, triple);
}

bool KxoATAPI::ParseIdentify(const std::vector<uint8_t>& b, StringTriple* triple) {
  if (triple) *triple = StringTriple{};
  if (b.size() != kIdentifySize) return false;
  CString version;
  // A version word of 0xFFFF passes the first test but yields version 0, so it is refused by the
  // second.
  if (Word(b, 80) == 0 || GetAtaMajorVersion(Word(b, 80), version) <= 2 || !(Word(b, 82) & 1)) {
    CLogFile::Print(u"Error !! : GetAtaMajorVersion() NG \n");
    return false;
  }
  if (!triple) return true;
  StringTriple t;
  // Parsed into a local, so a bad byte in any of the three fields leaves the caller's triple empty
  // rather than half filled.
  if (!FieldText(b, 27, 40, t.first) || !FieldText(b, 23, 8, t.second) || !FieldText(b, 10, 20, t.third)) return false;
  *triple = t;
  return true;
}

int KxoATAPI::GetAtaMajorVersion(uint16_t word80, CString& text) {
  text.clear();
  if (word80 == 0xFFFF) return 0;
  // Searches downwards, so the highest set bit wins: 0x01F0 gives 8 and "ATA8-ACS". Bits 15 and 0
  // are not looked at, so 0x8001 gives 0 and "----".
  for (int bit = 14; bit >= 1; --bit) {
    if (!(word80 & (1u << bit))) continue;
    if (bit >= 9) text.clear();
    else if (bit == 8) text = text::Format(u"ATA%d-ACS", bit);
    else if (bit >= 4) text = text::Format(u"ATA/ATAPI-%d", bit);
    else text = text::Format(u"ATA-%d", bit);
    return bit;
  }
  text = u"----";
  return 0;
}

void KxoATAPI::SwapStringBytes(size_t count, uint8_t* text) {
  // Turns "BADC" into "ABCD"; with an odd count the last byte stays in place.
  for (size_t i = 0; i + 1 < count; i += 2) std::swap(text[i], text[i + 1]);
}

void KxoATAPI::RemoveBlanks(CString& s) { s.erase(std::remove(s.begin(), s.end(), u' '), s.end()); }

namespace TovUtil {

CString GetUserKey(bool compute, UserKeyInfo& info) {
  if (!compute) return CRegSettings::GetUserKey();
  const CString cpu = text::FromUtf8(sysfacts::ProcessorId());

  CString disk;
  bool ataDisk = false;
  std::vector<uint8_t> identify;
  StringTriple drive;
  const bool identified = KxoATAPI::GetIdentifyDevice(identify, &drive);
  if (!identified) CLogFile::Print(u"  Error!! : KxoATAPI.GetIdentifyDevice \n");
  // A model without a serial number is the same for every drive of its kind, so the disk signature
  // is taken instead.
  if (identified && !drive.third.empty()) {
    disk = drive.first + drive.third;
    ataDisk = true;
  } else {
    disk = text::FromUtf8(sysfacts::DiskSignature());  // read with no serial number, or not at all
  }
  const CString mac = CSystemInfo().GetInfo().mac;

  CString keyText;
  int kind = 2;
  // Kind 0 leaves the MAC out, so a changed network card does not alter that key. Kind 1 adds it
  // because the disk is known by its signature only. Kind 2 joins whatever is usable.
  if (Usable(cpu) && Usable(disk)) {
    kind = ataDisk ? 0 : 1;
    keyText = ataDisk ? cpu + disk : cpu + disk + mac;
  } else {
    if (Usable(cpu)) keyText += cpu;
    if (Usable(disk)) keyText += disk;
    keyText += mac;
  }
  info.strDiskId = disk;
  info.strCpuId = cpu;
  info.strMacAddress = mac;
  info.nKind = kind;
  if (kind == 2) CLogFile::Print(u"User key from a part of the PC only (cpu=%d, disk=%d, mac=%d) \n",
                                 Usable(cpu) ? 1 : 0, Usable(disk) ? 1 : 0, mac.empty() ? 0 : 1);
  if (keyText.empty()) return CString();
  const std::string bytes = text::ToAnsi(keyText);
  CString key;
  if (!BufferMd5Hex(bytes.data(), bytes.size(), key)) return CString();
  return key;
}

void UpdateUserKey(UserKeyInfo& info) {
  const CString stored = CRegSettings::GetUserKey();
  // The pin holds only while a key is stored; with none, a key is computed even so. On this path
  // info is left as the caller passed it.
  if (CRegSettings::GetUserKeyFix() == 1 && !stored.empty()) {
    CLogFile::Print(u"User key fix setting \n");
    return;
  }
  UserKeyInfo parts;
  CString key;
  // Up to three tries to get a processor id. The parts are reset each time, so key and parts come
  // from the same attempt.
  for (int attempt = 0; attempt < 3; ++attempt) {
    parts = UserKeyInfo{};
    key = GetUserKey(true, parts);
    if (!parts.strCpuId.empty()) break;
  }
  info = parts;
  if (key.empty()) {
    CLogFile::Print(u"Error!! : no part of the PC for the user key; none stored \n");
    return;
  }
  // A key without the processor never replaces one that had it.
  if (Usable(parts.strCpuId) || stored.empty()) CRegSettings::SetUserKey(key);
}

}  // namespace TovUtil
