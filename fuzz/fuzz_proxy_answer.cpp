// A proxy script's answer as the proxy decision reads it, on arbitrary UTF-8. A
// proxy taken is one host without blanks or colons and a port from 1 to 65535.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/ProxyInfo.h"
#include "common/StringUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  CString answer;
  Util::AnsiToString(bytes.c_str(), answer);
  CProxyInfo info;
  const bool ok = info.AnalysisProxy(answer);
  if (ok != info.UseProxy()) std::abort();
  if (!ok) return 0;
  if (info.Server().empty() || info.Port() < 1 || info.Port() > 65535) std::abort();
  for (char16_t c : info.Server())
    if (c == u':' || c == u';' || Util::IsWideSpace(c)) std::abort();
  return 0;
}
