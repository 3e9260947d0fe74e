// The registry console tool's stand-in, for scripts and the demo:
//   TovReg add <HKLM\key> <value name> REG_DWORD <number>
//   TovReg add <HKLM\key> <value name> REG_SZ <text>
// Writes into the registry of the machine root in TOV_MACHINE_ROOT.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/Registry.h"
#include "platform/text/Text.h"

int main(int argc, char** argv) {
  if (argc != 6 || std::string(argv[1]) != "add") {
    std::fprintf(stderr, "usage: TovReg add HKLM\\<key> <value> REG_DWORD|REG_SZ <data>\n");
    return 2;
  }
  std::string key = argv[2];
  const std::string prefix = "HKLM\\";
  if (key.rfind(prefix, 0) != 0) {
    std::fprintf(stderr, "TovReg: only HKLM keys\n");
    return 2;
  }
  key = key.substr(prefix.size());
  const std::u16string k = text::FromUtf8(key), name = text::FromUtf8(argv[3]);
  const std::string type = argv[4];
  bool ok = false;
  if (type == "REG_DWORD")
    ok = CRegistry::SetDwordValue(k, name, static_cast<DWORD>(std::strtoul(argv[5], nullptr, 0)));
  else if (type == "REG_SZ")
    ok = CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, k, name, text::FromUtf8(argv[5]));
  if (!ok) std::fprintf(stderr, "TovReg: cannot write %s\n", argv[3]);
  return ok ? 0 : 1;
}
