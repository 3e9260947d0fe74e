/*
 * Turns text into protected registry values and back, and supplies the Base64 and
 * complemented-byte forms this is built from. EncryptString complements the text's bytes, has
 * AesCbcEncrypt add the length prefix and encrypt, then encodes the result as Base64;
 * DecryptRegistryString undoes these steps in reverse order. Key and IV are loaded again for each
 * cipher run, so both directions must find the same settings.
 */
#include "common/Encoding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "platform/machine/Machine.h"

// Low byte first: 'A' (0x0041) becomes BE FF.
void StringToComplementBytes(const CString& text, CByteArray& bytes) {
  bytes.clear();
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(~(c & 0xFF)));
    bytes.push_back(static_cast<uint8_t>(~(c >> 8)));
  }
}

// The array is left holding the plain bytes, which is why DecryptRegistryString wipes it after
// this call.
void ComplementBytesToString(CByteArray& bytes, CString& text) {
  for (auto& b : bytes) b = static_cast<uint8_t>(~b);
  text.assign(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
}

// ---- Base64 ----

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Counting goes on after the buffer is full, so a call with a null buffer still measures the
// decoded length, though it returns false when there is anything to decode. Once one group has not
// fitted, no later one is written, even a shorter one, so the buffer holds an unbroken beginning
// of the data.
bool Base64Decode(size_t length, const char* text, uint8_t* buffer, size_t* size) {
  if (text == nullptr || size == nullptr) return false;
  const size_t capacity = *size;
  size_t total = 0;
  bool dropped = false;
  size_t i = 0;
  while (i < length && text[i] != 0) {
    uint32_t bits = 0;
    int k = 0;
    // Skipped characters do not count towards k, so a group of four may span a line break.
    while (k < 4 && i < length && text[i] != 0) {
      const int v = Base64Value(static_cast<unsigned char>(text[i++]));
      if (v < 0) continue;
      bits = (bits << 6) | static_cast<uint32_t>(v);
      ++k;
    }
    // Two, three or four characters carry one, two or three whole bytes; a single leftover
    // character carries none and is ignored. "QQ==" gives k = 2 and bits 0x410, aligned to
    // 0x410000, hence the one byte 0x41.
    const size_t n = static_cast<size_t>(k) * 6 / 8;
    if (n == 0) continue;
    bits <<= 6 * (4 - k);  // align the group to 24 bits
    const uint8_t group[3] = {static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
                              static_cast<uint8_t>(bits)};
    if (dropped || buffer == nullptr || total + n > capacity) {
      dropped = true;
    } else {
      std::memcpy(buffer + total, group, n);
    }
    total += n;
  }
  *size = total;
  return !dropped;
}

// An upper bound rather than the exact size: n = 57 gives 76 + 2 + 2 = 80, while Base64Encode
// writes 78 characters.
size_t Util::Base64EncodedLength(size_t n) {
  size_t c = 4 * n / 3 + n % 3;
  const size_t k = c / 76;
  if (c % 4 != 0) c += 4 - c % 4;
  return c + 2 * k + 2;
}

bool Util::Base64Encode(char* out, const uint8_t* in, size_t n, size_t* size) {
  if (out == nullptr || size == nullptr || (in == nullptr && n != 0)) return false;
  if (*size < Base64EncodedLength(n)) return false;
  size_t o = 0;
  size_t groups = 0;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
    // 19 groups make one 76-character line. The break follows at once, so an input of exactly 57
    // bytes ends in CR LF.
    if (++groups % 19 == 0) {
      out[o++] = '\r';
      out[o++] = '\n';
    }
  }
  // One byte left over gives two characters and two '=': 0x41 becomes "QQ==". Two bytes give three
  // characters and one '='.
  if (n - i == 1) {
    const uint32_t v = uint32_t{in[i]} << 16;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = '=';
  }
  *size = o;
  return true;
}

// ---- protection key ----

namespace {

// Product defaults; a machine may set its own in the settings.
constexpr char kDefaultKey[] = "5C1E0A97D4B3F26E88A10C5B7D2F9E43";
constexpr char kDefaultIv[] = "0F3A6C9E21D47B58E6A30D9C4F17B2A5";

// Blanks around the digits are accepted. The bytes are collected in tmp and copied only after all
// 32 digits have passed, so a bad text leaves out untouched.
bool ParseHex16(const std::string& textIn, uint8_t out[16]) {
  std::string text = textIn;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.pop_back();
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  text.erase(0, start);
  if (text.size() != 32) return false;
  uint8_t tmp[16];
  for (size_t i = 0; i < 32; ++i) {
    const char c = text[i];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return false;
    // The first digit of a pair is the high half: "7F" gives 0x70, then 0x7F.
    if (i % 2 == 0) tmp[i / 2] = static_cast<uint8_t>(v << 4);
    else tmp[i / 2] = static_cast<uint8_t>(tmp[i / 2] | v);
  }
  std::memcpy(out, tmp, 16);
  OPENSSL_cleanse(tmp, sizeof tmp);
  return true;
}

// A setting that is missing or not 32 hex digits leaves the default; its text is never logged.
void LoadKeyPart(const char* name, const char* def, uint8_t out[16]) {
  if (auto v = machine::Setting(name)) {
    const bool ok = ParseHex16(*v, out);
    OPENSSL_cleanse(v->data(), v->size());
    if (ok) return;
  }
  ParseHex16(def, out);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-128-CBC without padding over whole blocks.
bool AesCbc(bool encrypt, const uint8_t* in, size_t length, uint8_t* out) {
  // With padding switched off the cipher takes whole 16-byte blocks only, and EVP lengths are int.
  // The caller's out must have room for length bytes.
  if (length % 16 != 0 || length > static_cast<size_t>(INT_MAX)) return false;
  ProtectionKeySet keys = GetProtectionKeys();
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  bool ok = ctx != nullptr &&
            EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, keys.key, keys.iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
  // The context holds its own key state after the init call, so the local copy can be wiped before
  // the data is processed.
  OPENSSL_cleanse(&keys, sizeof keys);
  int got = 0, fin = 0;
  ok = ok && EVP_CipherUpdate(ctx.get(), out, &got, in, static_cast<int>(length)) == 1 &&
       EVP_CipherFinal_ex(ctx.get(), out + got, &fin) == 1 && static_cast<size_t>(got + fin) == length;
  return ok;
}

}  // namespace

// Key and IV fall back separately: with only a valid key setting, that key is used with the
// default IV.
ProtectionKeySet GetProtectionKeys() {
  ProtectionKeySet k{};
  LoadKeyPart("ProtectionKey", kDefaultKey, k.key);
  LoadKeyPart("ProtectionIv", kDefaultIv, k.iv);
  return k;
}

// ---- protected values ----

bool AesCbcDecrypt(size_t length, const uint8_t* cipher, CByteArray& out, size_t& outLength) {
  out.clear();
  outLength = 0;
  if (cipher == nullptr || length < 16) return false;
  CByteArray plain(length);
  bool ok = AesCbc(false, cipher, length, plain.data());
  if (ok) {
    const uint32_t u = uint32_t{plain[0]} | (uint32_t{plain[1]} << 8) | (uint32_t{plain[2]} << 16) |
                       (uint32_t{plain[3]} << 24);
    const auto l = static_cast<int32_t>(u);
    // The prefix is read as a signed number, so values from 0x80000000 up turn negative and fail.
    // A 32-byte block allows lengths 1 to 28.
    ok = l >= 1 && static_cast<size_t>(l) <= length - 4;
    if (ok) {
      out.assign(plain.begin() + 4, plain.begin() + 4 + l);
      outLength = static_cast<size_t>(l);
    }
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  return ok;
}

bool DecryptRegistryString(CString& out, const CString& protectedText) {
  std::string ansi = text::ToAnsi(protectedText);
  uint8_t decoded[1024];
  size_t size = sizeof decoded;
  if (!Base64Decode(ansi.size(), ansi.c_str(), decoded, &size)) return false;
  CByteArray bytes;
  size_t len = 0;
  const bool ok = AesCbcDecrypt(size, decoded, bytes, len);
  OPENSSL_cleanse(decoded, sizeof decoded);
  if (!ok) return false;
  ComplementBytesToString(bytes, out);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return true;
}

bool Util::AesCbcEncrypt(size_t& outLength, const uint8_t* in, size_t n, CByteArray& out) {
  outLength = 0;
  if ((in == nullptr && n != 0) || n > static_cast<size_t>(INT32_MAX) - 32) return false;
  // Room for the 4-byte prefix and the data, rounded up to the next multiple of 16 that is
  // strictly larger: n = 11 gives 16, n = 12 gives 32. The bound on n above keeps this within the
  // int range AesCbc accepts.
  const size_t l = 16 * ((n + 4) / 16 + 1);
  CByteArray plain(l, 0);
  const auto len = static_cast<uint32_t>(n);
  plain[0] = static_cast<uint8_t>(len);
  plain[1] = static_cast<uint8_t>(len >> 8);
  plain[2] = static_cast<uint8_t>(len >> 16);
  plain[3] = static_cast<uint8_t>(len >> 24);
  if (n) std::memcpy(plain.data() + 4, in, n);
  CByteArray cipher(l);
  const bool ok = AesCbc(true, plain.data(), l, cipher.data());
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!ok) return false;
  out = std::move(cipher);
  outLength = l;
  return true;
}

bool Util::EncryptString(const CString& text, CString& out) {
  CByteArray bytes;
  StringToComplementBytes(text, bytes);
  CByteArray cipher;
  size_t cipherLength = 0;
  const bool encrypted = AesCbcEncrypt(cipherLength, bytes.data(), bytes.size(), cipher);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!encrypted) return false;
  char b64[1024];
  size_t size = sizeof b64;
  // The 1024-character buffer limits the text. 365 UTF-16 units make 730 bytes and a 736-byte
  // cipher, for which Base64EncodedLength asks 1010; one unit more makes 752 bytes, asks 1032 and
  // fails.
  if (!Base64Encode(b64, cipher.data(), cipherLength, &size) || size >= 1023) return false;
  // Longer values keep their CR LF breaks, which Base64Decode skips.
  out = text::FromAnsi(std::string_view(b64, size));
  return true;
}
