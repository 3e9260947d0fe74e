#pragma once
// The cases of the agent logins' session-query line: nobody at the console is an
// answer (no line), a failed query is not (its line, once); either way the
// login goes on with an empty name.
#include "platform/win/WinTypes.h"

namespace testsupport {

struct SessionQueryCase {
  const char* console;  // console.user
  DWORD failure;        // injected into the session query; 0: none
  bool logged;
};

inline constexpr SessionQueryCase kSessionQueryCases[] = {
    {"", 0, false},
    {"alice", win::ERROR_ACCESS_DENIED, true},
};

}  // namespace testsupport
