#include "common/StringUtil.h"

bool SplitString(const CString& text, const CString& delimiter, std::vector<CString>& list) {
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
    if (at > pos) list.push_back(text.substr(pos, at - pos));
    pos = at + delimiter.size();
    if (pos >= text.size()) return true;
  }
}

CString Util::RemoveAll(const CString& text, const CString& piece) {
  CString s = text;
  if (piece.empty()) return s;
  for (size_t at = s.find(piece); at != CString::npos; at = s.find(piece, at >= piece.size() ? at - piece.size() + 1 : 0)) {
    s.erase(at, piece.size());
  }
  return s;
}
