#pragma once
// The test scan engine behind "TovScan.dll".
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "SigFile.h"
#include "app/TovService/host/VtEngine.h"

namespace tovscan {

struct SigSet {
  std::vector<Signature> sigs;
  unsigned size = 0;  // bytes of the signature file
};

class Engine;

// Which signatures an object's bytes hold, fed in pieces: only the last bytes of a
// piece (one less than the longest pattern) are kept for the next.
class SigMatcher {
 public:
  explicit SigMatcher(std::shared_ptr<const SigSet> sigs);
  void Feed(const char* p, size_t n, const std::atomic<bool>& abort);
  bool Hit(size_t i) const { return m_hits[i]; }
  size_t Longest() const { return m_keep + 1; }  // bytes of the longest pattern (at least 1)
  const std::shared_ptr<const SigSet>& Sigs() const { return m_sigs; }

 private:
  std::shared_ptr<const SigSet> m_sigs;
  std::vector<bool> m_hits;
  size_t m_keep = 0;
  std::string m_window;
};

class Scanner final : public CVtScanner {
 public:
  explicit Scanner(Engine* engine) : m_engine(engine) {}
  void SetOptions(const VtScanOption* option) override;
  void GetOptions(VtScanOption* option) override;
  int Scan(VtFileHandle file, const CString& path, CString* malwareName) override;
  int ScanFile(const CString& path, int reserved) override;
  int ScanFileBuffer(const CString& path, int reserved) override;
  int ScanRegistry(uintptr_t rootKey, const CString& key, const CString& valueName, uint8_t flag,
                   int reserved) override;
  void ScanHostsFile(const CString& path) override;
  void ScanCookies() override;
  void Reserved1() override {}
  int SystemScan() override;
  void Abort() override { m_abort = true; }
  void EndScan() override { m_abort = false; }
  void Reserved2() override {}
  void SetCallback(VtScanCallback callback, void* context) override;

 private:
  // Looks for every signature in the bytes; reports each hit through the
  // callback (status 2), or the clean object once (status 0), and returns 2
  // when a hit was not skipped, else 0.
  int Report(const std::string& content, const CString& path, CString* malwareName);
  int ReportHits(const SigMatcher& matcher, const CString& path, CString* malwareName);
  // Reports an object without a detection.
  void Notify(const CString& path, int status);
  static void Notify(const CString& path, int status, VtScanCallback cb, void* ctx);
  int ScanFd(int fd, const CString& path, CString* malwareName, bool sizeLimit = true);

  Engine* m_engine;
  std::mutex m_lock;  // options and callback; a scanner may be steered from another thread
  VtScanOption m_option;
  VtScanCallback m_callback = nullptr;
  void* m_context = nullptr;
  std::atomic<bool> m_abort{false};
  std::atomic<int> m_count{0};
};

class Quarantiner final : public CVtQuarantiner {
 public:
  int Quarantine(QuarantineInfoRecord* item) override;
  void Reserved1() override {}
  bool Restore(QuarantineInfoRecord* item) override;

 private:
  std::mutex m_lock;  // one move at a time: items share the quarantine folder
};

class Engine final : public CVtEngine {
 public:
  bool Initialize(VtEngineOption* option) override;
  void Reserved1() override {}
  void Reserved2() override {}
  bool Reload(VtEngineOption* option) override;
  void GetOption(VtEngineOption* option) override;
  unsigned GetSignatureSize() override;
  void Reserved3() override {}
  void Reserved4() override {}
  CVtScanner* CreateScanner() override;
  void ReleaseScanner(CVtScanner* scanner) override;
  CVtQuarantiner* CreateVtQuarantiner() override;

  // The signatures in force; a scan keeps its own reference across a reload.
  std::shared_ptr<const SigSet> Current();
  ~Engine();

 private:
  bool Load(const VtEngineOption& option);

  std::mutex m_lock;
  VtEngineOption m_option;
  std::shared_ptr<const SigSet> m_sigs;
  std::set<Scanner*> m_scanners;
  std::unique_ptr<Quarantiner> m_quarantiner;
};

}  // namespace tovscan
