// The agent's stand-in program: "TovAgent.exe [--user NAME] [--answer TYPE] [--seconds N]".
// Logs in on the real-time result pipe, prints each detection and treatment result
// as it arrives and, with --answer, answers every detection with that treatment.
// Ends after N seconds (default 60) or when the service goes away.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "AgentClient.h"
#include "platform/process/Session.h"

namespace {

class PrintingAgent : public tovagent::AgentClient {
 public:
  int OnReceive(const PipeMessage& msg) override {
    const int r = AgentClient::OnReceive(msg);
    if (msg.Id() == DEF_PMID_SCAN_MAL_INFO) {
      MalInfoMessage m;
      if (MalInfoMessage::Decode(msg.Data(), msg.Size(), m))
        std::printf("detection %d %s %s auto=%d\n", m.no, text::ToUtf8(m.malwareName).c_str(),
                    text::ToUtf8(m.path).c_str(), m.autoTreat);
    } else if (msg.Id() == DEF_PMID_SCAN_MAL_TREAT_RESULT) {
      TreatResultMessage t;
      if (TreatResultMessage::Decode(msg.Data(), msg.Size(), t))
        std::printf("result %d for %d restart=%d\n", t.result, t.no, t.restart);
    }
    std::fflush(stdout);
    return r;
  }
  void OnDisconnect() override {
    gone = true;
    AgentClient::OnDisconnect();
  }
  std::atomic<bool> gone{false};
};

}  // namespace

int main(int argc, char** argv) {
  std::u16string user = sess::SessionUserName(sess::ActiveConsoleSessionId());
  int answer = -1;
  int seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--user") user = text::FromUtf8(argv[i + 1]);
    else if (a == "--answer") answer = std::atoi(argv[i + 1]);
    else if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
  }
  PrintingAgent agent;
  agent.SetAutoAnswer(answer);
  if (!agent.Open() || !agent.Login(user)) {
    std::fprintf(stderr, "TovAgent: TovService does not listen\n");
    return 1;
  }
  std::printf(agent.WaitLoggedIn(5000) ? "logged in\n" : "login refused\n");
  std::fflush(stdout);
  for (int i = 0; i < seconds * 10 && !agent.gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  agent.Disconnect();
  return 0;
}
