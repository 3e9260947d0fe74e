#pragma once
// An engine between a scan session and the test engine: its scanners pass every call
// to the test engine's, except where a test steps in.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "host/VtEngine.h"
#include "platform/thread/Thread.h"

namespace testhook {

// Hands the session scanners that pass every call to the test engine's, except where
// a test steps in.
class HookScanner final : public CVtScanner {
 public:
  explicit HookScanner(CVtScanner* real) : real_(real) {}
  void SetOptions(const VtScanOption* o) override { real_->SetOptions(o); }
  void GetOptions(VtScanOption* o) override { real_->GetOptions(o); }
  int Scan(VtFileHandle f, const CString& p, CString* n) override { return real_->Scan(f, p, n); }
  int ScanFile(const CString& p, int r) override {
    if (onScanFile) onScanFile(p);
    Record(u"file " + p);
    return real_->ScanFile(p, r);
  }
  int ScanFileBuffer(const CString& p, int r) override {
    Record(u"buffer " + p);
    if (failBuffer && failBuffer(p)) return VT_SCAN_ERROR;
    return real_->ScanFileBuffer(p, r);
  }
  int ScanRegistry(uintptr_t root, const CString& k, const CString& v, uint8_t flag, int r) override {
    if (onRegistry) onRegistry();
    return real_->ScanRegistry(root, k, v, flag, r);
  }
  void ScanHostsFile(const CString& p) override { real_->ScanHostsFile(p); }
  void ScanCookies() override { real_->ScanCookies(); }
  void Reserved1() override {}
  // The machine's real processes are none of the quick scan's business here.
  int SystemScan() override { return 0; }
  void Abort() override {
    aborted.Set();
    real_->Abort();
  }
  void EndScan() override { real_->EndScan(); }
  void Reserved2() override {}
  void SetCallback(VtScanCallback cb, void* ctx) override { real_->SetCallback(cb, ctx); }

  std::vector<CString> Calls() {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
  }
  CVtScanner* Real() { return real_; }

  std::function<bool(const CString&)> failBuffer;
  std::function<void(const CString&)> onScanFile;
  std::function<void()> onRegistry;
  thr::Event aborted{true, false};

 private:
  void Record(const CString& c) {
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back(c);
  }
  CVtScanner* real_;
  std::mutex lock_;
  std::vector<CString> calls_;
};

class HookEngine final : public CVtEngine {
 public:
  explicit HookEngine(CVtEngine* real) : real_(real) {}
  ~HookEngine() = default;
  bool Initialize(VtEngineOption* o) override { return real_->Initialize(o); }
  void Reserved1() override {}
  void Reserved2() override {}
  bool Reload(VtEngineOption* o) override { return real_->Reload(o); }
  void GetOption(VtEngineOption* o) override { real_->GetOption(o); }
  unsigned GetSignatureSize() override { return real_->GetSignatureSize(); }
  void Reserved3() override {}
  void Reserved4() override {}
  CVtScanner* CreateScanner() override {
    CVtScanner* s = real_->CreateScanner();
    if (!s) return nullptr;
    scanner = std::make_unique<HookScanner>(s);
    if (setUp) setUp(*scanner);
    return scanner.get();
  }
  void ReleaseScanner(CVtScanner* s) override {
    if (scanner && s == scanner.get()) real_->ReleaseScanner(scanner->Real());
  }
  CVtQuarantiner* CreateVtQuarantiner() override { return real_->CreateVtQuarantiner(); }

  std::function<void(HookScanner&)> setUp;
  std::unique_ptr<HookScanner> scanner;  // the session's (one session per test)

 private:
  CVtEngine* real_;
};

}  // namespace testhook
