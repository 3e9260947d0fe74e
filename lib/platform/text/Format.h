/*
 * Packs each printf argument into a tagged FormatArg, so the formatter knows the argument's real
 * type and need not rely on the format string for it. Format and FormatA build the array through
 * the MakeArg overloads and hand it to FormatArgs or FormatNarrowArgs. Text is held as a view and
 * not copied, so the strings must outlive the call.
 */
#pragma once
// One formatter with the Windows wide-printf meaning of conversions:
// %s/%ls/%ws wide text, %S/%hs narrow text, %ld/%lu 32-bit, %I64d/%lld 64-bit.
// Type-safe: an argument that does not fit its conversion is printed sensibly.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace text {

// kind tells which member holds the real value. Integers fill both i and u, so signed and unsigned
// conversions can each read their own. Members that were not set stay zero or empty, and that is
// what a mismatched conversion finds.
struct FormatArg {
  enum Kind { Int, UInt, Double, Wide, Narrow, Pointer };
  explicit FormatArg(Kind k) : kind(k) {}
  Kind kind;
  long long i = 0;
  unsigned long long u = 0;
  double d = 0;
  std::u16string_view w;
  std::string_view n;
  const void* p = nullptr;
};

inline FormatArg MakeArg(const std::u16string& s) { FormatArg a{FormatArg::Wide}; a.w = s; return a; }
inline FormatArg MakeArg(std::u16string_view s) { FormatArg a{FormatArg::Wide}; a.w = s; return a; }
inline FormatArg MakeArg(const char16_t* s) {
  FormatArg a{FormatArg::Wide};
  a.w = s ? std::u16string_view(s) : std::u16string_view(u"(null)");
  return a;
}
inline FormatArg MakeArg(char16_t* s) { return MakeArg(static_cast<const char16_t*>(s)); }
inline FormatArg MakeArg(const std::string& s) { FormatArg a{FormatArg::Narrow}; a.n = s; return a; }
inline FormatArg MakeArg(std::string_view s) { FormatArg a{FormatArg::Narrow}; a.n = s; return a; }
inline FormatArg MakeArg(const char* s) {
  FormatArg a{FormatArg::Narrow};
  a.n = s ? std::string_view(s) : std::string_view("(null)");
  return a;
}
inline FormatArg MakeArg(char* s) { return MakeArg(static_cast<const char*>(s)); }
inline FormatArg MakeArg(char16_t c) { FormatArg a{FormatArg::UInt}; a.u = c; a.i = c; return a; }
inline FormatArg MakeArg(char c) { FormatArg a{FormatArg::Int}; a.i = c; a.u = static_cast<unsigned char>(c); return a; }
inline FormatArg MakeArg(bool b) { FormatArg a{FormatArg::Int}; a.i = b; a.u = b; return a; }
template <typename T>
  requires std::is_integral_v<T> || std::is_enum_v<T>
FormatArg MakeArg(T v) {
  // is_signed is false for an enum, so enums are tagged UInt. An int of -1 gives i = -1 and u with
  // all 64 bits set.
  FormatArg a{std::is_signed_v<T> ? FormatArg::Int : FormatArg::UInt};
  a.i = static_cast<long long>(v);
  a.u = static_cast<unsigned long long>(v);
  return a;
}
template <typename T>
  requires std::is_floating_point_v<T>
FormatArg MakeArg(T v) { FormatArg a{FormatArg::Double}; a.d = static_cast<double>(v); return a; }
// Character pointers are excluded so that they reach the text overloads. u carries the address,
// which %p prints.
template <typename T>
  requires(!std::is_same_v<std::remove_cv_t<T>, char> && !std::is_same_v<std::remove_cv_t<T>, char16_t>)
FormatArg MakeArg(T* p) { FormatArg a{FormatArg::Pointer}; a.p = p; a.u = reinterpret_cast<uintptr_t>(p); return a; }

// wideDefault: whether plain %s means wide text (wide printf) or narrow (narrow printf).
std::u16string FormatArgs(std::u16string_view fmt, const FormatArg* args, size_t count, bool wideDefault = true);

template <typename... A>
std::u16string Format(std::u16string_view fmt, const A&... args) {
  // The extra last element keeps the array from having zero length when there are no arguments;
  // the count passed on leaves it out.
  const FormatArg list[] = {MakeArg(args)..., FormatArg{FormatArg::Int}};
  return FormatArgs(fmt, list, sizeof...(A), true);
}

// Narrow printf meaning (%s narrow, %S wide); the result is UTF-8.
std::string FormatNarrowArgs(std::string_view fmt, const FormatArg* args, size_t count);
template <typename... A>
std::string FormatA(std::string_view fmt, const A&... args) {
  const FormatArg list[] = {MakeArg(args)..., FormatArg{FormatArg::Int}};
  return FormatNarrowArgs(fmt, list, sizeof...(A));
}

}  // namespace text

using text::Format;
using text::FormatA;
