// Changed files per second seen through the change watcher (inotify, tree of watches,
// Windows-shaped batches decoded again as their reader does) next to a raw inotify
// reader on the same folder in the same run, so the cost of our layer is known.
//
//   build/release/bench/bench_change_watcher [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs/ChangeWatcher.h"

namespace {

namespace fs = std::filesystem;

// A machine root of its own with C:\Data and a few subfolders to write into.
struct Root {
  Root() {
    char tmpl[] = "/tmp/tovbench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("TOV_MACHINE_ROOT", dir.c_str(), 1);
    for (int i = 0; i < 4; ++i) fs::create_directories(dir + "/C/Data/sub" + std::to_string(i));
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string dir;
};

// Writes n files (spread over the subfolders); returns their count.
int WriteFiles(const std::string& data, int n, int round) {
  for (int i = 0; i < n; ++i) {
    std::ofstream(data + "/sub" + std::to_string(i % 4) + "/f" + std::to_string(round) + "_" + std::to_string(i) +
                      ".exe",
                  std::ios::binary)
        << "MZ";
  }
  return n;
}

void BM_ChangeWatcher(benchmark::State& state) {
  Root root;
  const std::string data = root.dir + "/C/Data";
  wfs::ChangeWatcher w;
  if (!w.Open(u"C:\\Data", wfs::FILE_NOTIFY_CHANGE_SIZE | wfs::FILE_NOTIFY_CHANGE_LAST_WRITE)) {
    state.SkipWithError("open failed");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  std::vector<uint8_t> buf(10240);
  int round = 0;
  int64_t files = 0;
  for (auto _ : state) {
    WriteFiles(data, n, round++);
    int seen = 0;
    std::vector<wfs::FileNotifyRecord> recs;
    while (seen < n) {
      DWORD got = 0;
      if (!w.Read(buf.data(), static_cast<DWORD>(buf.size()), &got, 2000)) break;
      recs.clear();
      wfs::DecodeFileNotify(buf.data(), got, recs);
      seen += static_cast<int>(recs.size());
    }
    files += n;
  }
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}

void BM_RawInotify(benchmark::State& state) {
  Root root;
  const std::string data = root.dir + "/C/Data";
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  for (int i = 0; i < 4; ++i)
    ::inotify_add_watch(fd, (data + "/sub" + std::to_string(i)).c_str(), IN_MODIFY | IN_CLOSE_WRITE);
  const int n = static_cast<int>(state.range(0));
  alignas(inotify_event) char buf[64 * 1024];
  int round = 0;
  int64_t files = 0;
  for (auto _ : state) {
    WriteFiles(data, n, round++);
    int closes = 0;
    while (closes < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t got = ::read(fd, buf, sizeof buf);
      for (ssize_t at = 0; at < got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        closes += (ev->mask & IN_CLOSE_WRITE) != 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    files += n;
  }
  ::close(fd);
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ChangeWatcher)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawInotify)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
