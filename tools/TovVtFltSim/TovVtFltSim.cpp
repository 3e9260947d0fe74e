// The minifilter driver's stand-in program. Started as the driver service
// "TovVtFlt" it serves the port and the device until it is stopped (SIGTERM), and
// answers requests on its control channel:
//   scan <type> <pid> <timeout ms> <Windows path>  -> "verdict <n> <microseconds>" | "noreply"
//   controls                                      -> "controls <hex code> ..."
//   block                                         -> the last settings block's bytes | "none"
//   connected                                     -> "1" | "0"
//   drop                                          -> "ok" (the port breaks, as at unloading)
//   process <pid>\t<image path>\t<command line>    -> "ok" (a process start to fetch)
//   ransom <pid> <timeout ms>\t<image path>\t<files separated by ";">
//                                                 -> "verdict <n> <microseconds>" | "noreply"
//                                                    (a ransomware notice, type 3)
// "TovVtFltSim scan <path>" asks the running simulator to scan a file and prints
// the verdict (exit code: the verdict, or 100 when there was none).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "FltSim.h"
#include "platform/filter/Filter.h"
#include "platform/text/Text.h"

namespace {

std::string Answer(vtfltsim::FltSim& sim, const std::string& req, std::vector<uint8_t>& binary) {
  std::istringstream in(req);
  std::string cmd;
  in >> cmd;
  if (cmd == "scan") {
    uint32_t type = 1, pid = 0, timeout = 30000;
    in >> type >> pid >> timeout;
    std::string path;
    std::getline(in, path);
    if (!path.empty() && path[0] == ' ') path.erase(0, 1);
    vtfltsim::ScanOutcome out;
    if (!sim.Scan(text::FromUtf8(path), type, pid, timeout, out)) return "noreply";
    return "verdict " + std::to_string(out.verdict) + " " + std::to_string(out.micros);
  }
  if (cmd == "controls") {
    std::string s = "controls";
    char buf[16];
    for (uint32_t c : sim.Controls()) {
      std::snprintf(buf, sizeof buf, " %X", c);
      s += buf;
    }
    return s;
  }
  if (cmd == "block") {
    if (!sim.LastBlockBytes(binary)) return "none";
    return std::string();
  }
  if (cmd == "connected") return sim.IsConnected() ? "1" : "0";
  if (cmd == "process") {
    std::string rest;
    std::getline(in, rest);
    const size_t a = rest.find('\t');
    const size_t b = a == std::string::npos ? std::string::npos : rest.find('\t', a + 1);
    if (b == std::string::npos) return "bad";
    char* end = nullptr;
    const unsigned long pid = std::strtoul(rest.c_str(), &end, 10);
    sim.QueueProcess(static_cast<uint32_t>(pid), text::FromUtf8(rest.substr(a + 1, b - a - 1)),
                     text::FromUtf8(rest.substr(b + 1)));
    return "ok";
  }
  if (cmd == "ransom") {
    uint32_t pid = 0, timeout = 30000;
    in >> pid >> timeout;
    std::string rest;
    std::getline(in, rest);
    const size_t a = rest.find('\t');
    const size_t b = a == std::string::npos ? std::string::npos : rest.find('\t', a + 1);
    if (b == std::string::npos) return "bad";
    FilterScanMessage m;
    m.type = FLT_RANSOMWARE;
    m.processId = pid;
    m.replyLength = FilterScanReply::kSize;
    m.volume = text::FromUtf8(rest.substr(a + 1, b - a - 1));
    m.files = text::FromUtf8(rest.substr(b + 1));
    const auto start = std::chrono::steady_clock::now();
    const uint64_t id = sim.Send(m);
    FilterScanReply r;
    if (!id || !sim.WaitReply(id, timeout, r)) return "noreply";
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    return "verdict " + std::to_string(r.verdict) + " " + std::to_string(us);
  }
  if (cmd == "drop") {
    sim.DropPort();
    return "ok";
  }
  return "unknown";
}

int Serve() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Shared with the detached request threads: one may still be waiting for a reply
  // when SIGTERM ends Serve.
  const auto sim = std::make_shared<vtfltsim::FltSim>();
  if (!sim->Start()) {
    std::fprintf(stderr, "TovVtFltSim: the port or device is taken\n");
    return 1;
  }
  flt::Server control;
  if (!control.Create(u"@" + text::FromUtf8(vtfltsim::kControlFile))) {
    std::fprintf(stderr, "TovVtFltSim: the control channel is taken\n");
    return 1;
  }
  std::thread controlThread([&] {
    for (;;) {
      flt::ServerConnection c;
      if (!control.Accept(c, win::INFINITE)) return;
      std::thread([sim, conn = std::move(c)]() mutable {
        std::vector<uint8_t> req;
        if (!conn.Recv(req, 5000)) return;
        std::vector<uint8_t> binary;
        const std::string text = Answer(*sim, std::string(req.begin(), req.end()), binary);
        if (!binary.empty())
          conn.Send(binary.data(), binary.size());
        else
          conn.Send(text.data(), text.size());
      }).detach();
    }
  });
  int sig = 0;
  sigwait(&set, &sig);
  control.Interrupt();
  controlThread.join();
  control.Close();
  sim->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "scan") {
    std::vector<uint8_t> answer;
    if (!vtfltsim::ControlRequest(std::string("scan 1 ") + std::to_string(::getpid()) + " 30000 " + argv[2], answer)) {
      std::fprintf(stderr, "TovVtFltSim: no simulator runs\n");
      return 100;
    }
    const std::string a(answer.begin(), answer.end());
    std::printf("%s\n", a.c_str());
    int verdict = 0;
    return std::sscanf(a.c_str(), "verdict %d", &verdict) == 1 ? verdict & 0xFF : 100;
  }
  return Serve();
}
