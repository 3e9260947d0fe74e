// UTF-8 <-> UTF-16 conversion never fails and round-trips whatever it decoded; a host
// name has one Windows form, free of control characters, that maps back to its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/fs/HostName.h"
#include "platform/text/Format.h"
#include "platform/text/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string wide = text::FromUtf8(bytes);
  if (text::FromUtf8(text::ToUtf8(wide)) != wide) std::abort();
  if (bytes.find('\0') == std::string_view::npos) {
    const std::u16string win = wfs::FromHostName(bytes);
    if (wfs::ToHostName(win) != bytes) std::abort();
    for (char16_t c : win)
      if (c < 0x20) std::abort();
  }
  // Any format text is harmless, whatever the arguments.
  (void)text::Format(wide, 1, u"x", "y", 2.5);
  return 0;
}
