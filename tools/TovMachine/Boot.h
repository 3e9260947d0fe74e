#pragma once
// What a restart of Windows does for the services of this machine root: the file
// operations queued for the next start (MoveFileEx with MOVEFILE_DELAY_UNTIL_REBOOT)
// run first, then the drivers that start at boot or system start and the services
// whose Start is automatic are started, drivers first, each group by name. Nothing
// is stopped: the machine root is taken to be freshly started.
#include <string>
#include <vector>

#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace tovmachine {

struct StartResult {
  std::u16string name;
  bool started = false;
  DWORD error = 0;  // the start's error when it failed
};

struct BootReport {
  size_t queued = 0;    // reboot operations found
  int carriedOut = 0;   // of them, those that succeeded
  std::vector<StartResult> services;
  bool Ok() const;      // every queued operation and every start succeeded
};

// False (with the last error) only when the service database cannot be read.
bool Boot(BootReport& report);

}  // namespace tovmachine
