// The fileset update's local hash list over an install of about 500 MB, next to
// md5sum over the same files in the same run, so the cost of our walk and digest
// is known against the system's tool. The goal: within 20% of md5sum.
//
//   build/release/bench/bench_fileset_hash [--benchmark_filter=...]
// TOV_BENCH_ROOT names the folder for the machine root (default: under /tmp); it is
// filled once and reused by later runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/RegSettings.h"
#include "fileset/FilesetUpdate.h"
#include "platform/fs/FileSystem.h"
#include "platform/module/Module.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Install {
  std::string root;
  std::vector<std::string> hostFiles;
  uint64_t bytes = 0;
};

// 48 files of 10 MiB across the folders the hash list walks, plus 400 small ones.
const Install& TheInstall() {
  static Install in = [] {
    Install i;
    const char* env = ::getenv("TOV_BENCH_ROOT");
    i.root = env && *env ? env : "/tmp/tov_bench_fileset";
    ::setenv("TOV_MACHINE_ROOT", i.root.c_str(), 1);
    const std::string prog = i.root + "/C/Prog";
    const char* folders[] = {"", "Tov", "Skin", "BD", "BD/Sig0", "BD/Sig0/Plugins"};
    std::string block(1 << 20, '\0');
    for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<char>((k * 2654435761u) >> 13);
    for (int f = 0; f < 448; ++f) {
      const std::string dir = prog + "/" + folders[f % 6];
      fs::create_directories(dir);
      const std::string path = dir + "/file" + std::to_string(f) + ".dat";
      const size_t mib = f < 48 ? 10 : 0;
      const size_t size = mib ? mib << 20 : 4096 + static_cast<size_t>(f) * 37;
      if (!fs::exists(path) || fs::file_size(path) != size) {
        std::ofstream out(path, std::ios::binary);
        for (size_t m = 0; m < mib; ++m) {
          block[m] = static_cast<char>(f);
          out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        if (!mib) out.write(block.data(), static_cast<std::streamsize>(size));
      }
      i.hostFiles.push_back(path);
      i.bytes += size;
    }
    mod::SetModuleFileNameOverride(u"C:\\Prog\\TovUpdateService.exe");
    CRegSettings::CreateInstance();
    CRegSettings::SetBdDirNo(0);
    return i;
  }();
  return in;
}

void BM_LocalHashList(benchmark::State& state) {
  const Install& in = TheInstall();
  for (auto _ : state) {
    CFilesetUpdate f;
    std::vector<LocalHashEntry> list;
    f.CreateLocalHashList(list);
    benchmark::DoNotOptimize(list);
    // The live slot lies under BD as well: its files are hashed twice, as the list has them.
    if (list.size() < in.hostFiles.size()) state.SkipWithError("files missing from the hash list");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
}

// The same files, each once, plus the second pass over the live slot the list makes.
void BM_Md5sum(benchmark::State& state) {
  const Install& in = TheInstall();
  std::vector<std::string> args = {"md5sum"};
  for (const std::string& p : in.hostFiles) args.push_back(p);
  for (const std::string& p : in.hostFiles) {
    if (p.find("/BD/Sig0/") != std::string::npos) args.push_back(p);
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "md5sum", &fa, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("md5sum not found");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
}

BENCHMARK(BM_LocalHashList)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_Md5sum)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
