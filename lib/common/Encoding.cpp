#include "common/Encoding.h"

void StringToComplementBytes(const CString& text, CByteArray& bytes) {
  bytes.clear();
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(~(c & 0xFF)));
    bytes.push_back(static_cast<uint8_t>(~(c >> 8)));
  }
}

void ComplementBytesToString(CByteArray& bytes, CString& text) {
  for (auto& b : bytes) b = static_cast<uint8_t>(~b);
  text.assign(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
}
