#pragma once
// zlib streams (RFC 1950) of whole buffers: upload bodies are deflated, the
// policy answer is inflated.
#include <cstddef>
#include <cstdint>
#include <vector>

// A zlib stream of the input at best compression; false and no output on any
// zlib failure. out holds exactly outLength bytes.
bool CompressBuffer(size_t n, const uint8_t* input, std::vector<uint8_t>& out, size_t& outLength);

// Inflates a whole zlib stream. True only when the stream ends properly within
// 100 x n bytes of output; out then holds the outLength bytes followed by one 0
// (so it can be read as a C string). False, with no output, for a damaged or cut
// stream or one that inflates to more than that.
bool UncompressBuffer(size_t n, const uint8_t* input, std::vector<uint8_t>& out, size_t& outLength);
