/*
 * Converts text between UTF-8 and UTF-16, folds case, and offers case-blind comparison, trimming,
 * number parsing and wildcard matching on UTF-16 strings. The conversions read one code point at a
 * time with ReadUtf8 or ReadUtf16 and write it with the matching Append function, so malformed
 * input turns into U+FFFD on the way. The case-blind functions rest on ToUpper, which maps one
 * unit to one unit and so keeps lengths and indexes unchanged.
 */
#include "platform/text/Text.h"

#include <algorithm>

namespace text {

// i must be below s.size(), since the lead byte is read unchecked; cont checks the bounds for the
// later bytes. The lead's high bits choose the length and each continuation byte adds six bits: C3
// A9 gives (3 << 6) | 0x29 = 0xE9. When 0 is returned cp is left as it was, and the caller must
// step on by itself.
size_t ReadUtf8(std::string_view s, size_t i, uint32_t& cp, bool& wellFormed) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  const unsigned char c = at(i);
  if (c < 0x80) {
    cp = c;
    wellFormed = true;
    return 1;
  }
  if ((c & 0xE0) == 0xC0 && cont(i + 1)) {
    cp = ((c & 0x1Fu) << 6) | (at(i + 1) & 0x3Fu);
    wellFormed = cp >= 0x80;
    return 2;
  }
  if ((c & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
    cp = ((c & 0x0Fu) << 12) | ((at(i + 1) & 0x3Fu) << 6) | (at(i + 2) & 0x3Fu);
    wellFormed = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
    return 3;
  }
  if ((c & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    cp = ((c & 0x07u) << 18) | ((at(i + 1) & 0x3Fu) << 12) | ((at(i + 2) & 0x3Fu) << 6) | (at(i + 3) & 0x3Fu);
    wellFormed = cp >= 0x10000 && cp <= 0x10FFFF;
    return 4;
  }
  wellFormed = false;
  return 0;
}

uint32_t ReadUtf16(WStr s, size_t& i) {
  const uint32_t cp = s[i];
  // The high surrogate gives the upper ten bits and the low one the lower ten: D83D DE00 becomes
  // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Stepping i onto the low unit lets the caller's own
  // ++i pass the whole pair.
  if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
    ++i;
    return 0x10000 + ((cp - 0xD800) << 10) + (s[i] - 0xDC00);
  }
  return cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp;
}

// cp is not checked here, so callers must pass a valid code point. 0x20AC takes the three-byte
// branch and gives E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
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

void AppendUtf16(std::u16string& out, uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

std::string ToUtf8(WStr s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) AppendUtf8(out, ReadUtf16(s, i));
  return out;
}

std::u16string FromUtf8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    bool wellFormed = false;
    const size_t len = ReadUtf8(s, i, cp, wellFormed);
    AppendUtf16(out, wellFormed ? cp : 0xFFFD);
    // A length of 0 must still move one byte, or the loop would never end. A malformed sequence
    // with a length is skipped whole, so ED A0 80 gives one U+FFFD, while a cut-off E2 82 gives
    // two.
    i += len == 0 ? 1 : len;
  }
  return out;
}

std::string ToAnsi(WStr s) { return ToUtf8(s); }
std::u16string FromAnsi(std::string_view s) { return FromUtf8(s); }

char16_t ToUpper(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c == 0xB5) return 0x39C;
  // Latin Extended-A: mostly even upper / odd lower pairs, with two shifted runs.
  if (c >= 0x100 && c <= 0x17F) {
    // In these runs the upper-case letter is the odd one, so 0x13A goes to 0x139; in the ordinary
    // pairs 0x101 goes to 0x100.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 0) ? static_cast<char16_t>(c - 1) : c;
    if (c == 0x131) return u'I';
    if (c == 0x17F) return u'S';
    if (c == 0x138 || c == 0x149) return c;
    return (c % 2 == 1) ? static_cast<char16_t>(c - 1) : c;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 0x20);
  return c;
}

// Not an exact inverse of ToUpper: 0xB5, 0x131 and 0x17F have upper forms that do not lead back to
// them.
char16_t ToLower(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 0x20);
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F) {
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? static_cast<char16_t>(c + 1) : c;
    if (c == 0x130) return u'i';
    if (c == 0x138 || c == 0x149 || c == 0x17F || c == 0x131) return c;
    return (c % 2 == 0) ? static_cast<char16_t>(c + 1) : c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return static_cast<char16_t>(c + 0x20);
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 0x20);
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 0x50);
  if (c >= 0xFF21 && c <= 0xFF3A) return static_cast<char16_t>(c + 0x20);
  return c;
}

std::u16string Upper(WStr s) {
  std::u16string r(s);
  for (auto& c : r) c = ToUpper(c);
  return r;
}

std::u16string Lower(WStr s) {
  std::u16string r(s);
  for (auto& c : r) c = ToLower(c);
  return r;
}

// Folds both sides unit by unit and lets the first difference decide. When one string is a prefix
// of the other the shorter sorts first, so "ab" against "ABC" gives -1.
int CompareNoCase(WStr a, WStr b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = ToUpper(a[i]);
    const char16_t y = ToUpper(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool EqualsNoCase(WStr a, WStr b) { return a.size() == b.size() && CompareNoCase(a, b) == 0; }

size_t FindNoCase(WStr hay, WStr needle, size_t from) {
  if (needle.empty()) return from <= hay.size() ? from : std::u16string::npos;
  if (hay.size() < needle.size()) return std::u16string::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && ToUpper(hay[i + k]) == ToUpper(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::u16string::npos;
}

bool StartsWithNoCase(WStr s, WStr prefix) {
  return s.size() >= prefix.size() && CompareNoCase(s.substr(0, prefix.size()), prefix) == 0;
}

bool EndsWithNoCase(WStr s, WStr suffix) {
  return s.size() >= suffix.size() && CompareNoCase(s.substr(s.size() - suffix.size()), suffix) == 0;
}

std::u16string TrimLeft(WStr s, WStr chars) {
  const size_t b = s.find_first_not_of(chars);
  return b == WStr::npos ? std::u16string() : std::u16string(s.substr(b));
}

std::u16string TrimRight(WStr s, WStr chars) {
  const size_t e = s.find_last_not_of(chars);
  return e == WStr::npos ? std::u16string() : std::u16string(s.substr(0, e + 1));
}

// TrimRight's temporary string lives until the end of the full expression, so the view TrimLeft
// takes of it stays valid while the result is copied.
std::u16string Trim(WStr s) { return TrimLeft(TrimRight(s)); }

std::u16string ReplaceAll(WStr s, WStr from, WStr to) {
  // An empty from would be found at pos each time without moving it, and the loop would not end.
  if (from.empty()) return std::u16string(s);
  std::u16string r;
  size_t pos = 0;
  for (;;) {
    const size_t f = s.find(from, pos);
    if (f == WStr::npos) break;
    r.append(s.substr(pos, f - pos));
    r.append(to);
    // The search goes on behind the match, so inserted text is not searched again: replacing "aa"
    // by "b" in "aaa" gives "ba".
    pos = f + from.size();
  }
  r.append(s.substr(pos));
  return r;
}

static bool IsBlank(char16_t c) { return c == u' ' || (c >= 9 && c <= 13); }

long long WToI64(WStr s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) neg = s[i++] == u'-';
  unsigned long long v = 0;
  while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
    if (v < (1ULL << 62)) v = v * 10 + static_cast<unsigned>(s[i] - u'0');
    ++i;
  }
  if (v > static_cast<unsigned long long>(INT64_MAX)) v = static_cast<unsigned long long>(INT64_MAX);
  return neg ? -static_cast<long long>(v) : static_cast<long long>(v);
}

// Clamps to 32 bits even where long is wider: "3000000000" gives 2147483647.
long WToI(WStr s) {
  const long long v = WToI64(s);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<long>(v);
}

bool ParseUInt(WStr s, unsigned long long& out, int base) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  if (base == 16 && i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) i += 2;
  unsigned long long v = 0;
  bool any = false;
  for (; i < s.size(); ++i) {
    int d;
    const char16_t c = s[i];
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (c >= u'a' && c <= u'z') d = c - u'a' + 10;
    else if (c >= u'A' && c <= u'Z') d = c - u'A' + 10;
    else break;
    // Letters up to z have digit values, so this test ends the number at the first one outside the
    // base: "12F" is 12 in base 10 and 303 in base 16.
    if (d >= base) break;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    any = true;
  }
  out = v;
  return any;
}

size_t Length(const char16_t* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

// Greedy matching with one point of return: star is the last '*' met and mark the name position
// where the text after it is tried. On a mismatch that '*' takes one more unit and matching
// restarts behind it. For "a*c" and "abcbc" the first 'c' matches, is given up because the name
// goes on, and the last 'c' ends the match.
bool WildcardMatch(WStr p, WStr n) {
  size_t pi = 0, ni = 0, star = WStr::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == u'?' || ToUpper(p[pi]) == ToUpper(n[ni]))) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == u'*') {
      star = pi++;
      mark = ni;
    } else if (star != WStr::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == u'*') ++pi;
  // "*.*" matches names without a dot too, as on Windows.
  if (pi + 1 == p.size() && p[pi] == u'.' ) return true;
  if (pi + 2 == p.size() && p[pi] == u'.' && p[pi + 1] == u'*') return true;
  return pi == p.size();
}

}  // namespace text
