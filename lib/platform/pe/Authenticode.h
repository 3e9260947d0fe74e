#pragma once
// The platform's code-signature facility: the Authenticode signature embedded in
// a program file's certificate table, decoded and checked with OpenSSL.
//
// Load reads a file's headers and certificate table only; its body is read, as a
// stream, only by VerifyFileDigest. The trust anchors are read once per change
// of their file and shared by every check.
//
// A signature is only worth something when it covers the file it sits in, so
// VerifyFileDigest checks both the PKCS#7 signer's signature over the signed
// content and the image digest in that content against the file's own bytes (all
// but the checksum field, the certificate-table directory entry and the table).
// VerifyChain builds the signer certificate's chain, with the message's own
// certificates as intermediates, to the trust anchors of a PEM file: the one the
// options name, else the one the machine setting "signature.anchors" names (a
// Windows path, or a host path beginning with '/').
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/pe/PeImage.h"
#include "platform/text/Text.h"

namespace wfs {
class File;
}

namespace pe {

// A certificate table larger than this is refused (a signature is a few kilobytes).
constexpr uint64_t MAX_CERTIFICATE_TABLE_SIZE = 16ull << 20;

// Names and facts of one certificate.
struct CertificateNames {
  std::vector<uint8_t> serialNumber;  // as encoded: most significant byte first
  std::u16string issuerName;          // simple display form (CN, else OU, else O, else e-mail)
  std::u16string subjectName;         // simple display form
  std::u16string subjectX500;         // X.500 string, most specific element first
  std::string signatureAlgorithm;     // dotted identifier of the certificate's signature algorithm
};

// Chain element error bits, with the meanings of the CERT_TRUST_* status values.
constexpr uint32_t TRUST_IS_NOT_TIME_VALID = 0x00000001;
constexpr uint32_t TRUST_IS_REVOKED = 0x00000004;
constexpr uint32_t TRUST_IS_NOT_SIGNATURE_VALID = 0x00000008;
constexpr uint32_t TRUST_IS_NOT_VALID_FOR_USAGE = 0x00000010;
constexpr uint32_t TRUST_IS_UNTRUSTED_ROOT = 0x00000020;
constexpr uint32_t TRUST_INVALID_EXTENSION = 0x00000100;
constexpr uint32_t TRUST_INVALID_BASIC_CONSTRAINTS = 0x00000400;
constexpr uint32_t TRUST_IS_PARTIAL_CHAIN = 0x00010000;

constexpr const char* ANCHORS_SETTING = "signature.anchors";

struct ChainOptions {
  bool ignoreTimeValidity = false;  // expired or not yet valid certificates pass
  std::u16string anchorsFile;       // PEM file; empty: the machine setting
  // Every certificate of the chain that names extended usages names code signing,
  // and a signer that names key usages may make signatures
  // (TRUST_IS_NOT_VALID_FOR_USAGE otherwise).
  bool requireCodeSigning = false;
};

struct ChainResult {
  bool trusted = false;
  bool checked = false;       // false: no chain could be attempted (no signer, no anchors file)
  int elementIndex = -1;      // failing element (0 = the signer), -1 when none is named
  uint32_t errorStatus = 0;   // TRUST_* bits of the failing element
  uint32_t infoStatus = 0;
  CertificateNames element;   // the failing element
  std::vector<CertificateNames> chain;  // signer first, as far as it was built
};

class AuthenticodeSignature {
 public:
  AuthenticodeSignature();
  ~AuthenticodeSignature();
  AuthenticodeSignature(const AuthenticodeSignature&) = delete;
  AuthenticodeSignature& operator=(const AuthenticodeSignature&) = delete;

  // Reads the file's headers, its certificate table and the first PKCS#7
  // signed-data entry, and finds the signer certificate (issuer and serial number
  // of the first signer information). False when any of it is missing or
  // malformed: ERROR_BAD_FORMAT for a file that is no program, ERROR_NOT_FOUND
  // for a program without a certificate table. The file stays open (a descriptor
  // of this object's own) for VerifyFileDigest.
  bool Load(WStr path);
  // The same from a file already open; its position is neither used nor moved.
  bool Load(const wfs::File& file);
  // The same from a whole file in memory.
  bool Parse(std::vector<uint8_t> fileBytes);

  bool HasSignature() const;  // an Authenticode PKCS#7 message was decoded
  bool HasSignerInfo() const; // with at least one signer information
  bool HasSigner() const;     // and its signer certificate was found
  const CertificateNames& Signer() const;

  // The signature covers this file (see the head of this header).
  bool VerifyFileDigest() const;
  ChainResult VerifyChain(const ChainOptions& options) const;

 private:
  bool Decode(const std::vector<CertificateEntry>& certs);
  struct Impl;
  std::unique_ptr<Impl> m;
};

// Whether the file is a program whose headers name a certificate table: what a
// signature check needs to know before anything else, since every other file is
// "not signed". Reads the headers only, never the body.
bool MayCarrySignature(WStr path);
// The same from a file already open (its position is not used).
bool MayCarrySignature(const wfs::File& file);

// Digest of an image as an Authenticode signature covers it, with the named
// algorithm ("SHA256", "SHA1", ...). An image with a certificate table must end
// with it. False on an unknown algorithm or a malformed image.
bool ComputeImageDigest(const PeImage& image, const std::string& algorithm, std::vector<uint8_t>& out);

}  // namespace pe
