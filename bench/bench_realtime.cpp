// Real-time verdicts for 4 KiB clean files: the minifilter simulator sends each
// access with its descriptor over the filter port, the real-time manager's three
// workers scan it with the test engine and reply. Next to it, in the same run, the
// bare transport: a raw SCM_RIGHTS round trip of a message of the same size with
// a responder that only closes the descriptor and answers.
//
//   build/release/bench/bench_realtime
//
// Counters: verdicts per second, median and 99th-percentile latency (microseconds)
// from the simulator's send to the service's reply, at 1, 3 and 8 openers.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchEngine.h"
#include "FltSim.h"
#include "SigFile.h"
#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "common/Registry.h"
#include "host/ServiceGlobals.h"
#include "platform/module/Module.h"
#include "realtime/FilterMessages.h"
#include "realtime/OnAccessDriver.h"
#include "realtime/OnAccessMgr.h"

namespace {

namespace fs = std::filesystem;
constexpr int kScansPerOpener = 1500;

struct Stats {
  double perSecond = 0, medianUs = 0, p99Us = 0;
};

Stats Summarise(std::vector<uint64_t>& micros, double seconds) {
  Stats s;
  if (micros.empty()) return s;
  std::sort(micros.begin(), micros.end());
  s.perSecond = micros.size() / seconds;
  s.medianUs = static_cast<double>(micros[micros.size() / 2]);
  s.p99Us = static_cast<double>(micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]);
  return s;
}

void Report(benchmark::State& state, const Stats& s) {
  state.counters["verdicts_per_s"] = s.perSecond;
  state.counters["median_us"] = s.medianUs;
  state.counters["p99_us"] = s.p99Us;
}

// One machine root with the service's real-time part running against the simulator.
class Rig {
 public:
  static Rig& Get() {
    static Rig rig;
    return rig;
  }
  std::vector<CString> files;
  vtfltsim::FltSim sim;

 private:
  Rig() {
    root_ = benchengine::MakeEngineMachine();
    fs::create_directories(root_ + "/C/Data");
    CRegSettings::SetDword(u"ConfigRealTimeType", 0x1);
    CRegSettings::SetDword(u"ClientOperation", 1);
    benchengine::LoadEngine(lib_);
    sim.Start();
    mgr_ = std::make_shared<COnAccessMgr>();
    watch_ = std::thread([this] { mgr_->Run(); });
    sim.WaitConnected(30000);
    sim.WaitControl(IOCTL_SET_SETTINGS, 30000);
    for (int i = 0; i < 8; ++i) {
      const std::string name = "clean" + std::to_string(i) + ".dll";
      std::ofstream(root_ + "/C/Data/" + name, std::ios::binary) << std::string(4096, static_cast<char>('a' + i));
      files.push_back(u"C:\\Data\\" + text::FromUtf8(name));
    }
  }
  ~Rig() {
    mgr_->TerminateWatch();
    watch_.join();
    mgr_.reset();
    sim.Stop();
    benchengine::ReleaseEngine();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root_;
  mod::HMODULE lib_ = nullptr;
  std::shared_ptr<COnAccessMgr> mgr_;
  std::thread watch_;
};

void BM_ServiceVerdicts(benchmark::State& state) {
  Rig& rig = Rig::Get();
  const int openers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::vector<uint64_t>> lat(openers);
    std::atomic<int> failures{0};
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int o = 0; o < openers; ++o)
      threads.emplace_back([&, o] {
        for (int i = 0; i < kScansPerOpener; ++i) {
          vtfltsim::ScanOutcome out;
          if (!rig.sim.Scan(rig.files[o], FLT_SCAN_OPEN, 1000 + o, 10000, out) || out.verdict != 0) ++failures;
          else lat[o].push_back(out.micros);
        }
      });
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<uint64_t> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    Report(state, Summarise(all, secs));
    if (failures) state.SkipWithError("a scan got no clean verdict");
  }
}
BENCHMARK(BM_ServiceVerdicts)->Arg(1)->Arg(3)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The transport alone: open the file, send a 3132-byte message with the descriptor,
// the responder closes it and answers 20 bytes. One socket pair and responder per opener.
void BM_RawScmRightsRoundTrip(benchmark::State& state) {
  Rig::Get();  // the machine root and the clean files the openers open
  const int openers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::vector<uint64_t>> lat(openers);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int o = 0; o < openers; ++o)
      threads.emplace_back([&, o] {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv);
        std::thread responder([fd = sv[1]] {
          std::vector<uint8_t> buf(FilterScanMessage::kSize);
          for (;;) {
            iovec iov{buf.data(), buf.size()};
            alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
            msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = ctl;
            m.msg_controllen = sizeof ctl;
            if (::recvmsg(fd, &m, 0) <= 0) break;
            if (cmsghdr* c = CMSG_FIRSTHDR(&m)) {
              int passed;
              std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
              ::close(passed);
            }
            uint8_t reply[FilterScanReply::kSize] = {};
            ::send(fd, reply, sizeof reply, MSG_NOSIGNAL);
          }
          ::close(fd);
        });
        std::vector<uint8_t> msg(FilterScanMessage::kSize, 0);
        const std::string path = std::string(::getenv("TOV_MACHINE_ROOT")) + "/C/Data/clean" + std::to_string(o) + ".dll";
        for (int i = 0; i < kScansPerOpener; ++i) {
          const auto s = std::chrono::steady_clock::now();
          const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          iovec iov{msg.data(), msg.size()};
          alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
          msghdr m{};
          m.msg_iov = &iov;
          m.msg_iovlen = 1;
          m.msg_control = ctl;
          m.msg_controllen = sizeof ctl;
          cmsghdr* c = CMSG_FIRSTHDR(&m);
          c->cmsg_level = SOL_SOCKET;
          c->cmsg_type = SCM_RIGHTS;
          c->cmsg_len = CMSG_LEN(sizeof(int));
          std::memcpy(CMSG_DATA(c), &file, sizeof file);
          ::sendmsg(sv[0], &m, MSG_NOSIGNAL);
          ::close(file);
          uint8_t reply[FilterScanReply::kSize];
          ::recv(sv[0], reply, sizeof reply, 0);
          lat[o].push_back(static_cast<uint64_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - s).count()));
        }
        ::shutdown(sv[0], SHUT_RDWR);
        responder.join();
        ::close(sv[0]);
      });
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<uint64_t> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    Report(state, Summarise(all, secs));
  }
}
BENCHMARK(BM_RawScmRightsRoundTrip)->Arg(1)->Arg(3)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Where the service's time goes, piece by piece: the engine's scan of one 4 KiB
// file through a descriptor, the volume-to-drive lookup each message makes, a log
// line naming a file, and the whole scan decision without the port.
void BM_PartEngineScan(benchmark::State& state) {
  Rig& rig = Rig::Get();
  const VtScannerRef held = CreateVtScannerRef(CurrentVtEngine());
  CVtScanner* const scanner = held.get();
  const std::string path = std::string(::getenv("TOV_MACHINE_ROOT")) + "/C/Data/clean0.dll";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    CString name;
    benchmark::DoNotOptimize(scanner->Scan(fd, rig.files[0], &name));
  }
  ::close(fd);
}
BENCHMARK(BM_PartEngineScan)->Unit(benchmark::kMicrosecond);

void BM_PartDosDrive(benchmark::State& state) {
  Rig::Get();
  std::u16string volume;
  flt::QueryDosDevice(u"C:", volume);
  for (auto _ : state) benchmark::DoNotOptimize(COnAccessDriver::GetDosDrive(volume));
}
BENCHMARK(BM_PartDosDrive)->Unit(benchmark::kMicrosecond);

// One log line naming a file, as the service writes one for each detection or error:
// the path and a number as arguments, no control character among them.
void BM_PartLogLine(benchmark::State& state) {
  Rig::Get();
  CLogFile log;
  LogFileSettings s;
  s.path = u"C:\\Data\\bench.log";
  s.daily = false;
  if (!log.Open(s)) return state.SkipWithError("log not opened");
  const CString path = u"C:\\Users\\alice\\Documents\\Projects\\2026\\report-final-v3.docx";
  for (auto _ : state) log.Write(u"  Detect : %s (%d) \n", path, 7);
  log.Close();
}
BENCHMARK(BM_PartLogLine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
