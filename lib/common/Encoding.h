#pragma once
// Byte-level text encodings shared by the record files and the registry:
// the complemented string form and the protected registry values.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/text/Text.h"

using CByteArray = std::vector<uint8_t>;

// The text's UTF-16LE bytes, each complemented (x ^ 0xFF).
void StringToComplementBytes(const CString& text, CByteArray& bytes);
// Complements every byte of the array in place and takes its first (size / 2)
// UTF-16LE units as the text; an odd last byte is ignored.
void ComplementBytesToString(CByteArray& bytes, CString& text);
