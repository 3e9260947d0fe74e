#pragma once
// Small string helpers shared by both services.
#include <vector>

#include "platform/text/Text.h"

// Appends the non-empty pieces of text between delimiters to list (the whole text,
// even empty, when the delimiter does not occur). True when the delimiter occurred.
// An empty delimiter never occurs.
bool SplitString(const CString& text, const CString& delimiter, std::vector<CString>& list);

namespace Util {
// The text with every occurrence of piece removed (also those that removal brings
// together); an empty piece removes nothing.
CString RemoveAll(const CString& text, const CString& piece);
}  // namespace Util
