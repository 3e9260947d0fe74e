/*
 * Loads a file's embedded signature once, at construction, and answers later questions from that
 * decoded object. Initialize tries the open file first, then the path, and fills the signer's
 * names only when a signer certificate was found. Digest and chain checks are separate calls, each
 * false without a certificate; neither implies the other, so a caller needing both must make both.
 */
#include "protection/DigitalSignatureSimple.h"

#include <algorithm>
#include <cstring>

#include "common/LogFile.h"

namespace {

// Folds the listed MD5 identifiers into one word for the log; an OID outside the list, such as
// 1.2.840.113549.1.1.11, comes back unchanged.
std::string SignatureAlgorithmText(const std::string& oid) {
  static const char* const md5[] = {"1.2.840.113549.2.5", "1.2.840.113549.1.1.4", "1.3.14.3.2.3", "1.3.14.3.2.4",
                                    "1.3.14.3.2.25"};
  for (const char* m : md5)
    if (oid == m) return "md5";
  return oid;
}

}  // namespace

CDigitalSignatureSimple::CDigitalSignatureSimple(WStr path, wfs::File* file)
    : m_path(path), m_file(file), m_signature(std::make_unique<pe::AuthenticodeSignature>()) {
  CDigitalSignature::Initialize(*this);
}

CDigitalSignatureSimple::~CDigitalSignatureSimple() = default;

void CDigitalSignature::Initialize(CDigitalSignatureSimple& sig) {
  bool decoded = false;
  if (sig.m_file && sig.m_file->IsOpen()) {
    // The headers and the certificate table only; the body is read when the
    // digest is checked.
    decoded = sig.m_signature->Load(*sig.m_file);
    // Taken before Seek, which could replace the error Load left.
    const DWORD err = win::GetLastError();
    sig.m_file->Seek(0, SEEK_SET);
    // A read fault or early end of file gives up at once; other decoding failures go on to try the
    // path.
    if (!decoded && (err == win::ERROR_READ_FAULT || err == win::ERROR_HANDLE_EOF)) {
      CLogFile::Print(u"CDigitalSignature::Initialize() - CERT_BLOB ReadFile ERROR : %d\n", err);
      return;
    }
  }
  if (!decoded && !sig.m_path.empty()) decoded = sig.m_signature->Load(sig.m_path);
  if (!decoded) return;

  if (!sig.m_signature->HasSignerInfo()) {
    CLogFile::Print(u"CDigitalSignature::Initialize() - CryptMsgGetParam failed with %x\n", win::GetLastError());
    return;
  }
  if (!sig.m_signature->HasSigner()) {
    CLogFile::Print(u"CertFindCertificateInStore failed with %x\n", 0x80092004u /* CRYPT_E_NOT_FOUND */);
    return;
  }
  PrintCertificateInfo(sig, sig.m_certInfo);
}

bool CDigitalSignature::PrintCertificateInfo(const CDigitalSignatureSimple& sig, CertificateInfo& out) {
  if (!sig.HasCertificate()) {
    CLogFile::Print(u"CDigitalSignature::PrintCertificateInfo() - CertGetNameString failed.\n");
    return false;
  }
  const pe::CertificateNames& n = sig.m_signature->Signer();
  std::memset(out.serialNumber, 0, sizeof out.serialNumber);
  // At most 30 bytes are copied: a 16-byte serial leaves the last 14 zero, and a longer one loses
  // its tail.
  std::copy_n(n.serialNumber.begin(), std::min(n.serialNumber.size(), sizeof out.serialNumber), out.serialNumber);
  out.issuerName = n.issuerName;
  out.subjectName = n.subjectName;
  return true;
}

bool CDigitalSignature::VerifyFileDigest(const CDigitalSignatureSimple& sig) {
  if (!sig.HasCertificate()) return false;
  if (sig.m_signature->VerifyFileDigest()) return true;
  CLogFile::Print(u"CDigitalSignature::VerifyFileDigest() - the signature does not cover the file (path=%s)\n",
                  sig.m_path);
  return false;
}

bool CDigitalSignature::VerifyCertificateChain(const ChainVerifySettings& settings, const CDigitalSignatureSimple& sig) {
  if (!sig.HasCertificate()) {
    CLogFile::Print(u"CDigitalSignature::VerifyCertificateChain() - m_pCertContext NULL\n");
    return false;
  }
  pe::ChainOptions options;
  // Tests one bit: policyFlags 3 ignores validity dates, 2 does not.
  options.ignoreTimeValidity = (settings.policyFlags & CHAIN_POLICY_IGNORE_NOT_TIME_VALID) != 0;
  const pe::ChainResult r = sig.m_signature->VerifyChain(options);
  // No verdict was reached, which is logged apart from an untrusted chain but also returns false.
  if (!r.checked) {
    CLogFile::Print(u"It failed to verify the certificate chain : %s\n", sig.m_path);
    return false;
  }
  if (r.trusted) return true;
  // A negative index means no single chain element is to blame, so there is no name or algorithm
  // to log.
  if (r.elementIndex >= 0) {
    const CString name = r.element.subjectName.substr(0, 512);
    CLogFile::Print(
        u"Certificate Chain Failure (cid=%d, eid=%d)(status=%x, info=%x)(name=%s)(sig=%S)(path=%s) \n", 0,
        r.elementIndex, r.errorStatus, r.infoStatus, name, SignatureAlgorithmText(r.element.signatureAlgorithm),
        sig.m_path);
  } else {
    CLogFile::Print(u"Unknown Certificate Chain Failure (cid=%d, eid=%d)(path=%s)\n", -1, -1, sig.m_path);
  }
  return false;
}
