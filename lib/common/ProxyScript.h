#pragma once
// Proxy auto-configuration scripts. The script engine (libpacparser) keeps global
// state and runs whatever the script says, so each run happens in a helper process
// (this same program started afresh with a marker in its environment, which a
// constructor here catches before main) that answers over a pipe and is killed
// when it overruns its limit: two runs at once never meet, and a looping or
// crashing script only costs the limit. The helper also runs under resource
// limits of its own: its address space may grow by kHelperHeadroomBytes past what
// it holds when it starts, and its processor time is the limit rounded up to whole
// seconds (one more for the start), so a script that allocates or computes without
// end is ended by the system even while the caller still waits.
//
// The limit is the platform setting "proxy.scriptlimitms" (default 5000 ms).
#include <atomic>
#include <string>

#include "platform/text/Text.h"

namespace proxyscript {

// Largest script taken, downloaded or local.
constexpr size_t kMaxScriptBytes = 1024 * 1024;
// How far the helper's address space may grow past its start.
constexpr uint64_t kHelperHeadroomBytes = 128ull * 1024 * 1024;

// FindProxyForURL(url, host) of the script text; true with its answer. False when
// the script does not parse, throws, returns nothing, overruns the limit or the
// helper's resource limits, or abort (may be null) is set meanwhile.
bool FindProxy(const std::string& script, const std::string& url, const std::string& host, std::string& answer,
               const std::atomic<bool>* abort = nullptr);

// Fetches an http:// script into the file at path (created new); false, with
// nothing left at path, when the download fails, the server answers other than
// 200, or the script exceeds kMaxScriptBytes. Goes direct: a proxy script is
// never fetched through a proxy. A small exchange with its overall time bound, and
// ended when abort (may be null) is set.
bool Download(const CString& url, const CString& path, const std::atomic<bool>* abort = nullptr);

// The limit in milliseconds.
unsigned ScriptLimitMs();

}  // namespace proxyscript
