// Shell link files come from users' folders: any bytes must parse or be refused cleanly.
#include <cstddef>
#include <cstdint>

#include "platform/shell/ShellLink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  shell::ShellLink link;
  if (link.Parse(std::span<const uint8_t>(data, size))) {
    (void)link.GetPath(shell::SLGP_RAWPATH);
    (void)link.GetPath(0, 16);
  }
  return 0;
}
