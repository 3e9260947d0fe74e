/*
 * Expands a printf-style format over tagged arguments into UTF-16 text. FormatArgs scans the
 * format once, collects the flags, width, precision and length of a conversion in a Spec, and
 * takes arguments strictly in order. Number, Floating and AsText produce the body text, which Pad
 * then brings to the width. When arguments run out, a conversion gets an empty or zero body
 * instead of reading past the array. FormatNarrowArgs runs the same code on converted text, with
 * the roles of %c and %C exchanged.
 */
#include "platform/text/Format.h"

#include <cstdio>

#include "platform/text/Text.h"

namespace text {
namespace {

struct Spec {
  bool left = false, zero = false, plus = false, space = false, alt = false;
  // -1 means not given, which differs from 0: precision 0 cuts %s to nothing, -1 leaves it whole.
  int width = -1, precision = -1;
  enum Len { None, Short, Long32, Long64, Wide, Narrow } len = None;
  char16_t conv = 0;
};

void Pad(std::u16string& out, const std::u16string& body, const Spec& s, bool numeric) {
  const int w = s.width;
  if (w < 0 || static_cast<int>(body.size()) >= w) {
    out += body;
    return;
  }
  const size_t fill = static_cast<size_t>(w) - body.size();
  // Left alignment is tested first, so it wins when the zero flag is given too.
  if (s.left) {
    out += body;
    out.append(fill, u' ');
  } else if (s.zero && numeric) {
    // Zeros go after any sign or 0x prefix.
    size_t signLen = 0;
    // For %06d and -42 the fill is 3 and the sign is copied first, giving -00042. For %#08x and
    // 255 the body 0xff becomes 0x0000ff.
    if (!body.empty() && (body[0] == u'-' || body[0] == u'+' || body[0] == u' ')) signLen = 1;
    if (body.size() >= signLen + 2 && body[signLen] == u'0' && (body[signLen + 1] == u'x' || body[signLen + 1] == u'X')) signLen += 2;
    out.append(body, 0, signLen);
    out.append(fill, u'0');
    out.append(body, signLen, std::u16string::npos);
  } else {
    out.append(fill, u' ');
    out += body;
  }
}

// Each byte becomes one UTF-16 unit with no decoding, which suits the ASCII text that snprintf
// makes of numbers.
std::u16string Widen(const char* s) {
  std::u16string r;
  for (; *s; ++s) r.push_back(static_cast<unsigned char>(*s));
  return r;
}

std::u16string Number(const Spec& s, const FormatArg& a) {
  // Integer width: %ld and plain %d are 32-bit as on Windows; %I64/%ll 64-bit; %h 16-bit.
  char conv = static_cast<char>(s.conv);
  // A double loses its fraction here, so 3.9 prints as 3 under %d; without this the formatter
  // would reinterpret nothing and print 0.
  long long iv = a.kind == FormatArg::Double ? static_cast<long long>(a.d) : a.i;
  unsigned long long uv = a.kind == FormatArg::Double ? static_cast<unsigned long long>(static_cast<long long>(a.d)) : a.u;
  if (a.kind == FormatArg::Wide || a.kind == FormatArg::Narrow) iv = 0, uv = 0;
  const bool isSigned = conv == 'd' || conv == 'i';
  if (s.len != Spec::Long64) {
    if (s.len == Spec::Short) {
      iv = static_cast<int16_t>(iv);
      uv = static_cast<uint16_t>(uv);
    } else {
      // Only the low 32 bits count: 0x1FFFFFFFF prints as -1 under %d and as 4294967295 under %u.
      iv = static_cast<int32_t>(static_cast<uint32_t>(uv));
      uv = static_cast<uint32_t>(uv);
    }
  }
  char fmt[32];
  char* f = fmt;
  *f++ = '%';
  // The narrowed value is passed as 64 bits, hence the fixed "ll" below. The width is left out
  // because Pad applies it.
  if (s.plus) *f++ = '+';
  if (s.space) *f++ = ' ';
  if (s.alt) *f++ = '#';
  // The cap keeps the digits with their sign or prefix inside the 512 bytes of buf.
  if (s.precision >= 0) f += snprintf(f, 12, ".%d", s.precision > 400 ? 400 : s.precision);
  *f++ = 'l';
  *f++ = 'l';
  *f++ = conv;
  *f = 0;
  char buf[512];
  if (isSigned) snprintf(buf, sizeof buf, fmt, iv);
  else snprintf(buf, sizeof buf, fmt, uv);
  return Widen(buf);
}

std::u16string Floating(const Spec& s, const FormatArg& a) {
  double v = a.kind == FormatArg::Double ? a.d : (a.kind == FormatArg::Int ? static_cast<double>(a.i) : static_cast<double>(a.u));
  if (a.kind == FormatArg::Wide || a.kind == FormatArg::Narrow) v = 0;
  char fmt[32];
  char* f = fmt;
  *f++ = '%';
  if (s.plus) *f++ = '+';
  if (s.space) *f++ = ' ';
  if (s.alt) *f++ = '#';
  // A double has at most 309 digits before the point, so even %f with 100 decimals fits in buf.
  if (s.precision >= 0) f += snprintf(f, 12, ".%d", s.precision > 100 ? 100 : s.precision);
  *f++ = static_cast<char>(s.conv);
  *f = 0;
  char buf[512];
  snprintf(buf, sizeof buf, fmt, v);
  return Widen(buf);
}

std::u16string AsText(const FormatArg& a, bool wantWide) {
  switch (a.kind) {
    case FormatArg::Wide: return std::u16string(a.w);
    case FormatArg::Narrow: return FromAnsi(a.n);
    case FormatArg::Pointer: return a.p ? std::u16string() : std::u16string(u"(null)");
    // A number given to %s is printed in decimal, never used as an address.
    case FormatArg::Int: return Widen(std::to_string(a.i).c_str());
    case FormatArg::UInt: return Widen(std::to_string(a.u).c_str());
    case FormatArg::Double: {
      char buf[64];
      snprintf(buf, sizeof buf, "%g", a.d);
      return Widen(buf);
    }
  }
  (void)wantWide;
  return {};
}

}  // namespace

std::u16string FormatArgs(std::u16string_view fmt, const FormatArg* args, size_t count, bool wideDefault) {
  std::u16string out;
  out.reserve(fmt.size() + 16 * count);
  size_t next = 0;
  auto take = [&]() -> const FormatArg* { return next < count ? &args[next++] : nullptr; };
  for (size_t i = 0; i < fmt.size(); ++i) {
    const char16_t c = fmt[i];
    if (c != u'%') {
      out.push_back(c);
      continue;
    }
    const size_t start = i;
    Spec s;
    ++i;
    for (; i < fmt.size(); ++i) {
      const char16_t f = fmt[i];
      if (f == u'-') s.left = true;
      else if (f == u'0') s.zero = true;
      else if (f == u'+') s.plus = true;
      else if (f == u' ') s.space = true;
      else if (f == u'#') s.alt = true;
      else break;
    }
    if (i < fmt.size() && fmt[i] == u'*') {
      const FormatArg* a = take();
      s.width = a ? static_cast<int>(a->i) : 0;
      // A negative width means left alignment: %*d with -5 and 42 gives 42 and three blanks.
      if (s.width < 0) s.left = true, s.width = -s.width;
      ++i;
    } else {
      while (i < fmt.size() && fmt[i] >= u'0' && fmt[i] <= u'9') s.width = (s.width < 0 ? 0 : s.width) * 10 + (fmt[i++] - u'0');
    }
    // Bounds the fill that a single conversion can add to the output.
    if (s.width > 4096) s.width = 4096;
    if (i < fmt.size() && fmt[i] == u'.') {
      ++i;
      s.precision = 0;
      if (i < fmt.size() && fmt[i] == u'*') {
        const FormatArg* a = take();
        s.precision = a ? static_cast<int>(a->i) : 0;
        // A negative precision argument counts as none given, as in C.
        if (s.precision < 0) s.precision = -1;
        ++i;
      } else {
        while (i < fmt.size() && fmt[i] >= u'0' && fmt[i] <= u'9') s.precision = s.precision * 10 + (fmt[i++] - u'0');
      }
      if (s.precision > 1 << 20) s.precision = 1 << 20;
    }
    // Length modifiers.
    if (i + 2 < fmt.size() && fmt[i] == u'I' && fmt[i + 1] == u'6' && fmt[i + 2] == u'4') s.len = Spec::Long64, i += 3;
    else if (i + 2 < fmt.size() && fmt[i] == u'I' && fmt[i + 1] == u'3' && fmt[i + 2] == u'2') s.len = Spec::Long32, i += 3;
    else if (i + 1 < fmt.size() && fmt[i] == u'l' && fmt[i + 1] == u'l') s.len = Spec::Long64, i += 2;
    else if (i + 1 < fmt.size() && fmt[i] == u'h' && fmt[i + 1] == u'h') s.len = Spec::Short, i += 2;
    else if (i < fmt.size() && fmt[i] == u'l') s.len = Spec::Long32, ++i;
    else if (i < fmt.size() && fmt[i] == u'w') s.len = Spec::Wide, ++i;
    else if (i < fmt.size() && fmt[i] == u'h') s.len = Spec::Short, ++i;
    else if (i < fmt.size() && (fmt[i] == u'z' || fmt[i] == u'j' || fmt[i] == u'I')) s.len = Spec::Long64, ++i;
    else if (i < fmt.size() && fmt[i] == u'L') ++i;
    // The format ended inside a conversion, so its text is copied as it stands: "100%" prints as
    // "100%".
    if (i >= fmt.size()) {
      out.append(fmt.substr(start));
      break;
    }
    s.conv = fmt[i];
    switch (s.conv) {
      case u'%': out.push_back(u'%'); break;
      case u'd': case u'i': case u'u': case u'x': case u'X': case u'o': {
        const FormatArg* a = take();
        // An explicit precision turns zero fill off for integers: %05.2d of 7 gives three blanks
        // and 07.
        Pad(out, a ? Number(s, *a) : std::u16string(), s, s.precision < 0);
        break;
      }
      case u'f': case u'F': case u'e': case u'E': case u'g': case u'G': case u'a': case u'A': {
        const FormatArg* a = take();
        Pad(out, a ? Floating(s, *a) : std::u16string(), s, true);
        break;
      }
      case u'c': case u'C': {
        const FormatArg* a = take();
        std::u16string body;
        if (a) {
          // The conversion that is wide by default stays wide unless h is given; the other one is
          // narrow unless l or w is given. A narrow character keeps only its low byte.
          const bool wide = (s.conv == u'c') == wideDefault ? s.len != Spec::Short : s.len == Spec::Long32 || s.len == Spec::Wide;
          const unsigned long long v = a->kind == FormatArg::Int ? static_cast<unsigned long long>(a->i) : a->u;
          body.push_back(wide ? static_cast<char16_t>(v) : static_cast<char16_t>(static_cast<unsigned char>(v)));
        }
        Pad(out, body, s, false);
        break;
      }
      case u's': case u'S': case u'Z': {
        const FormatArg* a = take();
        std::u16string body = a ? AsText(*a, true) : std::u16string();
        // Precision cuts before the padding: %5.2s of "abc" gives three blanks and "ab". It counts
        // UTF-16 units.
        if (s.precision >= 0 && body.size() > static_cast<size_t>(s.precision)) body.resize(static_cast<size_t>(s.precision));
        Pad(out, body, s, false);
        break;
      }
      case u'p': {
        const FormatArg* a = take();
        char buf[32];
        snprintf(buf, sizeof buf, "%016llX", a ? a->u : 0ULL);
        Pad(out, Widen(buf), s, false);
        break;
      }
      // The argument is still consumed, so later conversions keep their own.
      case u'n': take(); break;  // never writes through a pointer
      // An unknown conversion is copied verbatim and takes no argument for itself, though a *
      // before it already has.
      default: out.append(fmt.substr(start, i - start + 1)); break;
    }
  }
  return out;
}

std::string FormatNarrowArgs(std::string_view fmt, const FormatArg* args, size_t count) {
  return ToUtf8(FormatArgs(FromUtf8(fmt), args, count, false));
}

}  // namespace text
