/*
 * Splits, joins, cleans and converts strings without keeping any state. ReplaceDelimiter builds on
 * the splitting and takes its result as the sign whether there is anything to join, while
 * Utf8ToString decodes first and then trims by IsWideSpace, so wide blanks go as well.
 */
#include "common/StringUtil.h"

bool SplitString(const CString& text, const CString& delimiter, std::vector<CString>& list) {
  // An empty delimiter would be found at pos again and again without moving it on, and the loop
  // would not end.
  if (delimiter.empty()) {
    list.push_back(text);
    return false;
  }
  bool found = false;
  size_t pos = 0;
  for (;;) {
    const size_t at = text.find(delimiter, pos);
    if (at == CString::npos) {
      // The rest, or the whole text when nothing was split off.
      if (!found || pos < text.size()) list.push_back(text.substr(pos));
      return found;
    }
    found = true;
    // Neighbouring delimiters leave no empty piece: "a||b" split at "|" gives "a" and "b", and "|"
    // alone gives no piece but still returns true.
    if (at > pos) list.push_back(text.substr(pos, at - pos));
    pos = at + delimiter.size();
    if (pos >= text.size()) return true;
  }
}

CString Util::RemoveAll(const CString& text, const CString& piece) {
  CString s = text;
  if (piece.empty()) return s;
  // Steps back by one less than the piece's length, since a new match can start that far before
  // the cut: removing "ab" from "aabb" leaves "ab", which the search from 0 then finds and
  // removes.
  for (size_t at = s.find(piece); at != CString::npos; at = s.find(piece, at >= piece.size() ? at - piece.size() + 1 : 0)) {
    s.erase(at, piece.size());
  }
  return s;
}

bool Util::IsWideSpace(char16_t c) {
  // The wide space class: the C0 blanks, NEL, NBSP and the Unicode space separators
  // and line/paragraph separators.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return true;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

size_t Util::ToUtf8(WStr text, CStringA& out) {
  out = text::ToUtf8(text);
  return out.size();
}

void Util::Utf8ToString(const char* utf8, CString& out) {
  const CString decoded = utf8 ? text::FromUtf8(utf8) : CString();
  size_t begin = 0, end = decoded.size();
  while (begin < end && IsWideSpace(decoded[begin])) ++begin;
  while (end > begin && IsWideSpace(decoded[end - 1])) --end;
  out = decoded.substr(begin, end - begin);
}

void Util::AnsiToString(const char* ansi, CString& out) { out = ansi ? text::FromAnsi(ansi) : CString(); }

bool Util::Split(const CString& text, const CString& delimiter, std::vector<CString>& list) {
  return SplitString(text, delimiter, list);
}

void Util::ReplaceDelimiter(const CString& separator, const CString& text, CString& out, const CString& delimiter) {
  std::vector<CString> pieces;
  if (!Split(text, delimiter, pieces)) {
    out = text;
    return;
  }
  // Built apart from out, so that text and out may be the same string.
  CString joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) joined += separator;
    joined += pieces[i];
  }
  out = joined;
}
