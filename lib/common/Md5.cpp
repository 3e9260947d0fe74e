/*
 * Computes MD5 digests of a file opened by path, of an already held file, or of memory, and
 * returns them as hex text. Each route starts a context, feeds it pieces of any length and
 * finishes it; whole 64-byte blocks go to OpenSSL's block function, while buffering, bit count and
 * padding are handled here. The output is cleared first, so it stays empty on failure. The file
 * routes overwrite the caller's context, which therefore must not be shared by concurrent calls.
 */
#include "common/Md5.h"

#include "platform/fs/PinnedPath.h"

#define OPENSSL_SUPPRESS_DEPRECATED  // the block function alone, over our own context
#include <openssl/md5.h>

#include <cstring>
#include <new>
#include <vector>

#include "platform/fs/FileSystem.h"
#include "platform/text/Format.h"

namespace {

// The finished digest as 32 upper-case hex digits.
CString DigestHex(const Md5Context& ctx) {
  CString hex;
  for (uint8_t b : ctx.digest) hex += Format(u"%02X", b);
  return hex;
}

}  // namespace

void Md5Init(Md5Context& ctx) {
  std::memset(&ctx, 0, sizeof ctx);
  ctx.state[0] = 0x67452301;
  ctx.state[1] = 0xEFCDAB89;
  ctx.state[2] = 0x98BADCFE;
  ctx.state[3] = 0x10325476;
}

// Only the four state words pass through the OpenSSL context; its own counters and buffer play no
// part.
void Md5Transform(uint32_t state[4], const uint8_t block[64]) {
  MD5_CTX c;
  std::memset(&c, 0, sizeof c);
  c.A = state[0];
  c.B = state[1];
  c.C = state[2];
  c.D = state[3];
  MD5_Transform(&c, block);
  state[0] = c.A;
  state[1] = c.B;
  state[2] = c.C;
  state[3] = c.D;
}

void Md5Update(Md5Context& ctx, const void* data, size_t length) {
  const auto* in = static_cast<const uint8_t*>(data);
  // Bytes still waiting in the buffer, taken before the count grows. With 10 waiting and 200 new,
  // 54 complete the first block, two blocks are hashed straight from the input, and 18 stay
  // buffered.
  size_t index = (ctx.count[0] >> 3) & 0x3F;
  const uint64_t bits = (uint64_t{ctx.count[1]} << 32 | ctx.count[0]) + uint64_t{length} * 8;
  ctx.count[0] = static_cast<uint32_t>(bits);
  ctx.count[1] = static_cast<uint32_t>(bits >> 32);
  size_t i = 0;
  const size_t partLen = 64 - index;
  if (length >= partLen) {
    std::memcpy(ctx.buffer + index, in, partLen);
    Md5Transform(ctx.state, ctx.buffer);
    for (i = partLen; i + 63 < length; i += 64) Md5Transform(ctx.state, in + i);
    index = 0;
  }
  if (length > i) std::memcpy(ctx.buffer + index, in + i, length - i);
}

void Md5Final(Md5Context& ctx) {
  // The length is saved before padding, because Md5Update counts the padding too.
  uint8_t bits[8];
  for (int i = 0; i < 4; ++i) {
    bits[i] = static_cast<uint8_t>(ctx.count[0] >> (8 * i));
    bits[4 + i] = static_cast<uint8_t>(ctx.count[1] >> (8 * i));
  }
  static const uint8_t padding[64] = {0x80};
  const size_t index = (ctx.count[0] >> 3) & 0x3F;
  // Pads to 56 bytes modulo 64, leaving room for the length: 3 waiting bytes take 53, but 60 take
  // 60 and spill into another block. The result is 1 to 64, within the padding array.
  const size_t padLen = index < 56 ? 56 - index : 120 - index;
  Md5Update(ctx, padding, padLen);
  Md5Update(ctx, bits, 8);
  // Low byte first, whatever the host's byte order.
  for (int i = 0; i < 16; ++i) ctx.digest[i] = static_cast<uint8_t>(ctx.state[i / 4] >> (8 * (i % 4)));
}

bool FileMd5Hex(Md5Context& ctx, const CString& path, CString& out) {
  out.clear();
  wfs::File f;
  if (!f.Open(path, wfs::Access::Read, wfs::Disposition::OpenExisting, wfs::SHARE_READ | wfs::SHARE_WRITE)) return false;
  Md5Init(ctx);
  std::vector<uint8_t> chunk;
  try {
    chunk.resize(16384);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (;;) {
    size_t got = 0;
    if (!f.Read(chunk.data(), chunk.size(), &got)) return false;
    if (got == 0) break;
    Md5Update(ctx, chunk.data(), got);
  }
  f.Close();
  Md5Final(ctx);
  out = DigestHex(ctx);
  return true;
}

bool HeldFileMd5Hex(Md5Context& ctx, const wfs::PinnedPath& file, uint64_t maxBytes, CString& out) {
  out.clear();
  Md5Init(ctx);
  if (!wfs::ReadHeld(file, maxBytes, [&](const uint8_t* p, size_t n) {
        Md5Update(ctx, p, n);
        return true;
      }))
    return false;
  Md5Final(ctx);
  out = DigestHex(ctx);
  return true;
}

bool BufferMd5Hex(const void* data, size_t length, CString& out) {
  out.clear();
  // Null is refused even with length zero; a valid pointer with length zero gives the digest of
  // empty input.
  if (!data) return false;
  Md5Context ctx;
  Md5Init(ctx);
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const size_t piece = length < 16384 ? length : 16384;
    Md5Update(ctx, p, piece);
    p += piece;
    length -= piece;
  }
  Md5Final(ctx);
  out = DigestHex(ctx);
  return true;
}
