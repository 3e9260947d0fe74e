#pragma once
// A stand-in for TovService's option-change pipe, as the update service's policy pipe
// client talks to it: the scan query is answered with `reply` (not at all when -1), and
// the options sent are recorded.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "common/PipeServer.h"
#include "common/WireBytes.h"

namespace updtest {

class OptionPipeStandIn : public CPipeServer {
 public:
  std::atomic<int> reply{1};
  std::mutex lock;
  std::vector<std::pair<int, uint32_t>> options;  // code, process id

  // Serves the pipe's name; false when it cannot.
  bool Serve() {
    PipeConfig pc;
    pc.nMaxConnections = 2;
    pc.strPipeName = u"\\\\.\\pipe\\tov_proc_option_chang";
    return CPipeServer::Start(pc);
  }

  int OnReceive(int id, const PipeMessage& msg) override {
    if (msg.Id() == -1) return -1;
    if (msg.Id() == 1 && msg.Size() >= 12) {
      std::lock_guard<std::mutex> g(lock);
      options.push_back({wire::LoadI32(msg.Data() + 8), msg.Size() >= 16 ? wire::LoadU32(msg.Data() + 12) : 0});
    }
    if (msg.Id() == 2 && reply >= 0) {
      const uint8_t b[4] = {static_cast<uint8_t>(reply.load()), 0, 0, 0};
      const auto m = MakePipeMessage(3, b, sizeof b);
      SendTo(m.data(), id);
    }
    return 0;
  }
};

}  // namespace updtest
