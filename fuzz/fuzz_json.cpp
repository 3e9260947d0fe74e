// The policy's JSON reader on any text: it returns a value holder, an object or
// nothing, never nested deeper than its limit, and throws nothing. The first byte
// picks how the rest is read: odd as UTF-16LE units (lone surrogates and all),
// even as UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/text/Text.h"
#include "server/Json.h"

namespace {

int Depth(const json::value& v) {
  int deepest = 0;
  if (const json::array* a = json::get<json::array>(v)) {
    for (const json::value& item : *a) deepest = std::max(deepest, Depth(item));
    return deepest + 1;
  }
  if (const json::object* o = json::get<json::object>(v)) {
    for (const auto& m : *o) deepest = std::max(deepest, Depth(m.second));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::u16string text;
  if (data[0] & 1) {
    for (size_t i = 1; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  } else {
    text = text::FromUtf8(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  }
  const json::value root = json::parse(text);
  if (!root) std::abort();
  if (!json::is_empty(root) && !json::get<json::object>(root)) std::abort();
  if (Depth(root) > json::kMaxDepth) std::abort();
  return 0;
}
