// TovUpdateService: the update service.
#include <vector>

#include "host/UpdateServiceMain.h"
#include "platform/text/Text.h"

// Converts the ANSI arguments in order, so the mode word ends up in args[1].
int main(int argc, char** argv) {
  std::vector<CString> args;
  for (int i = 0; i < argc; ++i) args.push_back(text::FromAnsi(argv[i]));
  return TovUpdateServiceMain(args);
}
