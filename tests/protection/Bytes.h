#pragma once
// Builds expected record-file bytes by hand for golden-byte tests.
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class Bytes {
 public:
  Bytes& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Bytes& U16(uint16_t v) { return U8(v & 0xFF).U8(v >> 8); }
  Bytes& U32(uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
  // Archive string in its wide form (short lengths only).
  Bytes& WideString(const std::u16string& s) {
    U8(0xFF).U16(0xFFFE).U8(static_cast<uint8_t>(s.size()));
    for (char16_t c : s) U16(c);
    return *this;
  }
  // Complemented text: 16-bit byte count, then the UTF-16LE bytes complemented.
  Bytes& Complemented(const std::u16string& s) {
    U16(static_cast<uint16_t>(s.size() * 2));
    for (char16_t c : s) U16(static_cast<uint16_t>(~c));
    return *this;
  }
  Bytes& Date(int y, int mo, int d, int h, int mi, int s) {
    return U16(y).U16(mo).U16(d).U16(h).U16(mi).U16(s);
  }
  std::vector<uint8_t> b;
};

}  // namespace testsupport
