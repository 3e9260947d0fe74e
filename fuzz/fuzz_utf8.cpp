// UTF-8 <-> UTF-16 conversion never fails and round-trips whatever it decoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/text/Format.h"
#include "platform/text/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string wide = text::FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  if (text::FromUtf8(text::ToUtf8(wide)) != wide) std::abort();
  // Any format text is harmless, whatever the arguments.
  (void)text::Format(wide, 1, u"x", "y", 2.5);
  return 0;
}
