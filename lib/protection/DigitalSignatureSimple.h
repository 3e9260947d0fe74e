#pragma once
// The code signature embedded in a program file: its signer's names, the check
// that the signature covers the file, and the signer's certificate chain.
#include <cstdint>
#include <memory>

#include "platform/fs/FileSystem.h"
#include "platform/pe/Authenticode.h"
#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

struct CertificateInfo {
  BYTE serialNumber[30] = {};  // most significant byte first, zero-filled
  CString issuerName;          // simple display form
  CString subjectName;         // simple display form: the signer name
};

struct ChainVerifySettings {
  DWORD policyFlags = 0;          // 1: certificate time validity ignored (2, 4: trust lists, nesting)
  DWORD urlRetrievalTimeout = 0;  // ms; nothing is retrieved from the network here
  DWORD engineFlags = 0;
  DWORD chainFlags = 0;
};

constexpr DWORD CHAIN_POLICY_IGNORE_NOT_TIME_VALID = 0x1;

class CDigitalSignatureSimple {
 public:
  // Reads the signature of the file: from the open file when one is given (its
  // position goes back to the start), else from the path.
  explicit CDigitalSignatureSimple(WStr path, wfs::File* file = nullptr);
  virtual ~CDigitalSignatureSimple();
  CDigitalSignatureSimple(const CDigitalSignatureSimple&) = delete;
  CDigitalSignatureSimple& operator=(const CDigitalSignatureSimple&) = delete;

  bool HasCertificate() const { return m_signature && m_signature->HasSigner(); }
  const CertificateInfo& GetCertificateInfo() const { return m_certInfo; }
  const CString& GetPath() const { return m_path; }

 private:
  friend class CDigitalSignature;
  CString m_path;
  wfs::File* m_file;
  std::unique_ptr<pe::AuthenticodeSignature> m_signature;
  CertificateInfo m_certInfo;
};

// The operations on a signature object.
class CDigitalSignature {
 public:
  static void Initialize(CDigitalSignatureSimple& sig);
  static bool PrintCertificateInfo(const CDigitalSignatureSimple& sig, CertificateInfo& out);
  // The signature was made over this very file (its image digest matches and the
  // signer's signature over it verifies): a copied signature block fails here.
  static bool VerifyFileDigest(const CDigitalSignatureSimple& sig);
  static bool VerifyCertificateChain(const ChainVerifySettings& settings, const CDigitalSignatureSimple& sig);
};
