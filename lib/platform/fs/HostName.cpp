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

// The code point of the well-formed UTF-8 sequence at s[i] (shortest form, no surrogate,
// at most U+10FFFF) and its length; 0 when there is none.
size_t DecodeOne(std::string_view s, size_t i, uint32_t& cp) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  const unsigned char c = at(i);
  if ((c & 0xE0) == 0xC0 && cont(i + 1)) {
    cp = ((c & 0x1Fu) << 6) | (at(i + 1) & 0x3Fu);
    return cp >= 0x80 ? 2 : 0;
  }
  if ((c & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
    cp = ((c & 0x0Fu) << 12) | ((at(i + 1) & 0x3Fu) << 6) | (at(i + 2) & 0x3Fu);
    return cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF) ? 3 : 0;
  }
  if ((c & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    cp = ((c & 0x07u) << 18) | ((at(i + 1) & 0x3Fu) << 12) | ((at(i + 2) & 0x3Fu) << 6) | (at(i + 3) & 0x3Fu);
    return cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 0;
  }
  return 0;
}

void PutUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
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
    uint32_t cp = c;
    const size_t len = c < 0x80 ? 1 : DecodeOne(host, i, cp);
    // A stray byte, or a character that would read as a stand-in, goes byte by byte.
    if (len == 0 || (len == 1 ? NeedsStandIn(c) : IsStandIn(cp))) {
      out.push_back(static_cast<char16_t>(kHostByteBase + c));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string ToHostName(WStr win) {
  std::string out;
  out.reserve(win.size());
  for (size_t i = 0; i < win.size(); ++i) {
    uint32_t cp = win[i];
    if (cp == u'\\' || cp == u'/') {
      out.push_back('/');
      continue;
    }
    if (IsStandIn(cp)) {
      out.push_back(static_cast<char>(cp - kHostByteBase));
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < win.size() && win[i + 1] >= 0xDC00 && win[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (win[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    PutUtf8(out, cp);
  }
  return out;
}

bool IsSingleName(WStr name) {
  return !name.empty() && name != u"." && name != u".." && name.find_first_of(std::u16string_view(u"\\/\0", 3)) == WStr::npos;
}

}  // namespace wfs
