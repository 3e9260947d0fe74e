/*
 * Reads the Authenticode signature of a PE image and checks it in two independent steps: that the
 * signed digest matches the file, and that the signer's certificate chains to a configured anchor.
 * Load or Parse starts from a fresh Impl and hands the certificate entries to Decode, which
 * extracts the PKCS#7 message, the signed digest and the signer. VerifyFileDigest and VerifyChain
 * work from that state, so they report no success until a decode has found a signer. Anchor stores
 * are shared across the process through a locked cache.
 */
#include "platform/pe/Authenticode.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "platform/win/WinTypes.h"

namespace pe {

namespace {

// The first must be the content type of the PKCS#7 message, the second the type of the data inside
// it; Decode compares both as dotted text.
constexpr const char* OID_SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* OID_SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15";

// These deleters let unique_ptr release the OpenSSL objects on early returns too.
struct Pkcs7Free { void operator()(PKCS7* p) const { PKCS7_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct StoreCtxFree { void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
struct SigFree { void operator()(X509_SIG* p) const { X509_SIG_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };

// The final argument 1 forces the dotted form, so comparisons with the OID constants do not depend
// on OpenSSL's name table. A null object gives an empty string.
std::string ObjText(const ASN1_OBJECT* o) {
  char buf[128] = {};
  if (!o || OBJ_obj2txt(buf, sizeof buf, o, 1) <= 0) return {};
  return buf;
}

// Takes the first entry of that type; empty when there is none or it cannot be converted. OpenSSL
// allocates the UTF-8 text, so it is freed here once copied.
std::u16string EntryText(const X509_NAME* name, int nid) {
  const int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return {};
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::u16string out = text::FromUtf8(std::string_view(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n)));
  OPENSSL_free(utf8);
  return out;
}

// An empty entry counts as absent and the next type is tried: a name with only O=Example gives
// "Example".
std::u16string SimpleDisplayName(const X509_NAME* name) {
  if (!name) return {};
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    std::u16string t = EntryText(name, nid);
    if (!t.empty()) return t;
  }
  return {};
}

// The X.500 string as Windows writes it: most specific element first, ", "
// between elements, a value with special characters in double quotes.
std::u16string X500Text(const X509_NAME* name) {
  if (!name) return {};
  std::u16string out;
  // Entries are stored in encoded order, so the walk goes backwards: C=US, O=Example, CN=App
  // becomes "CN=App, O=Example, C=US".
  for (int i = X509_NAME_entry_count(name) - 1; i >= 0; --i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    std::string key;
    switch (OBJ_obj2nid(obj)) {
      case NID_commonName: key = "CN"; break;
      case NID_organizationName: key = "O"; break;
      case NID_organizationalUnitName: key = "OU"; break;
      case NID_countryName: key = "C"; break;
      case NID_localityName: key = "L"; break;
      case NID_stateOrProvinceName: key = "S"; break;
      case NID_streetAddress: key = "STREET"; break;
      case NID_pkcs9_emailAddress: key = "E"; break;
      case NID_title: key = "T"; break;
      case NID_givenName: key = "G"; break;
      case NID_surname: key = "SN"; break;
      case NID_domainComponent: key = "DC"; break;
      default: key = "OID." + ObjText(obj); break;
    }
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    std::u16string value;
    if (n >= 0) {
      value = text::FromUtf8(std::string_view(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n)));
      OPENSSL_free(utf8);
    }
    // A value such as Example, Inc. is quoted for its comma, and A"B becomes "A""B". An empty
    // value, which is also what a failed conversion leaves, is written as a pair of quotes.
    const bool quote = value.empty() || value.find_first_of(u",+=\"\n<>#;") != std::u16string::npos ||
                       value.front() == u' ' || value.back() == u' ';
    if (quote) value = u"\"" + text::ReplaceAll(value, u"\"", u"\"\"") + u"\"";
    if (!out.empty()) out += u", ";
    out += text::FromUtf8(key) + u"=" + value;
  }
  return out;
}

// Copies everything out of the certificate, so the result stays usable after the PKCS7 or the
// verify context that owns it is freed.
CertificateNames NamesOf(X509* cert) {
  CertificateNames c;
  if (!cert) return c;
  if (const ASN1_INTEGER* serial = X509_get0_serialNumber(cert)) {
    // OpenSSL holds the number as its magnitude, most significant byte first; the sign sits in the
    // string's type and is not copied.
    const unsigned char* d = ASN1_STRING_get0_data(serial);
    c.serialNumber.assign(d, d + ASN1_STRING_length(serial));
  }
  c.issuerName = SimpleDisplayName(X509_get_issuer_name(cert));
  c.subjectName = SimpleDisplayName(X509_get_subject_name(cert));
  c.subjectX500 = X500Text(X509_get_subject_name(cert));
  // VerifyChain later searches this OID for broken digests.
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(nullptr, &alg, cert);
  if (alg) {
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    c.signatureAlgorithm = ObjText(obj);
  }
  return c;
}

// The digests an Authenticode signature may name; MD5 is not accepted.
const EVP_MD* AllowedDigest(const ASN1_OBJECT* obj) {
  // A null result ends up in digestMd and makes VerifyFileDigest fail.
  switch (OBJ_obj2nid(obj)) {
    case NID_sha1: return EVP_sha1();
    case NID_sha256: return EVP_sha256();
    case NID_sha384: return EVP_sha384();
    case NID_sha512: return EVP_sha512();
    default: return nullptr;
  }
}

// Adds the file's bytes [offset, offset + size) to a digest.
using DigestFeed = std::function<bool(uint64_t offset, uint64_t size, EVP_MD_CTX* ctx)>;

// From the image's bytes in memory.
DigestFeed MemoryFeed(const PeImage& image) {
  // The image is captured by reference and must outlive the feed.
  return [&image](uint64_t offset, uint64_t size, EVP_MD_CTX* ctx) {
    const std::span<const uint8_t> b = image.Bytes();
    // The second test subtracts instead of adding, so a huge offset or size cannot wrap around.
    // With 100 bytes, offset 90 and size 20 are refused because 20 > 10.
    if (offset > b.size() || size > b.size() - offset) return false;
    return EVP_DigestUpdate(ctx, b.data() + offset, size) == 1;
  };
}

// Repeats short and interrupted reads until the full size has arrived; a file that ends earlier is
// a failure, not a short result. pread takes its own offset, so the descriptor's position does not
// move.
bool PreadExact(int fd, uint64_t offset, uint8_t* buf, size_t size) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, buf, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      win::SetLastError(n == 0 ? win::ERROR_HANDLE_EOF : win::ERROR_READ_FAULT);
      return false;
    }
    buf += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

// From the file itself, a block at a time: a signed file is never held whole.
DigestFeed FileFeed(int fd) {
  // Only the descriptor's number is captured: it has to stay open for as long as the feed is used.
  return [fd](uint64_t offset, uint64_t size, EVP_MD_CTX* ctx) {
    // The buffer is never larger than the range: 600 KiB is read as 256, 256 and 88 KiB, and an
    // empty range reads nothing.
    std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(size, 256 * 1024)));
    while (size > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size, block.size()));
      if (!PreadExact(fd, offset, block.data(), n) || EVP_DigestUpdate(ctx, block.data(), n) != 1) return false;
      offset += n;
      size -= n;
    }
    return true;
  };
}

// Hashes the file without the parts that signing itself changes: the 4-byte checksum, the 8-byte
// security directory entry and the certificate table. On failure out is left empty.
bool DigestImage(const PeImage& image, const EVP_MD* md, const DigestFeed& feed, std::vector<uint8_t>& out) {
  out.clear();
  if (!image.IsValid() || !md) return false;
  const uint64_t checksum = image.CheckSumOffset();
  const uint64_t secEntry = image.DirectoryEntryOffset(DIR_SECURITY);
  // The entry must lie behind the checksum, or the unsigned length of the second range below would
  // wrap.
  if (secEntry == 0 || secEntry < checksum + 4) return false;
  uint64_t end = image.FileSize();
  uint64_t tableOff = 0, tableSize = 0;
  const bool hasTable = image.CertificateTable(tableOff, tableSize);
  if (hasTable) {
    // Bytes after the table would be covered by nothing: refuse them.
    if (tableOff < secEntry + 8 || tableOff > end || tableSize != end - tableOff) return false;
    end = tableOff;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
  // With the checksum at 216, the entry at 296 and the table at 10000, the ranges hashed are 0 to
  // 216, 220 to 296 and 304 to 10000. Their order is part of the digest.
  bool ok = feed(0, checksum, ctx.get()) && feed(checksum + 4, secEntry - (checksum + 4), ctx.get()) &&
            feed(secEntry + 8, end - (secEntry + 8), ctx.get());
  if (ok && !hasTable && end % 8 != 0) {
    // An unsigned image is digested as it will be signed: padded to 8 bytes.
    static const uint8_t zeros[8] = {};
    // A file of 1003 bytes leaves a remainder of 3 and gets 5 zero bytes.
    ok = EVP_DigestUpdate(ctx.get(), zeros, 8 - end % 8) == 1;
  }
  unsigned char md_out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md_out, &len) != 1) return false;
  out.assign(md_out, md_out + len);
  return true;
}

bool IsBrokenSignatureAlgorithm(const std::string& oid) {
  // Dotted text, as NamesOf stores it. The first three are the PKCS#1 numbers for RSA with MD2,
  // MD4 and MD5, the other two older numbers for RSA with MD5.
  static const char* const broken[] = {"1.2.840.113549.1.1.2", "1.2.840.113549.1.1.3", "1.2.840.113549.1.1.4",
                                       "1.3.14.3.2.3", "1.3.14.3.2.25"};
  for (const char* b : broken)
    if (oid == b) return true;
  return false;
}

// Folds OpenSSL's verify errors into the coarser trust status values. VerifyChain calls it only
// after a failed verification, so there is no case for success.
uint32_t StatusOfError(int err) {
  switch (err) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_REVOKED:
      return TRUST_IS_REVOKED;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_CA_MD_TOO_WEAK:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
      return TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_CERT_UNTRUSTED:
      return TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return TRUST_INVALID_BASIC_CONSTRAINTS;
    default:
      // An error without a case of its own is still reported as a failure.
      return TRUST_INVALID_EXTENSION;
  }
}

// Where a certificate names its usages they must allow code signing: extended
// usages on every element, the key's own usages on the signer.
bool AllowsCodeSigning(X509* cert, bool isSigner) {
  // The flags tell a missing extension, which restricts nothing, from one that is present but
  // lacks the needed bit.
  const uint32_t flags = X509_get_extension_flags(cert);
  if ((flags & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(cert) & XKU_CODE_SIGN)) return false;
  if (isSigner && (flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE)) return false;
  return true;
}

// The trust anchors, read once per change of their file: every check looks at
// the file's identity and time, and only a file that changed is read again.
class AnchorCache {
 public:
  // The caller's path wins over the setting. Null means that no anchors file is named or it cannot
  // be read as a regular file; a readable file without certificates gives an empty store instead,
  // against which a chain is checked and fails.
  std::shared_ptr<X509_STORE> Get(const std::u16string& configured) {
    std::u16string path = configured;
    if (path.empty()) path = text::FromUtf8(machine::Setting(ANCHORS_SETTING, ""));
    if (path.empty()) return nullptr;
    // A leading slash marks a host path, which is used as it stands; other paths are converted
    // from their Windows form.
    const std::string host = path[0] == u'/' ? text::ToUtf8(path) : wfs::ToHost(path);
    struct stat st {};
    if (host.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const Stamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    // Held while the file is read as well, so that callers who meet a changed file together parse
    // it once.
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_entries.find(host);
    if (it != m_entries.end() && it->second.stamp == stamp) return it->second.store;
    std::ifstream in(host, std::ios::binary);
    if (!in) return nullptr;
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    if (!store) return nullptr;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // Reads certificate after certificate until a read fails, which is also how the end of the
    // data shows. That failure leaves an entry in the thread's error queue, hence the clearing
    // after the loop.
    for (;;) {
      std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!cert) break;
      // The store takes its own reference, so cert can be released at the end of each pass.
      X509_STORE_add_cert(store.get(), cert.get());
    }
    ERR_clear_error();
    if (m_entries.size() >= 16) m_entries.clear();  // machine roots of earlier tests
    m_entries[host] = Entry{stamp, store};
    return store;
  }

 private:
  // Device and inode are compared besides size and time, so a file swapped in by a rename is
  // noticed even if its length and time match the old one.
  struct Stamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    time_t sec;
    long nsec;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    Stamp stamp;
    std::shared_ptr<X509_STORE> store;  // shared by the checks under way; read-only once made
  };
  // Guards m_entries; the stores handed out are used without it.
  std::mutex m_lock;
  // Keyed by host path, so an option and a setting that lead to the same path share one store.
  std::map<std::string, Entry> m_entries;
};

AnchorCache& Anchors() {
  static AnchorCache* cache = new AnchorCache();  // never destroyed: checks may run at exit
  return *cache;
}

// The program headers of an open file; ERROR_NOT_FOUND when it names no
// certificate table, ERROR_BAD_FORMAT when it is no program.
bool LoadHeadersOf(int fd, uint64_t fileSize, PeImage& image, uint64_t& tableOffset, uint64_t& tableSize) {
  const auto readAt = [fd](uint64_t offset, uint8_t* buf, size_t size) { return PreadExact(fd, offset, buf, size); };
  // The table is looked up only after the headers have loaded, since its place is named in them.
  return image.LoadHeaders(readAt, fileSize) && image.CheckedCertificateTable(tableOffset, tableSize);
}

bool LoadHeadersOf(int fd, PeImage& image, uint64_t& tableOffset, uint64_t& tableSize) {
  struct stat st {};
  // Only a regular file has a size that bounds its contents; a pipe or device is refused before
  // its headers are read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    win::SetLastError(win::ERROR_ACCESS_DENIED);
    return false;
  }
  return LoadHeadersOf(fd, static_cast<uint64_t>(st.st_size), image, tableOffset, tableSize);
}

}  // namespace

// The state of one Load or Parse. Each of these calls replaces it whole, so nothing from an
// earlier file mixes with the next. An fd of 0 or more means the digest is fed from the file,
// otherwise from the bytes in image.
struct AuthenticodeSignature::Impl {
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
  PeImage image;  // the whole file (Parse), or its headers (Load)
  int fd = -1;    // after Load: the file, for the digest
  std::vector<uint8_t> table;  // after Load: the certificate table
  std::unique_ptr<PKCS7, Pkcs7Free> p7;
  X509* signer = nullptr;  // owned by p7
  CertificateNames names;
  // The digest that the signature claims for the file; empty unless Decode found PE image data.
  std::vector<uint8_t> signedDigest;
  // Null when the content was not understood or its algorithm is not accepted.
  const EVP_MD* digestMd = nullptr;
  std::span<const uint8_t> signedContent;  // inside p7: the indirect data content, without its outer header
};

// Impl exists from the start, so the queries below can be asked before a file is loaded.
AuthenticodeSignature::AuthenticodeSignature() : m(std::make_unique<Impl>()) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it.
AuthenticodeSignature::~AuthenticodeSignature() = default;

bool AuthenticodeSignature::Load(WStr path) {
  // Replaced before the open, so a failed open does not leave the previous file's signature
  // visible.
  m = std::make_unique<Impl>();
  wfs::File f;
  if (!f.Open(path, wfs::Access::Read, wfs::Disposition::OpenExisting, wfs::SHARE_ALL)) return false;
  return Load(f);
}

bool AuthenticodeSignature::Load(const wfs::File& file) {
  m = std::make_unique<Impl>();
  if (!file.IsOpen()) {
    win::SetLastError(win::ERROR_INVALID_HANDLE);
    return false;
  }
  // A descriptor of our own: the caller's position is neither used nor moved,
  // and the digest can read the file after the caller has closed it.
  m->fd = ::fcntl(file.Fd(), F_DUPFD_CLOEXEC, 0);
  if (m->fd < 0) {
    win::SetLastError(win::ERROR_TOO_MANY_OPEN_FILES);
    return false;
  }
  uint64_t offset = 0, size = 0;
  if (!LoadHeadersOf(m->fd, m->image, offset, size)) return false;
  // The size comes from the file itself, so it is bounded before memory is reserved for it.
  if (size > MAX_CERTIFICATE_TABLE_SIZE) {
    win::SetLastError(win::ERROR_INVALID_DATA);
    return false;
  }
  m->table.resize(static_cast<size_t>(size));
  std::vector<CertificateEntry> certs;
  if (!PreadExact(m->fd, offset, m->table.data(), m->table.size()) ||
      !PeImage::ParseCertificates(m->table, offset, certs))
    return false;
  return Decode(certs);
}

// Takes over the bytes and keeps them in the image. fd stays -1, which later makes
// VerifyFileDigest hash from memory.
bool AuthenticodeSignature::Parse(std::vector<uint8_t> fileBytes) {
  m = std::make_unique<Impl>();
  if (!m->image.Parse(std::move(fileBytes))) return false;
  std::vector<CertificateEntry> certs;
  if (!m->image.Certificates(certs)) return false;
  return Decode(certs);
}

// False means there is no usable PKCS#7 message. True means only that one was decoded: the signer
// may still be missing, with ERROR_NOT_FOUND as the last error, so callers need HasSigner as well.
bool AuthenticodeSignature::Decode(const std::vector<CertificateEntry>& certs) {
  const CertificateEntry* entry = nullptr;
  // The first PKCS#7 entry is used and later ones are ignored.
  for (const CertificateEntry& c : certs) {
    if (c.type == WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
      entry = &c;
      break;
    }
  }
  // d2i_PKCS7 takes its length as a long, hence the upper bound.
  if (!entry || entry->data.empty() || entry->data.size() > LONG_MAX) {
    win::SetLastError(win::ERROR_NOT_FOUND);
    return false;
  }
  const unsigned char* p = entry->data.data();
  m->p7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(entry->data.size())));
  ERR_clear_error();
  PKCS7* p7 = m->p7.get();
  if (!p7 || !PKCS7_type_is_signed(p7) || !p7->d.sign || !p7->d.sign->contents ||
      ObjText(p7->d.sign->contents->type) != OID_SPC_INDIRECT_DATA) {
    // Dropping the message makes HasSignature answer false for content that is not Authenticode.
    m->p7.reset();
    win::SetLastError(win::ERROR_INVALID_DATA);
    return false;
  }

  // SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue, messageDigest DigestInfo }
  const ASN1_TYPE* other = p7->d.sign->contents->d.other;
  // Content of another shape does not fail the decode: digestMd stays null, the signer is still
  // reported, and VerifyFileDigest refuses the file.
  if (other && other->type == V_ASN1_SEQUENCE && other->value.sequence) {
    const ASN1_STRING* seq = other->value.sequence;
    const unsigned char* q = ASN1_STRING_get0_data(seq);
    const unsigned char* const start = q;
    const long total = ASN1_STRING_length(seq);
    long len = 0;
    int tag = 0, cls = 0;
    // ASN1_get_object flags an error or an indefinite length with extra bits, so the equality
    // accepts only a constructed element of known length. For 82 bytes beginning 30 50, q moves
    // past 2 header bytes and len is 80, which fits in 82 - 2.
    if (ASN1_get_object(&q, &len, &tag, &cls, total) == V_ASN1_CONSTRUCTED && tag == V_ASN1_SEQUENCE &&
        len <= total - (q - start)) {
      // The PKCS#7 digest covers the contents of the sequence without its tag and length, so the
      // span starts behind them.
      m->signedContent = std::span<const uint8_t>(q, static_cast<size_t>(len));
      const unsigned char* const innerEnd = q + len;
      // data: SEQUENCE { type OID, value ANY OPTIONAL } naming a PE image.
      const unsigned char* d = q;
      long dlen = 0;
      if (ASN1_get_object(&d, &dlen, &tag, &cls, innerEnd - q) == V_ASN1_CONSTRUCTED && tag == V_ASN1_SEQUENCE &&
          dlen <= innerEnd - d) {
        // The d2i calls advance the pointer they are given; o and di are scratch copies that keep
        // d as the base.
        const unsigned char* o = d;
        std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> type(d2i_ASN1_OBJECT(nullptr, &o, dlen),
                                                                       ASN1_OBJECT_free);
        const unsigned char* di = d + dlen;
        // DigestInfo follows the data element directly, at d + dlen. X509_SIG has the same layout,
        // an algorithm and then an octet string, so its decoder serves.
        std::unique_ptr<X509_SIG, SigFree> digestInfo(d2i_X509_SIG(nullptr, &di, innerEnd - (d + dlen)));
        if (type && ObjText(type.get()) == OID_SPC_PE_IMAGE_DATA && digestInfo) {
          const X509_ALGOR* alg = nullptr;
          const ASN1_OCTET_STRING* digest = nullptr;
          X509_SIG_get0(digestInfo.get(), &alg, &digest);
          const ASN1_OBJECT* algObj = nullptr;
          X509_ALGOR_get0(&algObj, nullptr, nullptr, alg);
          m->digestMd = AllowedDigest(algObj);
          const unsigned char* dd = ASN1_STRING_get0_data(digest);
          m->signedDigest.assign(dd, dd + ASN1_STRING_length(digest));
        }
      }
    }
  }
  ERR_clear_error();

  // The signer: the certificate that the first signer information names by issuer and serial number.
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  // A message without signer information still counts as decoded.
  if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) < 1) {
    win::SetLastError(win::ERROR_NOT_FOUND);
    return true;
  }
  // VerifyFileDigest uses index 0 too, so the certificate found here belongs to the signature
  // checked there.
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  if (si && si->issuer_and_serial && p7->d.sign->cert)
    m->signer = X509_find_by_issuer_and_serial(p7->d.sign->cert, si->issuer_and_serial->issuer,
                                               si->issuer_and_serial->serial);
  if (m->signer) m->names = NamesOf(m->signer);
  win::SetLastError(m->signer ? win::ERROR_SUCCESS : win::ERROR_NOT_FOUND);
  return true;
}

bool AuthenticodeSignature::HasSignature() const { return m->p7 != nullptr; }
// Differs from HasSigner when the message names a signer but does not include the matching
// certificate: this is true and HasSigner false.
bool AuthenticodeSignature::HasSignerInfo() const {
  if (!m->p7) return false;
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(m->p7.get());
  return infos && sk_PKCS7_SIGNER_INFO_num(infos) > 0;
}
bool AuthenticodeSignature::HasSigner() const { return m->signer != nullptr; }
// Empty names when there is no signer. The reference points into Impl, so the next Load or Parse
// invalidates it.
const CertificateNames& AuthenticodeSignature::Signer() const { return m->names; }

// Proves two links: the signer's key signed the content, and the digest inside that content is the
// file's. Without the second, a signature copied from another file would pass. Whether the signer
// is trusted is left to VerifyChain.
bool AuthenticodeSignature::VerifyFileDigest() const {
  if (!m->p7 || !m->signer || !m->digestMd || m->signedDigest.empty() || m->signedContent.empty()) return false;
  // The signer's signature over the signed content and its signed attributes.
  // (Done step by step: PKCS7_verify leaks a buffer when the digest set-up fails.)
  std::unique_ptr<BIO, BioFree> content(
      BIO_new_mem_buf(m->signedContent.data(), static_cast<int>(m->signedContent.size())));
  if (!content) return false;
  // Puts digest filters in front of the content BIO and returns the head of that chain.
  BIO* chain = PKCS7_dataInit(m->p7.get(), content.get());
  if (!chain) {
    ERR_clear_error();
    return false;
  }
  char buf[4096];
  // The data is thrown away: reading it through to the end is what feeds the filters, and
  // PKCS7_signatureVerify below takes their digest.
  while (BIO_read(chain, buf, sizeof buf) > 0) {
  }
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(m->p7.get()), 0);
  const bool verified = si && PKCS7_signatureVerify(chain, m->p7.get(), si, m->signer) == 1;
  if (chain != content.get()) {  // no digest BIOs when the message names no digest
    BIO_pop(content.get());      // the content BIO is ours; the digest BIOs in front of it are freed here
    BIO_free_all(chain);
  }
  ERR_clear_error();
  if (!verified) return false;
  // The signed digest is the digest of this very file.
  std::vector<uint8_t> actual;
  const DigestFeed feed = m->fd >= 0 ? FileFeed(m->fd) : MemoryFeed(m->image);
  if (!DigestImage(m->image, m->digestMd, feed, actual)) return false;
  // Lengths are compared first because CRYPTO_memcmp reads the same count from both buffers.
  return actual.size() == m->signedDigest.size() &&
         CRYPTO_memcmp(actual.data(), m->signedDigest.data(), actual.size()) == 0;
}

// OpenSSL builds and verifies the path first; the digest and usage checks after it can only take
// trust away. A result with checked false means that no verification ran, for want of a signer,
// anchors or a context.
ChainResult AuthenticodeSignature::VerifyChain(const ChainOptions& options) const {
  ChainResult r;
  if (!m->p7 || !m->signer) return r;
  const std::shared_ptr<X509_STORE> store = Anchors().Get(options.anchorsFile);
  if (!store) return r;
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  // The message's own certificates only help to build the path; trust comes from the store alone.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), m->signer, m->p7->d.sign->cert) != 1) return r;
  unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN;  // every certificate of the anchors file is an anchor
  if (options.ignoreTimeValidity) flags |= X509_V_FLAG_NO_CHECK_TIME;
  X509_STORE_CTX_set_flags(ctx.get(), flags);
  r.checked = true;
  const bool verified = X509_verify_cert(ctx.get()) == 1;
  r.trusted = verified;
  ERR_clear_error();
  // Also filled when verification failed, with the path as far as it was built.
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get()))
    for (int i = 0; i < sk_X509_num(chain); ++i) r.chain.push_back(NamesOf(sk_X509_value(chain, i)));
  if (r.trusted) {
    // Signatures made with a broken digest prove nothing: refuse an element signed
    // with MD2, MD4 or MD5 (the anchor's signature on itself is not relied on).
    for (size_t i = 0; i + 1 < r.chain.size(); ++i) {
      if (IsBrokenSignatureAlgorithm(r.chain[i].signatureAlgorithm)) {
        r.trusted = false;
        r.errorStatus = TRUST_IS_NOT_SIGNATURE_VALID;
        r.elementIndex = static_cast<int>(i);
        r.element = r.chain[i];
        break;
      }
    }
  }
  if (r.trusted && options.requireCodeSigning) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    // Index 0 is the signer. r.chain was copied from this same stack, so one index fits both.
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      if (!AllowsCodeSigning(sk_X509_value(chain, i), i == 0)) {
        r.trusted = false;
        r.errorStatus = TRUST_IS_NOT_VALID_FOR_USAGE;
        r.elementIndex = i;
        r.element = r.chain[static_cast<size_t>(i)];
        break;
      }
    }
  }
  // Tests verified, not r.trusted: a refusal by the two checks above has already set its status,
  // and OpenSSL has no error to report for it.
  if (!verified) {
    const int err = X509_STORE_CTX_get_error(ctx.get());
    r.errorStatus = StatusOfError(err);
    if (X509* bad = X509_STORE_CTX_get_current_cert(ctx.get())) {
      r.elementIndex = X509_STORE_CTX_get_error_depth(ctx.get());
      r.element = NamesOf(bad);
    }
  }
  return r;
}

// Accepts a digest name that OpenSSL knows, such as "SHA256", without the AllowedDigest limit. It
// hashes from memory, so the image must hold the whole file and not just its headers.
bool ComputeImageDigest(const PeImage& image, const std::string& algorithm, std::vector<uint8_t>& out) {
  const EVP_MD* md = EVP_get_digestbyname(algorithm.c_str());
  if (!md) {
    out.clear();
    return false;
  }
  return DigestImage(image, md, MemoryFeed(image), out);
}

// A cheap test ahead of a full Load: it reads the headers and checks the certificate table's
// place, but decodes no signature. True therefore says nothing about validity.
bool MayCarrySignature(WStr path) {
  wfs::File f;
  if (!f.Open(path, wfs::Access::Read, wfs::Disposition::OpenExisting, wfs::SHARE_ALL)) return false;
  PeImage image;
  uint64_t offset = 0, size = 0;
  return LoadHeadersOf(f.Fd(), image, offset, size);
}

// Works on the caller's descriptor, which stays open, and saves the fstat of the overload above.
bool MayCarrySignature(const wfs::File& file) {
  if (!file.IsOpen()) return false;
  PeImage image;
  uint64_t offset = 0, size = 0;
  // The open took the size: a regular file, looked at once.
  return LoadHeadersOf(file.Fd(), file.Id().size, image, offset, size);
}

}  // namespace pe
