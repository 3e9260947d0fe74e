#pragma once
// Shell link (.lnk) files for tests: a LinkInfo local base path and, optionally,
// arguments and an environment-variable block.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A shell link with a LinkInfo local base path and, optionally, an environment block.
inline std::vector<uint8_t> MakeShellLink(const std::string& basePath, const std::u16string& envTarget = u"",
                                          const std::u16string& args = u"") {
  std::vector<uint8_t> b(0x4C, 0);
  auto put32 = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  b[0] = 0x4C;
  const uint8_t clsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  std::copy(clsid, clsid + 16, b.begin() + 4);
  uint32_t flags = 0x2 | 0x80;  // HasLinkInfo, IsUnicode
  if (!args.empty()) flags |= 0x20;
  if (!envTarget.empty()) flags |= 0x200;
  put32(20, flags);
  put32(60, 1);
  // LinkInfo: header 0x1C, volume id (minimal), local base path, empty suffix.
  const size_t li = b.size();
  const uint32_t volOff = 0x1C, volSize = 0x11;
  const uint32_t baseOff = volOff + volSize;
  const uint32_t suffixOff = baseOff + static_cast<uint32_t>(basePath.size()) + 1;
  const uint32_t size = suffixOff + 1;
  b.resize(li + size, 0);
  put32(li, size);
  put32(li + 4, 0x1C);
  put32(li + 8, 1);
  put32(li + 12, volOff);
  put32(li + 16, baseOff);
  put32(li + 24, suffixOff);
  put32(li + volOff, volSize);
  std::copy(basePath.begin(), basePath.end(), b.begin() + li + baseOff);
  if (!args.empty()) {
    b.push_back(static_cast<uint8_t>(args.size()));
    b.push_back(0);
    for (char16_t c : args) {
      b.push_back(static_cast<uint8_t>(c));
      b.push_back(static_cast<uint8_t>(c >> 8));
    }
  }
  if (!envTarget.empty()) {
    const size_t e = b.size();
    b.resize(e + 0x314, 0);
    put32(e, 0x314);
    put32(e + 4, 0xA0000001);
    for (size_t i = 0; i < envTarget.size(); ++i) {
      b[e + 8 + 260 + 2 * i] = static_cast<uint8_t>(envTarget[i]);
      b[e + 8 + 260 + 2 * i + 1] = static_cast<uint8_t>(envTarget[i] >> 8);
    }
  }
  b.resize(b.size() + 4, 0);  // terminal block
  return b;
}

}  // namespace testsupport
