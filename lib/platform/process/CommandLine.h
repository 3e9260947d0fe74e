#pragma once
// Windows command-line rules: how CreateProcess finds the program in a command
// line and how a program's C runtime splits the rest into arguments.
#include <string>
#include <vector>

#include "platform/text/Text.h"

namespace proc {

// The program part of a command line as CreateProcess reads it: the text between
// the first pair of quotes when the line starts with one, else up to the first
// blank or tab. No escapes apply to it. *rest (optional) gets the offset just past it.
std::u16string ProgramOfCommandLine(WStr commandLine, size_t* rest = nullptr);

// argv as the C runtime builds it (CommandLineToArgvW for the arguments): blanks and
// tabs separate; quotes group; 2n backslashes before a quote give n backslashes and
// the quote toggles quoting; 2n+1 give n backslashes and a literal quote; inside
// quotes "" is a literal quote; other backslashes are literal. argv[0] follows
// ProgramOfCommandLine. An empty line gives no arguments.
std::vector<std::u16string> SplitCommandLine(WStr commandLine);

// One argument quoted so that SplitCommandLine gives it back unchanged.
std::u16string QuoteArgument(WStr arg);

}  // namespace proc
