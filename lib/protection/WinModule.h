#pragma once
// Run-time bound libraries, and the trust-verification binding that tells
// whether a program carries a valid code signature.
#include <vector>

#include "platform/module/Module.h"
#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace WinMod {

struct SignerInfo {
  CString name;     // simple display form
  CString subject;  // X.500 string, most specific element first
};

constexpr HRESULT S_OK_ = 0;
constexpr HRESULT E_FAIL_ = static_cast<HRESULT>(0x80004005);
inline HRESULT HResultFromWin32(DWORD e) {
  return e == 0 ? 0 : static_cast<HRESULT>((e & 0xFFFF) | 0x80070000u);
}

class CWinModule {
 public:
  CWinModule() = default;
  virtual ~CWinModule();
  CWinModule(const CWinModule&) = delete;
  CWinModule& operator=(const CWinModule&) = delete;

  // Loads the library at a Windows path; a loaded one is unloaded first.
  bool Load(WStr path);
  virtual void Unload();
  bool IsLoaded() const { return m_module != nullptr || m_builtIn; }

 protected:
  mod::HMODULE m_module = nullptr;
  bool m_builtIn = false;  // bound to the platform's own facility, no file behind it
};

// The trust-verification library. In this build its entry points are the
// platform's signature facility (embedded signatures only: there is no catalog
// database, so the catalog check finds nothing).
class CWinModule_wintrust : public CWinModule {
 public:
  ~CWinModule_wintrust() override;
  void Unload() override;
  // S_OK when the embedded signature covers the file and its chain reaches a
  // trust anchor; the signers of the verified chain go to the list when given.
  HRESULT Verify(WStr path, std::vector<SignerInfo>* signers);

 private:
  bool EnsureLoaded();
  HRESULT VerifyEmbedded(WStr path, std::vector<SignerInfo>* signers);
  HRESULT VerifyCatalog(WStr path, std::vector<SignerInfo>* signers);
};

bool IsFileSigned(WStr path);

}  // namespace WinMod
