#pragma once
// Byte-level text encodings shared by the record files and the registry:
// the complemented string form, Base64 and the protected registry values
// (Base64 of AES-128-CBC over a length-prefixed, complemented string).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/text/Text.h"

using CByteArray = std::vector<uint8_t>;

// The text's UTF-16LE bytes, each complemented (x ^ 0xFF).
void StringToComplementBytes(const CString& text, CByteArray& bytes);
// Complements every byte of the array in place and takes its first (size / 2)
// UTF-16LE units as the text; an odd last byte is ignored.
void ComplementBytesToString(CByteArray& bytes, CString& text);

// Decodes Base64 (standard alphabet) from at most length characters, stopping at
// a 0; every character outside the alphabet ('=', CR, LF ...) is skipped. Bytes
// go to buffer while they fit in *size; *size becomes the total decoded length.
// True only when every decoded byte was written.
bool Base64Decode(size_t length, const char* text, uint8_t* buffer, size_t* size);

// The key and IV of the protected registry values: the machine settings
// "ProtectionKey" and "ProtectionIv" (32 hex digits each), else the product default.
struct ProtectionKeySet {
  uint8_t key[16];
  uint8_t iv[16];
};
ProtectionKeySet GetProtectionKeys();

// Decrypts a protected block; true when its length prefix L is 1 <= L <= length - 4,
// out then holds the L bytes that follow the prefix.
bool AesCbcDecrypt(size_t length, const uint8_t* cipher, CByteArray& out, size_t& outLength);
// The text of a protected registry value; false (out unchanged) when it is not one.
bool DecryptRegistryString(CString& out, const CString& protectedText);

namespace Util {

// The buffer size Base64Encode needs for n input bytes.
size_t Base64EncodedLength(size_t n);
// Base64 with '=' padding and CR LF after every 76-character line made of 57 whole
// input bytes. False (nothing written) for a null pointer or *size below
// Base64EncodedLength(n); else true and *size the number of characters written
// (no terminator).
bool Base64Encode(char* out, const uint8_t* in, size_t n, size_t* size);
// Builds the protected block (32-bit length, the bytes, zeros to the next multiple
// of 16, a whole zero block when already aligned) and encrypts it.
bool AesCbcEncrypt(size_t& outLength, const uint8_t* in, size_t n, CByteArray& out);
// The protected value of a text; false (out unchanged) when it would not fit.
bool EncryptString(const CString& text, CString& out);

}  // namespace Util
