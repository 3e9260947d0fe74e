// A policy answer from the server, inflated, decoded, parsed and walked into a
// PolicyRecord. The first byte picks the input: odd, the rest is the answer as
// received; even, the rest is the inflated text and is deflated first, so the
// parser and the key table see texts a real answer could carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/Compress.h"
#include "server/PolicyUpdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> answer(data + 1, data + size);
  if (!(data[0] & 1)) {
    size_t length = 0;
    std::vector<uint8_t> deflated;
    if (!CompressBuffer(answer.size(), answer.data(), deflated, length)) return 0;
    deflated.resize(length);
    answer.swap(deflated);
  }
  CPolicyUpdate policy;
  const bool read = policy.ReadAnswer(answer.data(), answer.size());
  if (read && policy.m_nReceivedSize != static_cast<int32_t>(answer.size())) std::abort();
  if (answer.size() > CPolicyUpdate::kAnswerBufferSize && (read || policy.m_nReceivedSize != 0)) std::abort();
  return 0;
}
