#pragma once
// Wide text is UTF-16 everywhere (file, registry and wire formats depend on it).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using CString = std::u16string;   // the class library's wide string
using CStringA = std::string;     // its narrow string
using WStr = std::u16string_view;

namespace text {

// The "ANSI code page" of narrow text; UTF-8 in this build, changed here only.
std::string ToAnsi(WStr s);
std::u16string FromAnsi(std::string_view s);

// Strict UTF conversions; invalid sequences become U+FFFD.
std::string ToUtf8(WStr s);
std::u16string FromUtf8(std::string_view s);

// The code points under those conversions, for text that maps some of them otherwise.
// The UTF-8 sequence at s[i]: its length by its lead and continuation bytes (0 when they
// form none), its code point in cp, and whether it is well-formed (shortest form, no
// surrogate, at most U+10FFFF).
size_t ReadUtf8(std::string_view s, size_t i, uint32_t& cp, bool& wellFormed);
// The code point at s[i], a surrogate pair read as one and an unpaired surrogate as
// U+FFFD; i is left on its last unit.
uint32_t ReadUtf16(WStr s, size_t& i);
void AppendUtf8(std::string& out, uint32_t cp);
void AppendUtf16(std::u16string& out, uint32_t cp);

// Windows ordinal ignore-case folding: upper-case each UTF-16 unit.
char16_t ToUpper(char16_t c);
char16_t ToLower(char16_t c);
std::u16string Upper(WStr s);
std::u16string Lower(WStr s);
int CompareNoCase(WStr a, WStr b);  // <0, 0, >0 like _wcsicmp
bool EqualsNoCase(WStr a, WStr b);
size_t FindNoCase(WStr hay, WStr needle, size_t from = 0);  // npos when absent
bool StartsWithNoCase(WStr s, WStr prefix);
bool EndsWithNoCase(WStr s, WStr suffix);

// Small string helpers in the class library's spirit.
std::u16string Trim(WStr s);
std::u16string TrimRight(WStr s, WStr chars = u" \t\r\n");
std::u16string TrimLeft(WStr s, WStr chars = u" \t\r\n");
std::u16string ReplaceAll(WStr s, WStr from, WStr to);
// _wtoi: leading blanks and a sign, digits until the first non-digit, 0 when none.
long WToI(WStr s);
long long WToI64(WStr s);
// wcstoul-like parsing in a base; returns false when no digit was read.
bool ParseUInt(WStr s, unsigned long long& out, int base = 10);
// C string length of a fixed buffer of units (stops at the first 0).
size_t Length(const char16_t* s, size_t max);

// Windows-style wildcard match ('*' and '?'), case-insensitive, as FindFirstFile matches names.
bool WildcardMatch(WStr pattern, WStr name);

}  // namespace text
