// The network filter driver's simulator as a program ("TovFwFlt.sys").
//   TovFwFlt.sys                        serves the device until SIGTERM (as the
//                                       driver service "TovFwFlt" it is started so)
//   TovFwFlt.sys inject PORT PATH REMOTE [COUNT]
//                                       scripts COUNT (default 1) connection records
//                                       into the running simulator
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FwFltSim.h"

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "inject") == 0) {
    const int count = argc > 5 ? std::atoi(argv[5]) : 1;
    std::vector<std::vector<uint8_t>> answers;
    for (int i = 0; i < count; ++i)
      answers.push_back(fwsim::MakeRecord(std::atoi(argv[2]), text::FromUtf8(argv[3]), text::FromUtf8(argv[4])));
    if (!fwsim::InjectAnswers(answers)) {
      std::fprintf(stderr, "no simulator serves the device\n");
      return 1;
    }
    return 0;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fwsim::FwFltSim sim;
  if (!sim.Start()) {
    std::fprintf(stderr, "the device is held by another driver\n");
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  sim.Stop();
  return 0;
}
