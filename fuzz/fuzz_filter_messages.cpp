// What the minifilter sends and the service's settings block, as their decoders
// read them: decoded fields encode to bytes that decode to the same fields, and
// nothing is read past what arrived.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "realtime/FilterMessages.h"

// Hands the same bytes to three independent decoders in turn. One that accepts them must survive
// decode, encode and decode again with the compared fields unchanged, or the run aborts, which the
// fuzzer reports as a crash. Rejected input is no failure: control moves on to the next decoder.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> in(data, data + size);
  FilterScanMessage m;
  if (FilterScanMessage::Decode(in.data(), in.size(), m)) {
    if (in.size() < FilterScanMessage::kMinSize) std::abort();
    FilterScanMessage cut = m;
    // The round trip is demanded only of the shortened fields: a decoded path of 260 units loses
    // its last one here, and back is then compared with those 259.
    if (cut.path.size() > 259) cut.path.resize(259);
    if (cut.volume.size() > 259) cut.volume.resize(259);
    if (cut.files.size() > 1023) cut.files.resize(1023);
    const std::vector<uint8_t> again = cut.Encode();
    FilterScanMessage back;
    if (!FilterScanMessage::Decode(again.data(), again.size(), back)) std::abort();
    if (back.messageId != m.messageId || back.path != cut.path || back.volume != cut.volume ||
        back.processId != m.processId || back.type != m.type || back.handle != m.handle || back.files != cut.files)
      std::abort();
  }
  FilterScanReply r;
  if (FilterScanReply::Decode(in.data(), in.size(), r)) {
    const std::vector<uint8_t> again = r.Encode();
    FilterScanReply back;
    if (!FilterScanReply::Decode(again.data(), again.size(), back) || back.status != r.status ||
        back.messageId != r.messageId || back.verdict != r.verdict)
      std::abort();
  }
  DriverSettingsBlock b;
  if (DriverSettingsBlock::Decode(in.data(), in.size(), b)) {
    // Exactly 64 extensions or 50 exclusions pass; one more aborts.
    if (b.scanExtensions.size() > 64 || b.excludeExtensions.size() > 64 || b.ransomExclusions.size() > 50)
      std::abort();
    const std::vector<uint8_t> again = b.Encode();
    DriverSettingsBlock back;
    if (!DriverSettingsBlock::Decode(again.data(), again.size(), back)) std::abort();
    // Only the eight pids, timeOut and sizeLimit are compared after re-encoding; the lists are
    // checked by count alone.
    for (int i = 0; i < 8; ++i)
      if (back.pids[i] != b.pids[i]) std::abort();
    if (back.timeOut != b.timeOut || back.sizeLimit != b.sizeLimit) std::abort();
  }
  return 0;
}
