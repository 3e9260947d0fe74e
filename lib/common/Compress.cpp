/*
 * Deflates and inflates whole in-memory buffers with zlib. Both functions clear the caller's
 * outputs first, work in a local buffer and move it to out only once zlib has reported the end of
 * the stream, so any failure leaves out empty and outLength 0.
 */
#include "common/Compress.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

bool CompressBuffer(size_t n, const uint8_t* input, std::vector<uint8_t>& out, size_t& outLength) {
  out.clear();
  outLength = 0;
  if (input == nullptr && n != 0) return false;
  // Keeps 4 * n + 1024 within uInt, since the buffer size is cast to avail_out below.
  if (n > std::numeric_limits<uInt>::max() / 4 - 1024) return false;
  std::vector<uint8_t> buf;
  try {
    buf.resize(4 * n + 1024);
  } catch (const std::bad_alloc&) {
    return false;
  }
  z_stream zs{};
  if (deflateInit(&zs, Z_BEST_COMPRESSION) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(input);
  zs.avail_in = static_cast<uInt>(n);
  zs.next_out = buf.data();
  zs.avail_out = static_cast<uInt>(buf.size());
  // The whole input goes through in one call, so any result but Z_STREAM_END means the stream is
  // incomplete.
  const int rc = deflate(&zs, Z_FINISH);
  const size_t total = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return false;
  buf.resize(total);
  out = std::move(buf);
  outLength = total;
  return true;
}

bool UncompressBuffer(size_t n, const uint8_t* input, std::vector<uint8_t>& out, size_t& outLength) {
  out.clear();
  outLength = 0;
  if (input == nullptr || n == 0) return false;
  if (n > std::numeric_limits<uInt>::max() / 100) return false;
  const size_t cap = 100 * n;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  std::vector<uint8_t> buf;
  zs.next_in = const_cast<Bytef*>(input);
  zs.avail_in = static_cast<uInt>(n);
  int rc = Z_OK;
  // Grow the output as needed, instead of reserving the whole cap up front; one
  // byte past the cap tells an over-long stream from one that fills it exactly.
  const size_t limit = cap + 1;
  try {
    while (rc == Z_OK) {
      const size_t have = zs.total_out;
      if (have >= limit) break;
      // For n = 10 the limit is 1001, so a single step covers it; for n = 1000 the steps are 16384
      // bytes until less than that remains of 100001.
      const size_t step = std::min(limit - have, std::max<size_t>(4 * n, 16384));
      buf.resize(have + step);
      zs.next_out = buf.data() + have;
      zs.avail_out = static_cast<uInt>(step);
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // input used up, stream not ended
    }
  } catch (const std::bad_alloc&) {
    rc = Z_MEM_ERROR;
  }
  const size_t total = zs.total_out;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || total > cap) return false;
  buf.resize(total + 1);
  buf[total] = 0;
  out = std::move(buf);
  outLength = total;
  return true;
}
