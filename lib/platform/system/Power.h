#pragma once
// The machine's shutdown as a recorded action. A request is appended to
// "<machine root>/power.log" (one line: UTC time, a tab, the command line) so tests
// and the demo can see it; the machine is never powered off by it. Only when the
// platform setting "power.command" names a host program (its arguments separated by
// blanks) is that program started as well, without a shell.
#include <string>
#include <vector>

#include "platform/text/Text.h"

namespace power {

bool RequestShutdown(WStr commandLine);
// The recorded command lines, oldest first.
std::vector<std::u16string> RecordedRequests();

}  // namespace power
