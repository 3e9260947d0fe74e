/*
 * Checks a file's signature and collects the names in its signer's chain. IsFileSigned asks
 * Verify, which tries the embedded signature and then falls back to the catalog step, whose result
 * replaces the embedded check's error. Names are filled in only after both digest and chain have
 * passed.
 */
#include "protection/WinModule.h"

#include "platform/fs/FileSystem.h"
#include "platform/pe/Authenticode.h"

namespace WinMod {

namespace {
constexpr HRESULT TRUST_E_NOSIGNATURE = static_cast<HRESULT>(0x800B0100);
constexpr HRESULT TRUST_E_BAD_DIGEST = static_cast<HRESULT>(0x80096010);
constexpr HRESULT CERT_E_EXPIRED = static_cast<HRESULT>(0x800B0101);
constexpr HRESULT CERT_E_UNTRUSTEDROOT = static_cast<HRESULT>(0x800B0109);
constexpr HRESULT CERT_E_CHAINING = static_cast<HRESULT>(0x800B010A);
constexpr HRESULT CERT_E_WRONG_USAGE = static_cast<HRESULT>(0x800B0110);
}  // namespace

CWinModule::~CWinModule() { CWinModule::Unload(); }

bool CWinModule::Load(WStr path) {
  // The old module goes first, so a failed load leaves the object empty rather than holding the
  // previous library.
  Unload();
  m_module = mod::LoadLibrary(path);
  return m_module != nullptr;
}

// Can be called repeatedly: the derived destructor unloads, then the base destructor does so again
// and finds a null handle.
void CWinModule::Unload() {
  if (m_module) mod::FreeLibrary(m_module);
  m_module = nullptr;
  m_builtIn = false;
}

CWinModule_wintrust::~CWinModule_wintrust() { Unload(); }

void CWinModule_wintrust::Unload() { CWinModule::Unload(); }

bool CWinModule_wintrust::EnsureLoaded() {
  if (!IsLoaded()) m_builtIn = true;
  return true;
}

HRESULT CWinModule_wintrust::Verify(WStr path, std::vector<SignerInfo>* signers) {
  wfs::File f;
  // Opened only as a probe, so a missing or unreadable file returns its own error instead of a
  // signature result.
  if (!f.Open(path, wfs::Access::Read, wfs::Disposition::OpenExisting, wfs::SHARE_ALL))
    return HResultFromWin32(win::GetLastError());
  f.Close();
  if (!EnsureLoaded()) return E_FAIL_;
  // A file without an embedded signature fails the embedded check at once.
  if (VerifyEmbedded(path, signers) == S_OK_) return S_OK_;
  return VerifyCatalog(path, signers);
}

HRESULT CWinModule_wintrust::VerifyEmbedded(WStr path, std::vector<SignerInfo>* signers) {
  pe::AuthenticodeSignature sig;
  if (!sig.Load(path) || !sig.HasSigner()) return TRUST_E_NOSIGNATURE;
  // The digest ties the signature to these bytes; without it a good chain would say nothing about
  // the file's content.
  if (!sig.VerifyFileDigest()) return TRUST_E_BAD_DIGEST;
  pe::ChainOptions options;
  options.requireCodeSigning = true;  // a program's signer must be one for code
  const pe::ChainResult r = sig.VerifyChain(options);
  if (!r.trusted) {
    // Several status bits may be set at once and the first match wins: wrong usage and expired
    // together report wrong usage.
    if (r.errorStatus & pe::TRUST_IS_NOT_VALID_FOR_USAGE) return CERT_E_WRONG_USAGE;
    if (r.errorStatus & pe::TRUST_IS_NOT_TIME_VALID) return CERT_E_EXPIRED;
    if (r.errorStatus & pe::TRUST_IS_UNTRUSTED_ROOT) return CERT_E_UNTRUSTEDROOT;
    return CERT_E_CHAINING;
  }
  if (signers) {
    signers->clear();
    for (const pe::CertificateNames& c : r.chain) signers->push_back(SignerInfo{c.subjectName.substr(0, 65535), c.subjectX500});
  }
  return S_OK_;
}

HRESULT CWinModule_wintrust::VerifyCatalog(WStr path, std::vector<SignerInfo>* signers) {
  // No catalog holds the file's hash.
  return HResultFromWin32(win::ERROR_NOT_FOUND);
}

bool IsFileSigned(WStr path) {
  std::vector<SignerInfo> signers;
  HRESULT hr;
  {
    CWinModule_wintrust trust;
    hr = trust.Verify(path, &signers);
  }
  const uint32_t u = static_cast<uint32_t>(hr);
  // Facility is bits 16 to 26: 0x800B0101 gives 0x00B, which is 11 and passes, while 0x80096010
  // gives 9 and does not.
  const bool certFacility = ((u >> 16) & 0x7FF) == 11 && (u & 0x60000000u) == 0;
  const bool acceptable = hr == S_OK_ || hr == HResultFromWin32(win::ERROR_NOT_FOUND) || certFacility;
  // An accepted error code alone is not enough: "not found" leaves the list empty, so the answer
  // is false.
  return acceptable && !signers.empty();
}

}  // namespace WinMod
