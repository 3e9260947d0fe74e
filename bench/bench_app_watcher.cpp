// Changed files to verdicts per second through the driver-less watcher: files are
// written under C:\Data, the drive watcher (change watcher over inotify) queues them
// and the one scan thread scans each by path with the test engine. Next to it, in
// the same run, a raw inotify reader on the same folders: once only seeing each
// file closed after writing, once also opening and scanning it with the engine, so
// the watcher's own cost shows.
//
//   build/release/bench/bench_app_watcher
//
// Counter: files/s (written, seen and given a verdict), for rounds of 16 and 256 files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "BenchEngine.h"
#include "SigFile.h"
#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "common/Registry.h"
#include "host/ServiceGlobals.h"
#include "platform/module/Module.h"
#include "realtime/OnAccessApp.h"
#include "realtime/OnAccessMgr.h"

namespace {

namespace fs = std::filesystem;
constexpr int kFolders = 4;
constexpr auto kRoundBound = std::chrono::seconds(30);

// One machine root with the engine loaded and the driver-less watcher running.
class Rig {
 public:
  static Rig& Get() {
    static Rig rig;
    return rig;
  }
  std::string data;
  int round = 0;

  // Writes n clean 4 KiB documents with fresh names. With awaited set, each one's
  // lower-cased Windows path is awaited from before its file exists, so that no
  // verdict can come first.
  void WriteFiles(int n, bool awaited = false) {
    ++round;
    for (int i = 0; i < n; ++i) {
      const std::string sub = "sub" + std::to_string(i % kFolders);
      const std::string name = "f" + std::to_string(round) + "_" + std::to_string(i) + ".doc";
      if (awaited) {
        std::lock_guard<std::mutex> g(lock_);
        awaited_.insert(text::FromUtf8("c:\\data\\" + sub + "\\" + name));
      }
      std::ofstream(data + "/" + sub + "/" + name, std::ios::binary) << std::string(4096, static_cast<char>('a' + i % 26));
    }
  }
  // Waits until every awaited path got a verdict from the watcher. The watcher's
  // thread wakes this one only for the last of them: the writer is not made to check
  // the round after each verdict, which the raw readers never pay.
  bool WaitVerdicts() {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, kRoundBound, [&] { return awaited_.empty(); });
  }
  // False when the watch did not come up (it ended, or threw).
  bool StartWatcher() {
    if (app_) return true;
    // Its watch runs only when shared-owned: each of its threads holds it.
    app_ = std::make_shared<COnAccessApp>();
    app_->SetOwner(mgr_);
    app_->Initialize();
    app_->SetScanObserverForTests([this](const CString& p, int) {
      std::lock_guard<std::mutex> g(lock_);
      if (awaited_.erase(p) && awaited_.empty()) cv_.notify_all();
    });
    watch_ = std::async(std::launch::async, [this] { app_->Watch(); });
    const auto bound = std::chrono::steady_clock::now() + kRoundBound;
    while (app_->Stopped() != 0) {
      if (watch_.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) return false;
      if (std::chrono::steady_clock::now() > bound) return false;
    }
    return true;
  }

 private:
  Rig() {
    root_ = benchengine::MakeEngineMachine();
    data = root_ + "/C/Data";
    for (int i = 0; i < kFolders; ++i) fs::create_directories(data + "/sub" + std::to_string(i));
    CRegSettings::SetDword(u"ConfigRealTimeType", 0x3);
    CRegSettings::SetDword(u"ClientOperation", 1);
    benchengine::LoadEngine(lib_);
    mgr_ = std::make_shared<COnAccessMgr>();
  }
  ~Rig() {
    if (app_) {
      app_->TerminateWatch();
      if (watch_.valid()) watch_.wait();
      app_.reset();
    }
    mgr_.reset();
    benchengine::ReleaseEngine();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root_;
  mod::HMODULE lib_ = nullptr;
  std::shared_ptr<COnAccessMgr> mgr_;
  std::shared_ptr<COnAccessApp> app_;
  std::future<void> watch_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::unordered_set<CString> awaited_;
};

void BM_AppWatcherVerdicts(benchmark::State& state) {
  Rig& rig = Rig::Get();
  if (!rig.StartWatcher()) {
    state.SkipWithError("the watcher did not start");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  int64_t files = 0;
  for (auto _ : state) {
    rig.WriteFiles(n, true);
    if (!rig.WaitVerdicts()) {
      state.SkipWithError("a file got no verdict");
      return;
    }
    files += n;
  }
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}

// Raw inotify on the same folders; with scan set, each closed file is also opened and
// scanned by the engine on the reading thread.
void RawInotify(benchmark::State& state, bool scan) {
  Rig& rig = Rig::Get();
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::vector<std::string> folders(kFolders + 1);
  for (int i = 0; i < kFolders; ++i) {
    const std::string folder = rig.data + "/sub" + std::to_string(i);
    const int wd = ::inotify_add_watch(fd, folder.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
    if (wd > 0 && static_cast<size_t>(wd) < folders.size()) folders[wd] = folder;
  }
  const VtScannerRef held = scan ? CreateVtScannerRef(CurrentVtEngine()) : nullptr;
  CVtScanner* const scanner = held.get();
  const int n = static_cast<int>(state.range(0));
  alignas(inotify_event) char buf[64 * 1024];
  int64_t files = 0;
  for (auto _ : state) {
    rig.WriteFiles(n);
    int closes = 0;
    while (closes < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t got = ::read(fd, buf, sizeof buf);
      for (ssize_t at = 0; at < got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->mask & IN_CLOSE_WRITE) {
          ++closes;
          if (scanner && ev->len && static_cast<size_t>(ev->wd) < folders.size()) {
            const std::string path = folders[ev->wd] + "/" + ev->name;
            const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            CString name;
            benchmark::DoNotOptimize(scanner->Scan(file, text::FromUtf8(ev->name), &name));
            ::close(file);
          }
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    if (closes < n) {
      state.SkipWithError("a file was not seen");
      break;
    }
    files += n;
  }
  ::close(fd);
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}

void BM_RawInotifySeen(benchmark::State& state) { RawInotify(state, false); }
void BM_RawInotifyScanned(benchmark::State& state) { RawInotify(state, true); }

// The raw readers first: once the watcher runs, it sees their files too.
BENCHMARK(BM_RawInotifySeen)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawInotifyScanned)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppWatcherVerdicts)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
