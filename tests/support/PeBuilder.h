/*
 * Collects sections and directory entries, then writes them into one byte vector with every offset
 * computed from the header layout. AddSection hands out addresses in call order, so data that
 * holds its own RVAs is built after asking NextSectionRva and before adding it. SetDirectory can
 * be called at any time before Build. Build changes no member, so it can be repeated, or called
 * again after more sections were added.
 */
#pragma once
// Assembles a small valid PE32 or PE32+ image for tests: DOS header, NT headers
// with sixteen data directories, and sections laid out one after the other
// (virtual addresses from 0x1000 in 0x1000 steps, raw data in 0x200 steps).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

class PeBuilder {
 public:
  static constexpr uint32_t kFileAlign = 0x200;
  static constexpr uint32_t kSectionAlign = 0x1000;
  // Bounds the section count: the 40-byte section headers start at 0x178 (PE32) or 0x188 (PE32+),
  // so 16 or 15 of them fit before the raw data at 0x400.
  static constexpr uint32_t kHeadersSize = 0x400;

  explicit PeBuilder(bool pe32plus = false) : m_64(pe32plus) {}

  // RVA the next AddSection call will give its section (for data holding RVAs).
  uint32_t NextSectionRva() const { return kSectionAlign * static_cast<uint32_t>(m_sections.size() + 1); }

  // Each section gets a single 0x1000 slot whatever its size, so data must not exceed 0x1000 bytes
  // or it would overlap the next section's addresses.
  uint32_t AddSection(const std::string& name, std::vector<uint8_t> data, uint32_t characteristics = 0x40000040) {
    Section s{name, std::move(data), NextSectionRva(), characteristics};
    m_sections.push_back(std::move(s));
    return m_sections.back().rva;
  }
  // The index must be 0 to 15; it is not checked.
  void SetDirectory(int index, uint32_t rva, uint32_t size) {
    m_dirs[index][0] = rva;
    m_dirs[index][1] = size;
  }

  std::vector<uint8_t> Build() const {
    std::vector<Section> sections = m_sections;
    // The entry point needs a section to lie in. The filler goes into the local copy, so
    // m_sections stays empty and the next AddSection still gets 0x1000.
    if (sections.empty()) sections.push_back(Section{".text", {0xC3}, kSectionAlign, 0x60000020});
    std::vector<uint8_t> b(kHeadersSize, 0);
    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, 0x3C, 0x80);
    const uint32_t nt = 0x80;
    std::memcpy(&b[nt], "PE\0\0", 4);
    const uint32_t coff = nt + 4;
    // 16 directories of 8 bytes follow the fixed part: 112 + 128 = 240, or 96 + 128 = 224.
    const uint16_t optSize = m_64 ? 240 : 224;
    Put16(b, coff, m_64 ? 0x8664 : 0x14C);
    Put16(b, coff + 2, static_cast<uint16_t>(sections.size()));
    Put32(b, coff + 4, 0x5F000000);
    Put16(b, coff + 16, optSize);
    Put16(b, coff + 18, m_64 ? 0x0022 : 0x0102);
    const uint32_t opt = coff + 20;
    Put16(b, opt, m_64 ? 0x20B : 0x10B);
    b[opt + 2] = 14;  // linker version
    Put32(b, opt + 16, sections[0].rva);  // entry point
    Put32(b, opt + 20, sections[0].rva);  // base of code
    if (m_64) {
      Put32(b, opt + 24, 0x40000000);
      Put32(b, opt + 28, 0x1);  // image base 0x140000000
    } else {
      Put32(b, opt + 28, 0x400000);
    }
    Put32(b, opt + 32, kSectionAlign);
    Put32(b, opt + 36, kFileAlign);
    Put16(b, opt + 40, 6);  // OS version
    Put16(b, opt + 48, 6);  // subsystem version
    // Ends at the slot after the last section: 0x10 bytes at 0x2000 give 0x3000.
    const uint32_t last = sections.back().rva + Align(static_cast<uint32_t>(sections.back().data.size()), kSectionAlign);
    Put32(b, opt + 56, last);  // size of image
    Put32(b, opt + 60, kHeadersSize);
    Put16(b, opt + 68, 3);  // console
    Put16(b, opt + 70, 0x8140);
    const uint32_t stackOff = opt + 72;
    // The four stack and heap sizes take 8 bytes each in PE32+ and 4 in PE32, which moves the
    // directory count from offset 92 to 108.
    if (m_64) {
      Put32(b, stackOff, 0x100000);
      Put32(b, stackOff + 8, 0x1000);
      Put32(b, stackOff + 16, 0x100000);
      Put32(b, stackOff + 24, 0x1000);
      Put32(b, opt + 108, 16);
    } else {
      Put32(b, stackOff, 0x100000);
      Put32(b, stackOff + 4, 0x1000);
      Put32(b, stackOff + 8, 0x100000);
      Put32(b, stackOff + 12, 0x1000);
      Put32(b, opt + 92, 16);
    }
    const uint32_t dirs = opt + (m_64 ? 112 : 96);
    for (int i = 0; i < 16; ++i) {
      Put32(b, dirs + i * 8, m_dirs[i][0]);
      Put32(b, dirs + i * 8 + 4, m_dirs[i][1]);
    }
    uint32_t sec = opt + optSize;
    uint32_t raw = kHeadersSize;
    for (const Section& s : sections) {
      // Longer names are cut to 8 bytes; shorter ones keep the zeros already there.
      std::memcpy(&b[sec], s.name.data(), std::min<size_t>(8, s.name.size()));
      Put32(b, sec + 8, static_cast<uint32_t>(s.data.size()));
      Put32(b, sec + 12, s.rva);
      const uint32_t rawSize = Align(static_cast<uint32_t>(s.data.size()), kFileAlign);
      Put32(b, sec + 16, rawSize);
      Put32(b, sec + 20, raw);
      Put32(b, sec + 36, s.characteristics);
      // The vector must grow before the copy. Five bytes of data take 0x200 in the file, zero
      // padded, so a section after one at 0x400 starts at 0x600.
      b.resize(raw + rawSize, 0);
      std::memcpy(&b[raw], s.data.data(), s.data.size());
      raw += rawSize;
      sec += 40;
    }
    return b;
  }

  static void Put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
  }
  // Writes the lowest byte first, as PE fields need, whatever the host's byte order. The vector
  // must already reach off + 3.
  static void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  // Rounds up to a multiple of a, which must not be 0: with 0x200, 0x201 becomes 0x400, while 0
  // stays 0.
  static uint32_t Align(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

 private:
  struct Section {
    std::string name;
    std::vector<uint8_t> data;
    uint32_t rva;
    uint32_t characteristics;
  };
  bool m_64;
  std::vector<Section> m_sections;
  uint32_t m_dirs[16][2] = {};
};

}  // namespace testsupport
