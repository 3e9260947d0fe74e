// The update service's stand-in program: "TovUpdateSim OUTFILE". Serves the update
// service's pipe and appends the path of every treatment log handed over to
// OUTFILE, one line each, until it is ended (SIGTERM or SIGINT).
#include <signal.h>

#include <cstdio>
#include <fstream>

#include "UpdateServiceStandIn.h"

namespace {

class RecordingStandIn : public tovupdatesim::UpdateServiceStandIn {
 public:
  explicit RecordingStandIn(std::string out) : m_out(std::move(out)) {}
  int OnReceive(int id, const PipeMessage& msg) override {
    const size_t before = Logs().size();
    const int r = UpdateServiceStandIn::OnReceive(id, msg);
    const auto logs = Logs();
    if (logs.size() > before) std::ofstream(m_out, std::ios::app) << text::ToUtf8(logs.back()) << "\n";
    return r;
  }

 private:
  std::string m_out;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: TovUpdateSim OUTFILE\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  RecordingStandIn server(argv[1]);
  if (!server.Start()) {
    std::fprintf(stderr, "TovUpdateSim: the pipe is taken\n");
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}
