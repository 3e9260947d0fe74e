// The trusted-signer check as scanning asks it (CScanExclude::IsExcludeDigitalSignature):
// checks per second for each kind of file and over a mix, and what one check of a
// 200 MB file that is no program costs in bytes read and in memory.
//
//   build/release/bench/bench_signer [--benchmark_filter=...]
//
// Counters: bytes_read_per_check (every read of this process, from /proc/self/io),
// peak_rss_growth_kB (how far the peak resident size rose during the run). A check
// of a non-program reads its first headers only, whatever its size.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/machine/Machine.h"
#include "platform/pe/Authenticode.h"
#include "protection/ScanExclude.h"
#include "support/PeBuilder.h"
#include "support/TestPki.h"

namespace {

namespace fs = std::filesystem;

uint64_t BytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

long PeakRssKb() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

std::vector<uint8_t> Program(size_t codeSize) {
  testsupport::PeBuilder b;
  b.AddSection(".text", std::vector<uint8_t>(codeSize, 0x90), 0x60000020);
  return b.Build();
}

// A machine root holding one file of each kind, made once for the program.
struct Files {
  std::string root;
  std::vector<std::u16string> nonPrograms, unsignedPrograms, signedPrograms, mix;
  std::u16string video;  // 200 MB, no program (sparse: its body was never written)
  bool ok = false;

  static Files& Get() {
    static Files* f = [] {
      auto* files = new Files();
      files->Make();
      return files;
    }();
    return *f;
  }

 private:
  void Make() {
    char tmpl[] = "/tmp/tovbench.XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    root = tmpl;
    ::setenv("TOV_MACHINE_ROOT", root.c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Get().root, ec);
    });
    const std::string c = root + "/C/";
    fs::create_directories(c + "files");
    fs::create_directories(root + "/pki");

    const testsupport::TestCert anchor = testsupport::IssueCert({"Tov Test Root", "Tov Test", true}, nullptr);
    const testsupport::TestCert signer = testsupport::IssueCert({"Tovin CO., LTD.", "Tovin", false}, &anchor);
    if (!testsupport::WriteHostFile(c + "anchors.pem", testsupport::CertPem(anchor)) ||
        !machine::SetSetting(pe::ANCHORS_SETTING, "C:\\anchors.pem"))
      return;

    std::vector<uint8_t> noise(1 << 20);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    for (int i = 0; i < 4; ++i) {
      const std::string name = "files/media" + std::to_string(i) + ".jpg";
      testsupport::WriteHostFile(c + name, noise);
      nonPrograms.push_back(u"C:\\files\\media" + text::FromUtf8(std::to_string(i)) + u".jpg");
    }
    for (int i = 0; i < 2; ++i) {
      testsupport::WriteHostFile(c + "files/plain" + std::to_string(i) + ".exe", Program(256 * 1024));
      unsignedPrograms.push_back(u"C:\\files\\plain" + text::FromUtf8(std::to_string(i)) + u".exe");
    }
    std::string log;
    const std::vector<uint8_t> signedImage =
        testsupport::SignImage(Program(2 * 1024 * 1024), signer, {}, root + "/pki", "sha256", &log);
    if (signedImage.empty()) {
      fprintf(stderr, "signing failed (osslsigncode): %s\n", log.c_str());
      return;
    }
    testsupport::WriteHostFile(c + "files/signed.exe", signedImage);
    signedPrograms.push_back(u"C:\\files\\signed.exe");

    // What a user's folder holds: mostly documents and media, some programs.
    mix = {nonPrograms[0], nonPrograms[1], unsignedPrograms[0], nonPrograms[2],
           signedPrograms[0], nonPrograms[3], unsignedPrograms[1], nonPrograms[0]};

    const std::string videoHost = c + "files/film.mp4";
    testsupport::WriteHostFile(videoHost, std::string("\0\0\0\x18" "ftypmp42", 12));
    if (::truncate(videoHost.c_str(), 200ll << 20) != 0) return;
    video = u"C:\\files\\film.mp4";
    ok = true;
  }
};

enum class Expect { NotTrusted, Trusted, Mixed };

void RunChecks(benchmark::State& state, const std::vector<std::u16string>& paths, Expect expect) {
  Files& files = Files::Get();
  if (!files.ok || paths.empty()) {
    state.SkipWithError("fixture files could not be made");
    return;
  }
  CScanExclude ex;
  size_t i = 0;
  int64_t wrong = 0;
  for (auto _ : state) {
    const std::u16string& p = paths[i++ % paths.size()];
    const bool trusted = ex.IsExcludeDigitalSignature(p);
    if (expect != Expect::Mixed && trusted != (expect == Expect::Trusted)) ++wrong;
    benchmark::DoNotOptimize(trusted);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["wrong_answers"] = static_cast<double>(wrong);
  state.counters["timeouts"] = ex.TimeoutCount();
}

void BM_NonProgram(benchmark::State& state) { RunChecks(state, Files::Get().nonPrograms, Expect::NotTrusted); }
void BM_UnsignedProgram(benchmark::State& state) {
  RunChecks(state, Files::Get().unsignedPrograms, Expect::NotTrusted);
}
void BM_SignedProgram(benchmark::State& state) { RunChecks(state, Files::Get().signedPrograms, Expect::Trusted); }
void BM_Mix(benchmark::State& state) { RunChecks(state, Files::Get().mix, Expect::Mixed); }

// One check of a 200 MB file that is no program: answered from its first bytes.
void BM_LargeNonProgram(benchmark::State& state) {
  Files& files = Files::Get();
  if (!files.ok) {
    state.SkipWithError("fixture files could not be made");
    return;
  }
  CScanExclude ex;
  const long rssBefore = PeakRssKb();
  const uint64_t readBefore = BytesReadSoFar();
  for (auto _ : state) benchmark::DoNotOptimize(ex.IsExcludeDigitalSignature(files.video));
  const uint64_t read = BytesReadSoFar() - readBefore;
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_read_per_check"] =
      benchmark::Counter(static_cast<double>(read) / static_cast<double>(state.iterations()));
  state.counters["peak_rss_growth_kB"] = static_cast<double>(PeakRssKb() - rssBefore);
  state.counters["file_MB"] = 200;
}

// Wall time: a signed program's check runs on a worker thread while the caller waits.
BENCHMARK(BM_NonProgram)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_UnsignedProgram)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SignedProgram)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Mix)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LargeNonProgram)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
