// The policy's cost on the update pass: parsing the largest text an answer can
// inflate to (10,000 compressed bytes x 100 = 1 MB), next to a plain pass over the
// same text, so the parse is seen to grow with the text's length alone; and one
// WriteRegistry of a policy with every key, next to the single settings write it is
// made of, so its time can be laid at the registry's door (or not).
//
//   build/release/bench/bench_policy [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "platform/module/Module.h"
#include "platform/registry/Registry.h"
#include "platform/text/Text.h"
#include "server/Json.h"
#include "server/PolicyUpdate.h"

namespace {

// A policy-shaped text of about `bytes` bytes: the usual members, then long lists
// of exclusions, numbers and nested objects until the size is reached.
std::u16string PolicyText(size_t bytes) {
  std::u16string t = u"{\"policyName\":\"bench\",\"scanlevel\":\"1\",\"realtimeguard\":\"1\",\"x\":{\"scanzip\":\"1\"}";
  int i = 0;
  while (t.size() < bytes) {
    t += u",\"scanfile" + text::FromAnsi(std::to_string(i)) + u"\":[\"C:\\\\Data\\\\file" +
         text::FromAnsi(std::to_string(i)) + u".txt\",\"\\u00e9t\\u00e9\",12345,-2.5e3,true,null,{\"scanext\":\"tmp\"}]";
    ++i;
  }
  return t + u"}";
}

void BM_ParsePolicy(benchmark::State& state) {
  const std::u16string text = PolicyText(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    json::value v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * sizeof(char16_t)));
  state.SetComplexityN(static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParsePolicy)->RangeMultiplier(10)->Range(10000, 1000000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// The floor: one pass over the same text that looks at every unit (the nesting scan
// the parse itself starts with).
void BM_PlainPass(benchmark::State& state) {
  const std::u16string text = PolicyText(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    int depth = json::NestingDepth(text.data(), text.data() + text.size(), json::kMaxDepth);
    benchmark::DoNotOptimize(depth);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * sizeof(char16_t)));
}
BENCHMARK(BM_PlainPass)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Parse and walk into the record, as the fetch does.
void BM_ParseAndWalk(benchmark::State& state) {
  const std::u16string text = PolicyText(1000000);
  for (auto _ : state) {
    CPolicyUpdate p;
    p.WalkTree(json::parse(text), u"");
    benchmark::DoNotOptimize(p.m_record.pathparameter);
  }
}
BENCHMARK(BM_ParseAndWalk)->Unit(benchmark::kMillisecond);

// A machine root of its own for the writes, removed at the end.
struct Machine {
  Machine() {
    char tmpl[] = "/tmp/tovbench.XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("TOV_MACHINE_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/C/Prog");
    mod::SetModuleFileNameOverride(u"C:\\Prog\\TovUpdateService.exe");
    CRegSettings::CreateInstance();
  }
  ~Machine() {
    reg::ResetForTests();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
};

CPolicyUpdate FullPolicy() {
  CPolicyUpdate p;
  for (const PolicyKey& row : kPolicyKeys) {
    const char16_t* value = row.conversion == PolicyConversion::Plain && row.kind == PolicyKind::I ? u"1" : u"text";
    p.SetPolicyValue(row.key, value);
    if (row.kind == PolicyKind::L || row.kind == PolicyKind::S) p.SetPolicyValue(row.key, u"second");
  }
  return p;
}

void BM_WriteRegistry(benchmark::State& state) {
  Machine m;
  const CPolicyUpdate policy = FullPolicy();
  for (auto _ : state) {
    CPolicyUpdate p = policy;
    p.WriteRegistry();
  }
}
BENCHMARK(BM_WriteRegistry)->Unit(benchmark::kMillisecond);

// One settings value written, the unit WriteRegistry is made of (about 60 of them,
// plus the menu keys and four files).
void BM_OneSettingsWrite(benchmark::State& state) {
  Machine m;
  DWORD n = 0;
  for (auto _ : state) CRegSettings::SetDword(u"ConfigScanMaxSize", ++n);
}
BENCHMARK(BM_OneSettingsWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
