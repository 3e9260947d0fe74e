#pragma once
// MD5 (RFC 1321) with a caller-held context, and the hex digest of a file.
#include <cstddef>
#include <cstdint>

#include "platform/text/Text.h"

struct Md5Context {
  uint32_t count[2];   // bit count, low word then high word
  uint32_t state[4];
  uint8_t buffer[64];
  uint8_t digest[16];  // filled by Md5Final
};

// The standard start values: count 0, state 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476.
void Md5Init(Md5Context& ctx);
// One 64-byte block into the state.
void Md5Transform(uint32_t state[4], const uint8_t block[64]);
void Md5Update(Md5Context& ctx, const void* data, size_t length);
// Pads, appends the bit count and fills ctx.digest.
void Md5Final(Md5Context& ctx);

// 32 upper-case hex digits of the file's MD5; false and an empty text when the file
// cannot be opened or read. ctx is working space.
bool FileMd5Hex(Md5Context& ctx, const CString& path, CString& out);

namespace wfs {
class PinnedPath;
}
// The same for a file held open (wfs::PinnedPath): read through its descriptor from
// the start, and only when it holds at most maxBytes (counted as it is read, so a
// file that claims less than it holds is never read past the bound).
bool HeldFileMd5Hex(Md5Context& ctx, const wfs::PinnedPath& file, uint64_t maxBytes, CString& out);

// 32 upper-case hex digits of the MD5 of a byte buffer, fed in pieces of at most
// 16384 bytes. False and an empty text for a null buffer; an empty buffer that is
// not null has the digest of no bytes.
bool BufferMd5Hex(const void* data, size_t length, CString& out);
