/*
 * Reads shell link files into memory and answers path queries from the result. Load limits the
 * file's size and hands the bytes to Parse, which moves one offset through the sections in their
 * fixed order: header, item-id list, LinkInfo, strings, extra blocks. Header flags tell which
 * sections to read, and a length is checked before the offset moves past it. GetPath prefers the
 * environment-variable target over the LinkInfo path and, unless the raw form is asked for,
 * expands it against the process environment at the time of the call.
 */
#include "platform/shell/ShellLink.h"

#include <cstring>

#include "platform/fs/FileSystem.h"

extern char** environ;

namespace shell {
namespace {

constexpr uint8_t kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// Both the value the file must state in its first four bytes and the offset at which the sections
// after the header begin.
constexpr uint32_t kHeaderSize = 0x4C;

constexpr uint32_t HasLinkTargetIDList = 0x1;
constexpr uint32_t HasLinkInfo = 0x2;
constexpr uint32_t HasName = 0x4;
constexpr uint32_t HasRelativePath = 0x8;
constexpr uint32_t HasWorkingDir = 0x10;
constexpr uint32_t HasArguments = 0x20;
constexpr uint32_t HasIconLocation = 0x40;
constexpr uint32_t IsUnicode = 0x80;
constexpr uint32_t ForceNoLinkInfo = 0x100;
constexpr uint32_t HasExpString = 0x200;

constexpr uint32_t VolumeIDAndLocalBasePath = 0x1;
constexpr uint32_t CommonNetworkRelativeLinkAndPathSuffix = 0x2;
constexpr uint32_t kEnvironmentBlock = 0xA0000001;

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : m_b(b) {}
  bool U16(size_t off, uint16_t& v) const {
    // Comparing what is left, rather than off + 2, cannot overflow for a huge off; off is tested
    // first so that the subtraction does not wrap.
    if (off > m_b.size() || m_b.size() - off < 2) return false;
    v = static_cast<uint16_t>(m_b[off] | (m_b[off + 1] << 8));
    return true;
  }
  bool U32(size_t off, uint32_t& v) const {
    if (off > m_b.size() || m_b.size() - off < 4) return false;
    v = static_cast<uint32_t>(m_b[off]) | (static_cast<uint32_t>(m_b[off + 1]) << 8) |
        (static_cast<uint32_t>(m_b[off + 2]) << 16) | (static_cast<uint32_t>(m_b[off + 3]) << 24);
    return true;
  }
  // A zero-terminated narrow string starting at off, inside [off, end).
  bool Narrow(size_t off, size_t end, std::u16string& out) const {
    if (end > m_b.size() || off >= end) return false;
    const auto* p = m_b.data() + off;
    // The search ends at end, so a string without a terminator fails instead of running into the
    // next field, and out keeps its old value.
    const void* z = std::memchr(p, 0, end - off);
    if (!z) return false;
    out = text::FromAnsi(std::string_view(reinterpret_cast<const char*>(p), static_cast<const uint8_t*>(z) - p));
    return true;
  }
  // A zero-terminated UTF-16 string starting at off, inside [off, end).
  bool Wide(size_t off, size_t end, std::u16string& out) const {
    if (end > m_b.size() || off >= end) return false;
    out.clear();
    // The bound keeps both bytes of a unit in range, so an odd last byte is ignored. On failure
    // out may already hold the units read so far.
    for (size_t i = off; i + 1 < end; i += 2) {
      const char16_t c = static_cast<char16_t>(m_b[i] | (m_b[i + 1] << 8));
      if (c == 0) return true;
      out.push_back(c);
    }
    return false;
  }
  size_t Size() const { return m_b.size(); }

 private:
  std::span<const uint8_t> m_b;
};

// The target path of a LinkInfo structure at off (size checked by the caller).
bool ReadLinkInfo(const Reader& r, size_t off, size_t size, std::u16string& path) {
  const size_t end = off + size;
  uint32_t headerSize, flags, localBase, netLink, suffix;
  if (!r.U32(off + 4, headerSize) || !r.U32(off + 8, flags) || !r.U32(off + 16, localBase) ||
      !r.U32(off + 20, netLink) || !r.U32(off + 24, suffix))
    return false;
  if (headerSize < 0x1C || headerSize > size) return false;
  uint32_t localBaseW = 0, suffixW = 0;
  // Only a header of at least 0x24 bytes has room for the two wide-string offsets; where they are
  // non-zero they win over the narrow ones.
  if (headerSize >= 0x24 && (!r.U32(off + 28, localBaseW) || !r.U32(off + 32, suffixW))) return false;
  std::u16string suffixText;
  if (suffixW) {
    if (suffixW >= size || !r.Wide(off + suffixW, end, suffixText)) return false;
  } else if (suffix) {
    if (suffix >= size || !r.Narrow(off + suffix, end, suffixText)) return false;
  }
  if (flags & VolumeIDAndLocalBasePath) {
    std::u16string base;
    if (localBaseW) {
      if (localBaseW >= size || !r.Wide(off + localBaseW, end, base)) return false;
    } else if (localBase >= size || !r.Narrow(off + localBase, end, base)) {
      return false;
    }
    // No separator is added, unlike in the network case below: "C:\Tools\" and "app.exe" join only
    // because the base brings its own backslash.
    path = base + suffixText;
    return true;
  }
  if (flags & CommonNetworkRelativeLinkAndPathSuffix) {
    if (netLink >= size) return false;
    const size_t n = off + netLink;
    uint32_t netSize, netNameOff;
    if (!r.U32(n, netSize) || !r.U32(n + 8, netNameOff)) return false;
    if (netSize < 0x14 || netSize > size - netLink || netNameOff >= netSize) return false;
    std::u16string net;
    // A name offset beyond 0x14 means the fixed part is longer and holds a wide-name offset at
    // byte 20, which is used instead of the narrow name.
    if (netNameOff > 0x14) {
      uint32_t netNameW;
      if (!r.U32(n + 20, netNameW) || netNameW >= netSize || !r.Wide(n + netNameW, n + netSize, net)) return false;
    } else if (!r.Narrow(n + netNameOff, n + netSize, net)) {
      return false;
    }
    path = suffixText.empty() ? net : net + u"\\" + suffixText;
    return true;
  }
  return false;
}

}  // namespace

bool ShellLink::Load(WStr path) {
  wfs::File f;
  if (!f.Open(path, wfs::Access::Read, wfs::Disposition::OpenExisting, wfs::SHARE_READ | wfs::SHARE_WRITE)) return false;
  const int64_t size = f.Size();
  // The limit of 1 MiB is applied before the buffer is allocated. A failure to open, size or read
  // the file leaves a previously loaded link unchanged, since only Parse resets the members.
  if (size < 0 || static_cast<uint64_t>(size) > MAX_LINK_FILE_SIZE) {
    win::SetLastError(win::ERROR_INVALID_DATA);
    return false;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (!bytes.empty() && !f.ReadExact(bytes.data(), bytes.size())) return false;
  return Parse(bytes);
}

bool ShellLink::Parse(std::span<const uint8_t> bytes) {
  *this = ShellLink();
  const Reader r(bytes);
  uint32_t headerSize, flags, showCommand;
  // The length test has to come before memcmp, which reads bytes 4 to 19 straight from the buffer.
  if (!r.U32(0, headerSize) || headerSize != kHeaderSize || bytes.size() < kHeaderSize ||
      std::memcmp(bytes.data() + 4, kLinkClsid, 16) != 0 || !r.U32(20, flags) || !r.U32(60, showCommand)) {
    win::SetLastError(win::ERROR_INVALID_DATA);
    return false;
  }
  m_showCommand = showCommand;
  size_t off = kHeaderSize;
  auto bad = [] {
    win::SetLastError(win::ERROR_INVALID_DATA);
    return false;
  };
  if (flags & HasLinkTargetIDList) {
    uint16_t idListSize;
    // U16 has proved that off + 2 lies within the bytes, so the subtraction cannot wrap. The list
    // is skipped unread: a size of 20 moves off from 76 to 98.
    if (!r.U16(off, idListSize) || bytes.size() - off - 2 < idListSize) return bad();
    off += 2 + idListSize;
  }
  if ((flags & HasLinkInfo) && !(flags & ForceNoLinkInfo)) {
    uint32_t size;
    if (!r.U32(off, size) || size < 0x1C || size > bytes.size() - off) return bad();
    std::u16string path;
    // Bad contents cost only this path; the outer size was checked, so parsing goes on behind the
    // block.
    if (ReadLinkInfo(r, off, size, path)) m_linkInfoPath = path;
    off += size;
  }
  const bool unicode = flags & IsUnicode;
  // This is the order of the strings in the file; another order would fill the wrong members.
  const std::pair<uint32_t, std::u16string*> strings[] = {{HasName, &m_name},
                                                          {HasRelativePath, &m_relativePath},
                                                          {HasWorkingDir, &m_workingDir},
                                                          {HasArguments, &m_arguments},
                                                          {HasIconLocation, &m_iconLocation}};
  for (const auto& [flag, target] : strings) {
    if (!(flags & flag)) continue;
    uint16_t count;
    if (!r.U16(off, count)) return bad();
    off += 2;
    // count is in characters: 5 of them take 10 bytes in a Unicode link and 5 bytes otherwise.
    const size_t bytesLen = unicode ? size_t{count} * 2 : count;
    if (bytes.size() - off < bytesLen) return bad();
    target->clear();
    if (unicode) {
      for (size_t i = 0; i < count; ++i)
        target->push_back(static_cast<char16_t>(bytes[off + 2 * i] | (bytes[off + 2 * i + 1] << 8)));
    } else {
      *target = text::FromAnsi(std::string_view(reinterpret_cast<const char*>(bytes.data() + off), count));
    }
    off += bytesLen;
  }
  // Extra data blocks, up to the terminal block (size < 4).
  while (flags & HasExpString) {
    uint32_t blockSize, signature;
    if (!r.U32(off, blockSize) || blockSize < 4) break;
    // Size and signature need 8 bytes; the minimum also ensures that off advances and the loop
    // ends.
    if (blockSize < 8 || blockSize > bytes.size() - off || !r.U32(off + 4, signature)) return bad();
    // 0x314 is 8 + 260 + 520: size and signature, the narrow target, then the wide one of 260
    // units. The narrow target is used when the wide one is empty or unterminated.
    if (signature == kEnvironmentBlock && blockSize >= 0x314) {
      std::u16string wide, narrow;
      if (r.Wide(off + 8 + 260, off + 8 + 260 + 520, wide) && !wide.empty()) m_envTarget = wide;
      else if (r.Narrow(off + 8, off + 8 + 260, narrow)) m_envTarget = narrow;
      break;
    }
    off += blockSize;
  }
  return true;
}

std::u16string ShellLink::GetPath(DWORD flags, size_t bufferChars) const {
  std::u16string p;
  if (!m_envTarget.empty()) p = (flags & SLGP_RAWPATH) ? m_envTarget : ExpandEnvironmentStrings(m_envTarget);
  else p = m_linkInfoPath;
  // Has to come before bufferChars - 1, which would wrap for 0 and cut nothing. One unit is kept
  // for the terminator, so 260 allows 259.
  if (bufferChars == 0) return {};
  if (p.size() > bufferChars - 1) p.resize(bufferChars - 1);
  return p;
}

std::u16string ExpandEnvironmentStrings(WStr in) {
  std::u16string out;
  size_t i = 0;
  while (i < in.size()) {
    const size_t start = in.find(u'%', i);
    if (start == WStr::npos) break;
    const size_t end = in.find(u'%', start + 1);
    if (end == WStr::npos) break;
    out.append(in.substr(i, start - i));
    const std::u16string name(in.substr(start + 1, end - start - 1));
    bool found = false;
    if (!name.empty()) {
      for (char** e = environ; e && *e && !found; ++e) {
        const std::u16string var = text::FromUtf8(*e);
        const size_t eq = var.find(u'=');
        if (eq != std::u16string::npos && text::EqualsNoCase(var.substr(0, eq), name)) {
          // The value is copied as it is; a %NAME% inside it is not expanded again.
          out += var.substr(eq + 1);
          found = true;
        }
      }
    }
    if (found) {
      i = end + 1;
    } else {
      // With NOPE unset, "%NOPE%TEMP%" copies "%NOPE" and resumes at index 5, so %TEMP% is still
      // expanded.
      out.append(in.substr(start, end - start));
      i = end;  // the closing '%' may open the next name
    }
  }
  out.append(in.substr(i));
  return out;
}

}  // namespace shell
