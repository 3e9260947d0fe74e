#pragma once
// The version record that every program and library of this build carries: the
// Windows VS_VERSIONINFO block (the bytes a PE file keeps as its RT_VERSION
// resource), built at compile time and placed in the ELF section ".tov_version",
// where GetFileVersionInfo finds it. One record per linked program or library: the
// build adds a generated source with TOV_VERSION_RECORD to each (see CMakeLists.txt).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace pe {

inline constexpr const char* kVersionSection = ".tov_version";

namespace record {

struct Fields {
  uint16_t major = 0, minor = 0, patch = 0, tweak = 0;
  std::u16string_view version;  // "6.0.0.1": FileVersion and ProductVersion
  std::u16string_view company, product, description, fileName;
};

constexpr void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
constexpr void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
constexpr void Pad4(std::vector<uint8_t>& b) {
  while (b.size() % 4) b.push_back(0);
}

// One node: wLength, wValueLength, wType, key with its zero, padding, value, then the
// children each aligned to 4.
constexpr std::vector<uint8_t> Node(std::u16string_view key, const std::vector<uint8_t>& value, bool text,
                                    uint16_t valueLength, const std::vector<std::vector<uint8_t>>& children) {
  std::vector<uint8_t> b(6, 0);
  for (char16_t c : key) Put16(b, c);
  Put16(b, 0);
  Pad4(b);
  b.insert(b.end(), value.begin(), value.end());
  for (const auto& c : children) {
    Pad4(b);
    b.insert(b.end(), c.begin(), c.end());
  }
  b[0] = static_cast<uint8_t>(b.size());
  b[1] = static_cast<uint8_t>(b.size() >> 8);
  b[2] = static_cast<uint8_t>(valueLength);
  b[3] = static_cast<uint8_t>(valueLength >> 8);
  b[4] = text ? 1 : 0;
  return b;
}

constexpr std::vector<uint8_t> String(std::u16string_view key, std::u16string_view value) {
  std::vector<uint8_t> v;
  for (char16_t c : value) Put16(v, c);
  Put16(v, 0);
  return Node(key, v, true, static_cast<uint16_t>(value.size() + 1), {});
}

// US English, Unicode: the "040904b0" string table and its translation.
constexpr std::vector<uint8_t> Block(const Fields& f) {
  const uint32_t ms = (uint32_t{f.major} << 16) | f.minor;
  const uint32_t ls = (uint32_t{f.patch} << 16) | f.tweak;
  std::vector<uint8_t> fixed;
  // VS_FIXEDFILEINFO: signature, structure version, file and product versions, flags
  // mask and flags, VOS_NT_WINDOWS32, VFT_APP (a library says the same: nothing reads it).
  for (uint32_t v : {0xFEEF04BDu, 0x00010000u, ms, ls, ms, ls, 0x3Fu, 0u, 0x40004u, 1u, 0u, 0u, 0u}) Put32(fixed, v);
  const std::vector<uint8_t> table =
      Node(u"040904b0", {}, true, 0,
           {String(u"CompanyName", f.company), String(u"FileDescription", f.description),
            String(u"FileVersion", f.version), String(u"InternalName", f.fileName),
            String(u"OriginalFilename", f.fileName), String(u"ProductName", f.product),
            String(u"ProductVersion", f.version)});
  std::vector<uint8_t> translation;
  Put16(translation, 0x0409);
  Put16(translation, 0x04B0);
  return Node(u"VS_VERSION_INFO", fixed, false, static_cast<uint16_t>(fixed.size()),
              {Node(u"StringFileInfo", {}, true, 0, {table}),
               Node(u"VarFileInfo", {}, true, 0, {Node(u"Translation", translation, false, 4, {})})});
}

template <size_t N>
constexpr std::array<uint8_t, N> Fixed(const Fields& f) {
  const std::vector<uint8_t> v = Block(f);
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N && i < v.size(); ++i) a[i] = v[i];
  return a;
}

}  // namespace record
}  // namespace pe

// Defines this program's or library's record from the given pe::record::Fields.
#define TOV_VERSION_RECORD(fields)                                                                        \
  namespace {                                                                                             \
  constexpr ::pe::record::Fields kTovVersionFields = fields;                                              \
  constexpr size_t kTovVersionSize = ::pe::record::Block(kTovVersionFields).size();                       \
  [[gnu::used, gnu::section(".tov_version")]] const std::array<uint8_t, kTovVersionSize> kTovVersionRecord = \
      ::pe::record::Fixed<kTovVersionSize>(kTovVersionFields);                                            \
  }
