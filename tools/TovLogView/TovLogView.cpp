// TovLogView FILE...: prints the services' daily logs as UTF-8 text. A log written
// in the normal mode stores every UTF-16 unit complemented; one written in debug
// mode is plain text already and is printed as it is.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/text/Text.h"

namespace {

bool LooksComplemented(const std::string& b) {
  // A complemented ASCII character has 0xFF as its high byte.
  return b.size() >= 2 && static_cast<unsigned char>(b[1]) == 0xFF;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: TovLogView LOGFILE...\n");
    return 2;
  }
  int rc = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "TovLogView: cannot open %s\n", argv[i]);
      rc = 1;
      continue;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out;
    if (LooksComplemented(bytes)) {
      std::u16string units;
      for (size_t k = 0; k + 1 < bytes.size(); k += 2) {
        const unsigned lo = static_cast<unsigned char>(bytes[k]) ^ 0xFF;
        const unsigned hi = static_cast<unsigned char>(bytes[k + 1]) ^ 0xFF;
        units.push_back(static_cast<char16_t>(lo | (hi << 8)));
      }
      out = text::ToUtf8(units);
    } else {
      out = bytes;
    }
    std::string plain;
    for (size_t k = 0; k < out.size(); ++k)
      if (!(out[k] == '\r' && k + 1 < out.size() && out[k + 1] == '\n')) plain.push_back(out[k]);
    std::fwrite(plain.data(), 1, plain.size(), stdout);
  }
  return rc;
}
