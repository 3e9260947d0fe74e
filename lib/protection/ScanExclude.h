#pragma once
// The exclusions one scanning owner consults: file names, folders, extensions,
// malware names, trusted signers and the product's own programs.
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "platform/text/Text.h"

namespace wfs {
class File;
}

class CScanExclude {
 public:
  using SignerSet = std::set<CString>;  // exact UTF-16 order and match
  // Decides whether the file carries a valid signature of a trusted signer; runs on
  // a worker thread of its own and may outlive the object that started it.
  using SignatureCheck = std::function<bool(const CString& path, const SignerSet& trusted)>;

  static constexpr uint32_t kSignatureWaitMs = 500;
  static constexpr int kMaxSignatureTimeouts = 99;

  CScanExclude();
  ~CScanExclude();
  CScanExclude(const CScanExclude&) = delete;
  CScanExclude& operator=(const CScanExclude&) = delete;

  bool ReadFile(WStr path, bool clear);
  void Clear();
  bool IsExcludedFile(WStr path) const;
  bool IsUnderDirectory(WStr path) const;
  bool IsInList(WStr text) const;
  // Safe to call from several threads at once.
  bool IsExcludeDigitalSignature(WStr path);
  // The same with the file already open: its headers are read from it.
  bool IsExcludeDigitalSignature(WStr path, const wfs::File& file);
  static void BuildTrustedAppPaths(std::vector<CString>& out);
  void PrintList() const;

  // The real check: the signer is trusted, the signature covers the file and the
  // signer's chain reaches a trust anchor (time validity ignored).
  static bool CheckTrustedSignature(const CString& path, const SignerSet& trusted);
  // Replaces the check (tests stand in slow or failing checks).
  void SetSignatureCheck(SignatureCheck check) { m_signatureCheck = std::move(check); }
  // Bound of the wait for one check (tests shorten it).
  void SetSignatureWaitMs(uint32_t ms) { m_signatureWaitMs = ms; }

  const SignerSet& TrustedSigners() const { return *m_trustedSigners; }
  // The extensions as matched, each with its leading dot.
  const std::vector<CString>& Extensions() const { return m_extensions; }
  // True when the lower-case folder, extension, file and malware-name lists hold the
  // same number of entries as other's and each entry is found there (exact).
  bool SameLists(const CScanExclude& other) const;
  // Adds a folder to the matched folders only (lower-cased by the caller).
  void AddLowerFolder(const CString& lowerFolder) { m_lowerFolders.push_back(lowerFolder); }
  int TimeoutCount() const { return m_timeoutCount.load(); }

 private:
  // The check for a program whose headers name a certificate table.
  bool CheckSignatureOf(WStr path);

  CString m_moduleDir;  // the product's own programs' folder, taken once per list
  std::vector<CString> m_files;
  std::vector<CString> m_folders;       // as read
  std::vector<CString> m_lowerFolders;  // lower-cased, for matching
  std::vector<CString> m_extensions;    // with the dot
  std::vector<CString> m_malwareNames;
  std::vector<CString> m_type4;
  std::vector<CString> m_type5;
  // Shared with the signature workers, which may outlive this object.
  std::shared_ptr<const SignerSet> m_trustedSigners;
  SignatureCheck m_signatureCheck;
  std::atomic<int> m_timeoutCount{0};
  uint32_t m_signatureWaitMs = kSignatureWaitMs;
};
