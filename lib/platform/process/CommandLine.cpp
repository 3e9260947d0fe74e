/*
 * Splits a Windows command line into program and arguments, and quotes single arguments for the
 * way back. SplitCommandLine takes argv[0] from ProgramOfCommandLine, which knows no escapes, then
 * goes on from the offset it reports with the backslash and quote rules that QuoteArgument writes
 * for.
 */
#include "platform/process/CommandLine.h"

namespace proc {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::u16string ProgramOfCommandLine(WStr line, size_t* rest) {
  size_t i = 0;
  std::u16string prog;
  if (i < line.size() && line[i] == u'"') {
    ++i;
    while (i < line.size() && line[i] != u'"') prog.push_back(line[i++]);
    if (i < line.size()) ++i;  // the closing quote
  } else {
    while (i < line.size() && !IsBlank(line[i])) prog.push_back(line[i++]);
  }
  if (rest) *rest = i;
  return prog;
}

std::vector<std::u16string> SplitCommandLine(WStr line) {
  std::vector<std::u16string> args;
  if (line.empty()) return args;
  size_t i = 0;
  args.push_back(ProgramOfCommandLine(line, &i));
  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::u16string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char16_t c = line[i];
      if (c == u'\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == u'\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == u'"') {
          // Three backslashes and a quote give one backslash and a literal quote; two and a quote
          // give one backslash, and the quote toggles quoting.
          arg.append(n / 2, u'\\');
          if (n % 2) {
            arg.push_back(u'"');
            ++i;
          }
          // An even count leaves the quote for the next round, where it delimits.
        } else {
          arg.append(n, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          arg.push_back(u'"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && IsBlank(c)) break;
      arg.push_back(c);
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::u16string QuoteArgument(WStr arg) {
  // An empty argument has to be quoted, or it would vanish between the blanks.
  if (!arg.empty() && arg.find_first_of(u" \t\"") == WStr::npos) return std::u16string(arg);
  std::u16string out = u"\"";
  size_t backslashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      // Doubles the run and adds one to escape the quote: one backslash before a quote becomes
      // three.
      out.append(backslashes * 2 + 1, u'\\');
    } else {
      out.append(backslashes, u'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote follows, so a run at the end is doubled to keep that quote a delimiter.
  out.append(backslashes * 2, u'\\');
  out.push_back(u'"');
  return out;
}

}  // namespace proc
