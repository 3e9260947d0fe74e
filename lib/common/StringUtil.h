#pragma once
// Small string helpers shared by both services.
#include <cstddef>
#include <vector>

#include "platform/text/Format.h"
#include "platform/text/Text.h"

// Appends the non-empty pieces of text between delimiters to list (the whole text,
// even empty, when the delimiter does not occur). True when the delimiter occurred.
// An empty delimiter never occurs.
bool SplitString(const CString& text, const CString& delimiter, std::vector<CString>& list);

namespace Util {
// The text with every occurrence of piece removed (also those that removal brings
// together); an empty piece removes nothing.
CString RemoveAll(const CString& text, const CString& piece);

// The UTF-8 bytes of the text in out (a std::string keeps the terminating 0 that
// request bodies are built around); returns their count without the 0.
size_t ToUtf8(WStr text, CStringA& out);
// Decodes NUL-terminated UTF-8 (invalid sequences become U+FFFD) and trims white
// space at both ends. A null pointer gives an empty string.
void Utf8ToString(const char* utf8, CString& out);
// Decodes NUL-terminated bytes in the ANSI code page. A null pointer gives an
// empty string.
void AnsiToString(const char* ansi, CString& out);
// SplitString under the name the exchanges use.
bool Split(const CString& text, const CString& delimiter, std::vector<CString>& list);
// When delimiter occurs in text: its non-empty pieces joined with separator;
// otherwise text unchanged.
void ReplaceDelimiter(const CString& separator, const CString& text, CString& out, const CString& delimiter);
// The class library's string formatting into out (the house formatter; the format
// is always a literal of ours).
template <typename... A>
void FormatString(CString& out, std::u16string_view format, const A&... args) {
  out = text::Format(format, args...);
}

// White space as the wide character class knows it, from a fixed table so the
// answer never depends on the C library's locale.
bool IsWideSpace(char16_t c);
}  // namespace Util
