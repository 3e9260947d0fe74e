// The version-resource reader: resource directory walk and VS_VERSIONINFO block, on
// arbitrary bytes taken as a whole PE image, as a program file read piece by piece,
// as an ELF file of this build and as a bare block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/pe/PeImage.h"
#include "platform/pe/VersionInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pe::VersionInfo vi;
  if (vi.Parse(std::span<const uint8_t>(data, size))) {
    std::u16string s;
    for (auto [lang, cp] : vi.Translations()) (void)lang, (void)cp;
    vi.QueryString(u"\\StringFileInfo\\040904b0\\FileVersion", s);
    pe::VsFixedFileInfo fixed;
    vi.FixedInfo(fixed);
  }
  pe::PeImage img;
  if (img.Parse(data, size)) {
    std::vector<uint8_t> block;
    if (pe::FindVersionResource(img, block)) {
      pe::VersionInfo inner;
      inner.Parse(block);
    }
  }
  // As a program file is read: headers first, then its resource section.
  {
    std::vector<uint8_t> block;
    const auto readAt = [&](uint64_t offset, uint8_t* out, size_t n) {
      if (offset > size || n > size - offset) return false;
      std::copy_n(data + offset, n, out);
      return true;
    };
    if (pe::FindVersionResource(readAt, size, block)) {
      pe::VersionInfo inner;
      inner.Parse(block);
    }
  }
  std::vector<uint8_t> record;
  if (pe::FindElfVersionRecord(std::span<const uint8_t>(data, size), record)) {
    pe::VersionInfo inner;
    inner.Parse(record);
  }
  return 0;
}
