// The protected registry value decoder and Base64 on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/Encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string narrow(reinterpret_cast<const char*>(data), size);

  // Base64Decode never writes past its capacity, whatever the text.
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{3}, size / 2, size}) {
    std::vector<uint8_t> buf(capacity + 8, 0xA5);
    size_t got = capacity;
    const bool ok = Base64Decode(narrow.size(), narrow.data(), buf.data(), &got);
    if (ok && got > capacity) std::abort();
    for (size_t i = capacity; i < buf.size(); ++i)
      if (buf[i] != 0xA5) std::abort();
  }

  // Wide text made of the bytes taken in pairs.
  CString wide(size / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  for (const CString& text : {wide, text::FromAnsi(narrow)}) {
    CString out = u"\x1";
    if (DecryptRegistryString(out, text)) {
      CString enc, back;
      if (out.size() <= 365 && (!Util::EncryptString(out, enc) || !DecryptRegistryString(back, enc) || back != out))
        std::abort();
    } else if (out != u"\x1") {
      std::abort();
    }
  }
  return 0;
}
