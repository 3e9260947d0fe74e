#pragma once
// Little-endian fields of the fixed-layout messages that cross a pipe or the
// filter port. Every codec writes and reads its fields through these, one by one,
// so no native structure is ever copied to the wire.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/text/Text.h"

namespace wire {

inline uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t LoadI32(const uint8_t* p) { return static_cast<int32_t>(LoadU32(p)); }
inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint64_t LoadU64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadU32(p)) | (static_cast<uint64_t>(LoadU32(p + 4)) << 32);
}
inline void StoreU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void StoreI32(uint8_t* p, int32_t v) { StoreU32(p, static_cast<uint32_t>(v)); }
inline void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreU64(uint8_t* p, uint64_t v) {
  StoreU32(p, static_cast<uint32_t>(v));
  StoreU32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Writes the text into a field of `units` UTF-16 units: at most units - 1 of them,
// then zeros to the field's end (the text is cut when it is longer).
inline void StoreText(uint8_t* p, size_t units, const CString& text) {
  std::memset(p, 0, units * 2);
  const size_t n = text.size() < units ? text.size() : units - 1;
  for (size_t i = 0; i < n; ++i) StoreU16(p + 2 * i, static_cast<uint16_t>(text[i]));
}
// Reads a zero-terminated text from a field of `units` units; a field without its
// zero gives all its units.
inline CString LoadText(const uint8_t* p, size_t units) {
  CString out;
  for (size_t i = 0; i < units; ++i) {
    const uint16_t c = LoadU16(p + 2 * i);
    if (c == 0) break;
    out.push_back(static_cast<char16_t>(c));
  }
  return out;
}

}  // namespace wire
