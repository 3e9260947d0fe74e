#pragma once
// File version resources: GetFileVersionInfoSizeW / GetFileVersionInfoW (the
// RT_VERSION resource of a PE file, found through its resource directory) and
// VerQueryValueW over the VS_VERSIONINFO block. Every offset, count and length comes
// from the file and is checked; a malformed block or directory is refused.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/pe/PeImage.h"
#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace pe {

constexpr uint16_t RT_VERSION = 16;
constexpr uint16_t VS_VERSION_INFO = 1;
constexpr uint32_t VS_FFI_SIGNATURE = 0xFEEF04BD;
// A version block larger than this is refused.
constexpr uint32_t MAX_VERSION_BLOCK = 1u << 20;

// The bytes of the image's version resource (the first RT_VERSION entry, preferring
// id 1, in its first language). False with ERROR_RESOURCE_TYPE_NOT_FOUND (1813) when
// it has none, ERROR_INVALID_DATA when its resource directory is malformed.
constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
bool FindVersionResource(const PeImage& image, std::vector<uint8_t>& block);
// The same for a program file of `fileSize` bytes read through `readAt`: only its
// headers and the section holding the resource directory are read.
bool FindVersionResource(const ReadAtFn& readAt, uint64_t fileSize, std::vector<uint8_t>& block);
// GetFileVersionInfoW of a file: false when it is neither a PE image nor an ELF file
// of this build, or has no valid block. Our own programs and libraries are ELF files
// that carry the block in the section ".tov_version" (platform/pe/VersionRecord.h);
// only their headers and that section are read.
bool GetFileVersionInfo(WStr path, std::vector<uint8_t>& block);

// The ".tov_version" section of a 64-bit little-endian ELF file, through `read`
// (offset, size, out: false when those bytes are not there). False with
// ERROR_RESOURCE_TYPE_NOT_FOUND when there is no such section, ERROR_INVALID_DATA
// when the headers are malformed.
using ReadAt = std::function<bool(uint64_t offset, size_t size, uint8_t* out)>;
bool FindElfVersionRecord(const ReadAt& read, uint64_t fileSize, std::vector<uint8_t>& block);
bool FindElfVersionRecord(std::span<const uint8_t> file, std::vector<uint8_t>& block);

struct VsFixedFileInfo {
  uint32_t signature = 0, structVersion = 0;
  uint32_t fileVersionMS = 0, fileVersionLS = 0, productVersionMS = 0, productVersionLS = 0;
  uint32_t fileFlagsMask = 0, fileFlags = 0, fileOS = 0, fileType = 0, fileSubtype = 0;
  uint32_t fileDateMS = 0, fileDateLS = 0;
};

// A parsed VS_VERSIONINFO block.
class VersionInfo {
 public:
  VersionInfo() = default;
  // The parsed entries point into the object's own copy of the block.
  VersionInfo(const VersionInfo&) = delete;
  VersionInfo& operator=(const VersionInfo&) = delete;
  VersionInfo(VersionInfo&&) = default;
  VersionInfo& operator=(VersionInfo&&) = default;

  bool Parse(std::span<const uint8_t> block);

  // VerQueryValueW with sub-blocks such as "\", "\VarFileInfo\Translation" and
  // "\StringFileInfo\040904b0\FileVersion" (keys compare without regard to case).
  // False when the block has no such entry.
  bool QueryValue(WStr subBlock, std::span<const uint8_t>& value, bool& isText) const;
  // A text entry's value, cut at its first zero unit.
  bool QueryString(WStr subBlock, std::u16string& out) const;
  // "\VarFileInfo\Translation" as (language, code page) pairs, in order.
  std::vector<std::pair<uint16_t, uint16_t>> Translations() const;
  bool FixedInfo(VsFixedFileInfo& out) const;

 private:
  struct Node {
    std::u16string key;
    bool text = false;
    std::span<const uint8_t> value;
    std::vector<Node> children;
  };
  static bool ParseNode(std::span<const uint8_t> b, size_t off, size_t end, int depth, Node& out, size_t& next);
  std::vector<uint8_t> m_bytes;
  Node m_root;
  bool m_valid = false;
};

}  // namespace pe
