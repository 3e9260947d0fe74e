// The quick scan's registry step: every CLSID subkey's values. A walk over a key must
// stay linear in the key's size (each index is found from the last one, never counted
// from the first); the complexity fit of BM_ListSubKeys shows it, and
// BM_QuickRegistryItems gives the items per second of the whole collection.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/Registry.h"
#include "ondemand/RegScanHelpers.h"
#include "ondemand/ScanQuick.h"
#include "platform/text/Format.h"

namespace {

// One machine root for the program; CLSID subkeys are added up to the count asked.
class Root {
 public:
  static Root& Get() {
    static Root r;
    return r;
  }
  void EnsureClsids(int n) {
    for (; made_ < n; ++made_) {
      const CString key = Format(u"CLSID\\{%08X-0000-0000-0000-000000000000}", made_);
      CRegistry::SetStringValue(win::HKEY_CLASSES_ROOT, key, u"", u"Component");
    }
  }

 private:
  Root() {
    char tmpl[] = "/tmp/tovbench.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("TOV_MACHINE_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(root_ + "/C");
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
  int made_ = 0;
};

void BM_ListSubKeys(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Root::Get().EnsureClsids(n);
  for (auto _ : state) {
    std::vector<CString> keys;
    ListSubKeyPaths(win::HKEY_CLASSES_ROOT, u"CLSID", keys);
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ListSubKeys)->RangeMultiplier(2)->Range(1250, 10000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void BM_QuickRegistryItems(benchmark::State& state) {
  Root::Get().EnsureClsids(10000);
  size_t items = 0;
  for (auto _ : state) {
    std::vector<RegScanItem> services, values;
    CollectQuickRegistryItems(services, values);
    items += services.size() + values.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(items));
}
BENCHMARK(BM_QuickRegistryItems)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
