#include "platform/fs/HostName.h"

#include <cstdint>

namespace wfs {
namespace {

// Bytes that never stand for themselves in a Windows name. NUL is never in a host name.
bool NeedsStandIn(unsigned char b) {
  if (b == 0) return false;
  if (b < 0x20 || b >= 0x80) return true;
  switch (b) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return false;
  }
}

bool IsStandIn(uint32_t cp) {
  return cp >= kHostByteBase && cp <= kHostByteBase + 0xFF && NeedsStandIn(static_cast<unsigned char>(cp - kHostByteBase));
}

}  // namespace

std::u16string FromHostName(std::string_view host) {
  std::u16string out;
  out.reserve(host.size());
  for (size_t i = 0; i < host.size();) {
    const unsigned char c = static_cast<unsigned char>(host[i]);
    if (c == '/') {
      out.push_back(u'\\');
      ++i;
      continue;
    }
    uint32_t cp = 0;
    bool wellFormed = false;
    const size_t len = text::ReadUtf8(host, i, cp, wellFormed);
    // A stray byte, or a character that would read as a stand-in, goes byte by byte.
    if (!wellFormed || (len == 1 ? NeedsStandIn(c) : IsStandIn(cp))) {
      out.push_back(static_cast<char16_t>(kHostByteBase + c));
      ++i;
      continue;
    }
    text::AppendUtf16(out, cp);
    i += len;
  }
  return out;
}

std::string ToHostName(WStr win) {
  std::string out;
  out.reserve(win.size());
  for (size_t i = 0; i < win.size(); ++i) {
    const uint32_t cp = win[i];
    if (cp == u'\\' || cp == u'/') {
      out.push_back('/');
      continue;
    }
    if (IsStandIn(cp)) {
      out.push_back(static_cast<char>(cp - kHostByteBase));
      continue;
    }
    text::AppendUtf8(out, text::ReadUtf16(win, i));
  }
  return out;
}

bool IsSingleName(WStr name) {
  return !name.empty() && name != u"." && name != u".." && name.find_first_of(std::u16string_view(u"\\/\0", 3)) == WStr::npos;
}

}  // namespace wfs
