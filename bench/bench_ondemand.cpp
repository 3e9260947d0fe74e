// A detail scan of 100,000 small files (mixed sizes, one in a hundred a program, half
// of those signed by a trusted signer) as the agent asks for it: over the scan pipe,
// through the session's scan, counting and progress threads, with the test engine.
// Next to it, in the same run and over the same tree, what the walk cannot beat:
// a walk the way `find -type f` does it that reads every file, in this process and
// as the shell's `find -type f -exec cat`.
//
//   build/release/bench/bench_ondemand
//
// Counters: files_per_s; cpu_us_per_file (user and system time of the whole process,
// every thread, per file: on a busy machine the fairer comparison); scan_vs_find_read
// (the scan's rate over the in-process baseline's); peak_rss_kB (the process's peak
// resident size during that run alone) and peak_rss_growth_kB (how far it rose above
// the size at the run's start).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchEngine.h"
#include "OndemandClient.h"
#include "SigFile.h"
#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "common/Registry.h"
#include "host/ServiceGlobals.h"
#include "ondemand/OndemandScanServer.h"
#include "ondemand/ScanParamFile.h"
#include "platform/machine/Machine.h"
#include "platform/module/Module.h"
#include "platform/pe/Authenticode.h"
#include "support/PeBuilder.h"
#include "support/TestPki.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTop = 100, kSub = 10, kPerFolder = 100;  // 100,000 files
constexpr int kFiles = kTop * kSub * kPerFolder;

// The process's resident size now and at its peak (kB); the peak can be reset.
long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string k;
  long v = 0;
  while (in >> k) {
    if (k == key) {
      in >> v;
      return v;
    }
    std::getline(in, k);
  }
  return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double CpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Memory {
  long startKb = 0;
  void Start() {
    ResetPeak();
    startKb = StatusKb("VmRSS:");
  }
  void Report(benchmark::State& state) const {
    const long peak = StatusKb("VmHWM:");
    state.counters["peak_rss_kB"] = static_cast<double>(peak);
    state.counters["peak_rss_growth_kB"] = static_cast<double>(peak - startKb);
  }
};

std::vector<uint8_t> Program(size_t codeSize) {
  testsupport::PeBuilder b;
  b.AddSection(".text", std::vector<uint8_t>(codeSize, 0x90), 0x60000020);
  return b.Build();
}

// One machine root with the engine loaded and the tree planted, made once.
class Rig {
 public:
  static Rig& Get() {
    static Rig rig;
    return rig;
  }
  std::string root, tree;
  bool ok = false;
  double findReadPerSecond = 0;

 private:
  Rig() {
    root = benchengine::MakeEngineMachine();
    if (root.empty()) return;
    tree = root + "/C/Data";
    for (const char* d : {"/C/Data", "/pki"}) fs::create_directories(root + d);

    // Programs signed by a trusted signer under a test root the machine trusts.
    const testsupport::TestCert anchor = testsupport::IssueCert({"Tov Test Root", "Tov Test", true}, nullptr);
    const testsupport::TestCert signer = testsupport::IssueCert({"Tovin CO., LTD.", "Tovin", false}, &anchor);
    if (!testsupport::WriteHostFile(root + "/C/anchors.pem", testsupport::CertPem(anchor)) ||
        !machine::SetSetting(pe::ANCHORS_SETTING, "C:\\anchors.pem"))
      return;
    std::string log;
    const std::vector<uint8_t> plain = Program(48 * 1024);
    const std::vector<uint8_t> signedProgram = testsupport::SignImage(plain, signer, {}, root + "/pki", "sha256", &log);
    if (signedProgram.empty()) {
      std::fprintf(stderr, "signing failed (osslsigncode): %s\n", log.c_str());
      return;
    }
    const std::string plainText(plain.begin(), plain.end());
    const std::string signedText(signedProgram.begin(), signedProgram.end());
    std::string noise(256 * 1024, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 2654435761u >> 13);

    // Mostly documents of 256 bytes to 16 KiB, some up to 128 KiB, one in a hundred
    // a program (every other one signed).
    int n = 0;
    for (int t = 0; t < kTop; ++t)
      for (int s = 0; s < kSub; ++s) {
        const std::string dir = tree + "/t" + std::to_string(t) + "/s" + std::to_string(s);
        fs::create_directories(dir);
        for (int f = 0; f < kPerFolder; ++f, ++n) {
          const uint32_t h = static_cast<uint32_t>(n) * 2654435761u;
          std::ofstream out;
          if (n % 100 == 50) {
            out.open(dir + "/p" + std::to_string(f) + ".exe", std::ios::binary);
            out << ((n / 100) % 2 ? signedText : plainText);
          } else {
            const size_t size = (h >> 28) == 0 ? 16384 + h % (112 * 1024) : 256 + h % 16128;
            out.open(dir + "/f" + std::to_string(f) + (n % 3 ? ".txt" : ".jpg"), std::ios::binary);
            out.write(noise.data() + (h % 1024), static_cast<std::streamsize>(size));
          }
          if (!out) return;
        }
      }

    ok = benchengine::LoadEngine(lib_);
  }
  ~Rig() {
    benchengine::ReleaseEngine();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
  mod::HMODULE lib_ = nullptr;
};

// The walk of `find -type f`: every folder listed once, links never followed, each
// regular file opened and read to its end.
size_t FindAndRead(const std::string& dir, std::vector<char>& buf) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  size_t files = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      files += FindAndRead(path, buf);
    } else if (type == DT_REG) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
      ++files;
    }
  }
  ::closedir(d);
  return files;
}

void BM_FindTypeFAndRead(benchmark::State& state) {
  Rig& rig = Rig::Get();
  if (!rig.ok) {
    state.SkipWithError("the tree or the engine could not be set up");
    return;
  }
  std::vector<char> buf(64 * 1024);
  FindAndRead(rig.tree, buf);  // the same warm page cache for every run below
  for (auto _ : state) {
    Memory mem;
    mem.Start();
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = CpuSeconds();
    const size_t files = FindAndRead(rig.tree, buf);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpu_us_per_file"] = (CpuSeconds() - cpu0) * 1e6 / static_cast<double>(files ? files : 1);
    rig.findReadPerSecond = files / secs;
    state.counters["files"] = static_cast<double>(files);
    state.counters["files_per_s"] = rig.findReadPerSecond;
    mem.Report(state);
    if (files != static_cast<size_t>(kFiles)) state.SkipWithError("the walk missed files");
  }
}
BENCHMARK(BM_FindTypeFAndRead)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same as the shell does it, for reference.
void BM_ShellFindCat(benchmark::State& state) {
  Rig& rig = Rig::Get();
  if (!rig.ok) {
    state.SkipWithError("the tree or the engine could not be set up");
    return;
  }
  const std::string cmd = "find '" + rig.tree + "' -type f -exec cat {} + > /dev/null";
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["files_per_s"] = kFiles / secs;
    if (rc != 0) state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_ShellFindCat)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The agent's detail scan of the tree over the pipe, to its end message.
void BM_DetailScanThroughPipe(benchmark::State& state) {
  Rig& rig = Rig::Get();
  if (!rig.ok) {
    state.SkipWithError("the tree or the engine could not be set up");
    return;
  }
  for (auto _ : state) {
    COndemandScanServer server;
    server.Initialize();
    tovagent::OndemandClient agent;
    if (!agent.Open()) {
      state.SkipWithError("no pipe connection");
      break;
    }
    ScanParamFile p;
    p.mode = 2;
    p.targets = {{true, false, u"C:\\Data"}};
    Memory mem;
    mem.Start();
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = CpuSeconds();
    if (!p.Save(ScanParamFile::DefaultPath()) || !agent.StartScan(ScanParamFile::DefaultPath()) ||
        !agent.WaitEnd(3600 * 1000)) {
      state.SkipWithError("the scan did not end");
      break;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    mem.Report(state);
    const auto infos = agent.ScanInfos();
    const int counted = infos.back().count;
    int estimate = -1, progress = 0;
    for (const auto& i : infos) {
      if (i.status == SCAN_INFO_ESTIMATE) estimate = i.count;
      progress += i.status == SCAN_INFO_PROGRESS;
    }
    state.counters["files"] = counted;
    state.counters["estimate"] = estimate;
    state.counters["progress_msgs"] = progress;
    state.counters["detections"] = static_cast<double>(agent.Detections().size());
    state.counters["files_per_s"] = counted / secs;
    state.counters["cpu_us_per_file"] = cpu * 1e6 / (counted ? counted : 1);
    if (rig.findReadPerSecond > 0) state.counters["scan_vs_find_read"] = counted / secs / rig.findReadPerSecond;
    agent.Disconnect();
    server.Uninitialize();
    if (infos.back().status != SCAN_INFO_FINISHED || counted != kFiles) state.SkipWithError("the scan missed files");
  }
}
BENCHMARK(BM_DetailScanThroughPipe)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
