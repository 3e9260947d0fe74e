/*
 * Lays out version resources byte by byte in growing vectors, so a test can choose the strings,
 * languages and version numbers a parser will meet. Block nests calls to Node from the innermost
 * strings outwards, because a parent's length field can only be filled in once its children are
 * complete. Section puts the finished block behind a three-level resource directory, and Image
 * places that section in a PE file. Numbers are written low byte first through Put16, Put32 and
 * Set16. Nothing is kept between calls: the bytes returned by one step are the input of the next.
 */
#pragma once
// Builds version resources for tests: a VS_VERSIONINFO block with string tables and a
// translation list, the resource section that holds it (type 16, id 1, one language),
// and a whole PE image around it.
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/PeBuilder.h"

namespace testsupport {

struct VersionTable {
  uint16_t language = 0x0409;
  uint16_t codePage = 0x04B0;
  std::vector<std::pair<std::u16string, std::u16string>> strings;
};

class VersionResourceBuilder {
 public:
  // One block: header, key, value (text counts UTF-16 units with the zero), children.
  static std::vector<uint8_t> Node(const std::u16string& key, const std::vector<uint8_t>& value, bool text,
                                   uint16_t valueLength, const std::vector<std::vector<uint8_t>>& children) {
    // Length, value length and type are six bytes left at zero here and set at the end, when the
    // total size is known.
    std::vector<uint8_t> b(6, 0);
    for (char16_t c : key) Put16(b, c);
    Put16(b, 0);
    Pad(b);
    b.insert(b.end(), value.begin(), value.end());
    for (const auto& c : children) {
      // Padding goes in front of each child and not after the last one, so a block's own length
      // leaves out the filler that follows it in its parent.
      Pad(b);
      b.insert(b.end(), c.begin(), c.end());
    }
    // The field has 16 bits, so a block must stay below 65536 bytes for its length to be right.
    Set16(b, 0, static_cast<uint16_t>(b.size()));
    Set16(b, 2, valueLength);
    Set16(b, 4, text ? 1 : 0);
    return b;
  }
  static std::vector<uint8_t> Text(const std::u16string& s) {
    std::vector<uint8_t> v;
    for (char16_t c : s) Put16(v, c);
    Put16(v, 0);
    return v;
  }
  static std::vector<uint8_t> Block(const std::vector<VersionTable>& tables,
                                    const std::vector<std::pair<uint16_t, uint16_t>>& translations,
                                    uint32_t fileVersionMS = 0x00010002, uint32_t fileVersionLS = 0x00030004) {
    std::vector<uint8_t> fixed;
    for (uint32_t v : {0xFEEF04BDu, 0x00010000u, fileVersionMS, fileVersionLS, fileVersionMS, fileVersionLS, 0x3Fu, 0u,
                       0x40004u, 1u, 0u, 0u, 0u})
      Put32(fixed, v);
    std::vector<std::vector<uint8_t>> tableNodes;
    for (const auto& t : tables) {
      std::vector<std::vector<uint8_t>> strings;
      // Text values are measured in UTF-16 units with the closing zero: "1.0" gives 4, though it
      // takes 8 bytes.
      for (const auto& [k, v] : t.strings)
        strings.push_back(Node(k, Text(v), true, static_cast<uint16_t>(v.size() + 1), {}));
      char key[9];
      // Eight hex digits and the zero fill the nine chars: language 0x0409 with code page 0x04B0
      // gives "040904b0".
      std::snprintf(key, sizeof key, "%04x%04x", t.language, t.codePage);
      tableNodes.push_back(Node(std::u16string(key, key + 8), {}, true, 0, strings));
    }
    std::vector<uint8_t> trans;
    // Four bytes per pair, language first: 0x0409 and 0x04B0 become 09 04 B0 04. This value is
    // binary, so its length is given in bytes.
    for (auto [l, c] : translations) {
      Put16(trans, l);
      Put16(trans, c);
    }
    std::vector<std::vector<uint8_t>> top;
    if (!tables.empty()) top.push_back(Node(u"StringFileInfo", {}, true, 0, tableNodes));
    top.push_back(Node(u"VarFileInfo", {}, true, 0,
                       {Node(u"Translation", trans, false, static_cast<uint16_t>(trans.size()), {})}));
    // The version words hold two numbers each, the high half first: the defaults 0x00010002 and
    // 0x00030004 read as 1.2.3.4.
    return Node(u"VS_VERSION_INFO", fixed, false, static_cast<uint16_t>(fixed.size()), top);
  }
  // A resource section at sectionRva: root -> type 16 -> id 1 -> language 0x409 -> data.
  static std::vector<uint8_t> Section(uint32_t sectionRva, const std::vector<uint8_t>& block) {
    std::vector<uint8_t> s;
    auto dir = [&](uint32_t id, uint32_t target) {
      // The 14 zero bytes end with the count of named entries, so each directory with its one
      // entry takes 14 + 2 + 4 + 4 = 24 bytes. The offsets 24, 48 and 72 below follow from that.
      for (int i = 0; i < 14; ++i) s.push_back(0);
      Put16(s, 1);  // one id entry
      Put32(s, id);
      Put32(s, target);
    };
    // The high bit marks a target that is another directory; without it the target is a data
    // entry. Targets count from the start of the section.
    dir(16, 0x80000000u | 24);       // root at 0, next directory at 24
    dir(1, 0x80000000u | 48);        // name level at 24
    dir(0x409, 72);                  // language level at 48 -> data entry at 72
    // Unlike the directory targets, this is an address in the image, hence the added sectionRva.
    // 88 is 72 plus the 16 bytes of the data entry.
    Put32(s, sectionRva + 88);       // data entry: RVA of the block
    Put32(s, static_cast<uint32_t>(block.size()));
    Put32(s, 0);
    Put32(s, 0);
    s.insert(s.end(), block.begin(), block.end());
    return s;
  }
  static std::vector<uint8_t> Image(const std::vector<uint8_t>& block) {
    PeBuilder pe;
    pe.AddSection(".text", {0xC3}, 0x60000020);
    // Taken after .text and before .rsrc is added, because the section's bytes must contain the
    // address it will get.
    const uint32_t rva = pe.NextSectionRva();
    const auto sec = Section(rva, block);
    pe.AddSection(".rsrc", sec);
    pe.SetDirectory(2, rva, static_cast<uint32_t>(sec.size()));
    return pe.Build();
  }

  static void Put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  }
  static void Put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // Overwrites two bytes that must already exist; it does not grow the vector.
  static void Set16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
  }
  static void Pad(std::vector<uint8_t>& b) {
    while (b.size() % 4) b.push_back(0);
  }
};

}  // namespace testsupport
