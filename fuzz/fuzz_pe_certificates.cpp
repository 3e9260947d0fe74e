// The PE header and certificate-table reader, and the signature decoding on top
// of it, on arbitrary bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/pe/Authenticode.h"
#include "platform/pe/PeImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The headers alone, as a signature check reads a file, then its table on its own.
  {
    pe::PeImage headers;
    const auto readAt = [&](uint64_t offset, uint8_t* buf, size_t n) {
      if (offset > size || n > size - offset) return false;
      std::copy_n(data + offset, n, buf);
      return true;
    };
    uint64_t off = 0, len = 0;
    if (headers.LoadHeaders(readAt, size) && headers.CheckedCertificateTable(off, len)) {
      std::vector<pe::CertificateEntry> entries;
      pe::PeImage::ParseCertificates(std::span<const uint8_t>(data + off, len), off, entries);
    }
  }
  pe::PeImage img;
  if (!img.Parse(data, size)) return 0;
  std::vector<pe::CertificateEntry> certs;
  if (img.Certificates(certs)) {
    volatile uint8_t sink = 0;
    for (const pe::CertificateEntry& c : certs)
      if (!c.data.empty()) sink = sink ^ c.data.front() ^ c.data.back();
  }
  for (int i = 0; i < pe::NUM_DIRECTORIES; ++i) {
    pe::DataDirectory d;
    std::span<const uint8_t> s;
    if (img.Directory(i, d)) img.ReadRva(d.rva, d.size, s);
  }
  uint64_t off = 0;
  img.RvaToOffset(img.AddressOfEntryPoint(), off);
  std::vector<uint8_t> digest;
  pe::ComputeImageDigest(img, "SHA256", digest);

  pe::AuthenticodeSignature sig;
  if (sig.Parse(std::vector<uint8_t>(data, data + size))) sig.VerifyFileDigest();
  return 0;
}
