// What one read from a pipe returned, as a server or client splits it: accepted
// messages tile the bytes exactly, each with a consistent header, and each is seen
// at its own size, without reading past what arrived.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/PipeServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::pair<size_t, uint32_t>> parts;
  if (!SplitPipeMessages(data, size, parts)) {
    if (!parts.empty()) std::abort();
    return 0;
  }
  size_t next = 0;
  for (const auto& [off, len] : parts) {
    if (off != next || len < PipeMessageHeader::kSize || off + len > size) std::abort();
    PipeMessageHeader h;
    if (!PipeMessageHeader::Read(data + off, len, h) || h.size != len) std::abort();
    const PipeMessage m(data + off, len);
    if (m.Size() != len || m.Id() != h.id || m.Data() != data + off || m.PayloadSize() != len - PipeMessageHeader::kSize)
      std::abort();
    next = off + len;
  }
  if (next != size) std::abort();
  return 0;
}
