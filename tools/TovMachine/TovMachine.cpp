// TovMachine boot: the start of the machine in $TOV_MACHINE_ROOT (see Boot.h).
// Prints what it did; exit code 0 when everything succeeded, 1 when a queued
// operation or a start failed, 2 for a wrong call or an unreadable service database.
#include <cstdio>
#include <cstring>

#include "Boot.h"
#include "platform/machine/Machine.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "boot") != 0) {
    std::fprintf(stderr, "usage: TovMachine boot\n");
    return 2;
  }
  if (machine::Root().empty()) {
    std::fprintf(stderr, "TovMachine: TOV_MACHINE_ROOT is not set\n");
    return 2;
  }
  tovmachine::BootReport report;
  if (!tovmachine::Boot(report)) {
    std::fprintf(stderr, "TovMachine: the service database cannot be read (error %u)\n", win::GetLastError());
    return 2;
  }
  std::printf("reboot operations: %d of %zu carried out\n", report.carriedOut, report.queued);
  for (const auto& s : report.services) {
    if (s.started)
      std::printf("started %s\n", text::ToUtf8(s.name).c_str());
    else
      std::printf("failed to start %s (error %u)\n", text::ToUtf8(s.name).c_str(), s.error);
  }
  return report.Ok() ? 0 : 1;
}
