// URL splitting takes any text from the server's settings and the fileset lists:
// it never crashes, and what it accepts fits its buffers and can be put together
// again into a URL that splits the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/http/Http.h"
#include "platform/text/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string url = text::FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  http::Url u;
  if (!http::CrackUrl(url, u)) return 0;
  if (u.host.empty() || u.host.size() >= 256 || u.path.size() >= 2048) std::abort();
  if (u.path.empty() || u.path[0] != u'/') std::abort();
  if (u.port == 0 || (u.scheme != http::kSchemeHttp && u.scheme != http::kSchemeHttps)) std::abort();
  std::u16string host = u.host;
  if (host.find(u':') != std::u16string::npos) host = u"[" + host + u"]";
  const std::u16string again = (u.scheme == http::kSchemeHttps ? u"https://" : u"http://") + host + u":" +
                               text::FromUtf8(std::to_string(u.port)) + u.path;
  http::Url v;
  if (!http::CrackUrl(again, v) || v.host != u.host || v.port != u.port || v.path != u.path) std::abort();
  return 0;
}
