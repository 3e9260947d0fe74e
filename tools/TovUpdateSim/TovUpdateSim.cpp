// The update service's stand-in program: "TovUpdateSim OUTFILE". Serves the update
// service's pipe and appends the path of every treatment log handed over to
// OUTFILE, one line each, until it is ended (SIGTERM or SIGINT).
// "TovUpdateSim option KIND" sends one option kind to TovService on its option-change
// pipe, as the update service does after a policy write, and ends.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/PipeClient.h"
#include "common/WireBytes.h"

#include "UpdateServiceStandIn.h"

namespace {

class RecordingStandIn : public tovupdatesim::UpdateServiceStandIn {
 public:
  explicit RecordingStandIn(std::string out) : m_out(std::move(out)) {}

 protected:
  void OnLog(const CString& path) override { std::ofstream(m_out, std::ios::app) << text::ToUtf8(path) << "\n"; }

 private:
  std::string m_out;
};

}  // namespace

// Sends {1, 12, kind} and lets the connection go.
int SendOption(int32_t kind) {
  class Client : public CPipeClient {
   public:
    int OnReceive(const PipeMessage&) override { return 0; }
  } client;
  PipeClientConfig c;
  c.strPipeName = u"\\\\.\\pipe\\tov_proc_option_chang";
  if (!client.Connect(c)) {
    std::fprintf(stderr, "TovUpdateSim: TovService's option-change pipe does not answer\n");
    return 1;
  }
  uint8_t msg[12] = {};
  wire::StoreI32(msg, 1);
  wire::StoreU32(msg + 4, sizeof msg);
  wire::StoreI32(msg + 8, kind);
  const bool ok = client.Send(msg);
  client.Disconnect();
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "option") return SendOption(std::atoi(argv[2]));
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
