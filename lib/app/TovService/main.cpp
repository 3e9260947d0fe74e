// TovService: the protection service.
#include <vector>

#include "host/TovServiceMain.h"
#include "platform/text/Text.h"

// Turns the ANSI arguments into wide strings and returns TovServiceMain's result as exit code.
int main(int argc, char** argv) {
  std::vector<CString> args;
  for (int i = 0; i < argc; ++i) args.push_back(text::FromAnsi(argv[i]));
  return TovServiceMain(args);
}
