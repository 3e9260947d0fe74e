/*
 * Turns signatures into the text of the signature file and back, and builds the standard set that
 * the tests use. FormatSigFile writes the body first and then an END line computed from it.
 * ParseSigFile walks the same shape line by line and fills the caller's list only once that END
 * line agrees with what came before. The helpers reject instead of repairing, so one bad number or
 * hex digit fails the whole file.
 */
#include "SigFile.h"

#include <zlib.h>

#include <cstdio>
#include <sstream>

namespace tovscan {
namespace {

uint32_t Crc(std::string_view s) {
  return static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::string Hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string r;
  r.reserve(s.size() * 2);
  // The unsigned type matters: a byte such as 0xE9 in a signed char would shift to a negative
  // index into the digits.
  for (unsigned char c : s) {
    r.push_back(d[c >> 4]);
    r.push_back(d[c & 15]);
  }
  return r;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes pairs of digits, so "4f" gives 4 * 16 + 15 = 79. Empty input fails, which means a
// signature without a pattern does not parse. After a bad digit, out still holds the pairs decoded
// before it.
bool Unhex(std::string_view h, std::string& out) {
  if (h.empty() || h.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    const int a = HexDigit(h[i]), b = HexDigit(h[i + 1]);
    if (a < 0 || b < 0) return false;
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return true;
}

bool ParseInt(std::string_view s, int& v) {
  // Nine characters, sign included, keep the value within an int: the largest is 999999999.
  if (s.empty() || s.size() > 9) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-') {
    neg = true;
    i = 1;
  }
  if (i == s.size()) return false;
  long r = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    r = r * 10 + (s[i] - '0');
  }
  v = static_cast<int>(neg ? -r : r);
  return true;
}

// Keeps empty fields, so "a\t\tb" gives three parts and an empty string gives one. The parts are
// views into s and must not outlive its bytes.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> r;
  size_t i = 0;
  for (;;) {
    const size_t j = s.find(sep, i);
    r.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return r;
}

}  // namespace

bool ParseSigFile(std::string_view data, std::vector<Signature>& out) {
  out.clear();
  static constexpr std::string_view kHead = "TOVSIG 1\n";
  if (data.substr(0, kHead.size()) != kHead) return false;
  size_t pos = kHead.size();
  std::vector<Signature> sigs;
  while (pos < data.size()) {
    const size_t eol = data.find('\n', pos);
    // A last line without its newline counts as cut off, even if it is an END line.
    if (eol == std::string_view::npos) return false;
    const std::string_view line = data.substr(pos, eol - pos);
    if (line.substr(0, 4) == "END ") {
      const auto parts = Split(line.substr(4), ' ');
      int count = 0;
      if (parts.size() != 2 || !ParseInt(parts[0], count) || count != static_cast<int>(sigs.size())) return false;
      char want[9];
      // The sum covers everything before the END line, the head included. It is compared as text,
      // so lower-case hex digits fail, and so do bytes after the END line.
      std::snprintf(want, sizeof want, "%08X", Crc(data.substr(0, pos)));
      if (parts[1] != want || eol + 1 != data.size()) return false;
      // A file without signatures is refused even when its count and CRC are right.
      if (sigs.empty()) return false;
      out = std::move(sigs);
      return true;
    }
    const auto f = Split(line, '\t');
    Signature s;
    if (f.size() != 4 || !ParseInt(f[0], s.category) || !ParseInt(f[1], s.kind) || f[2].empty() ||
        !Unhex(f[3], s.pattern))
      return false;
    s.name = std::string(f[2]);
    sigs.push_back(std::move(s));
    pos = eol + 1;
  }
  return false;  // no END line
}

std::string FormatSigFile(const std::vector<Signature>& sigs) {
  std::ostringstream o;
  o << "TOVSIG 1\n";
  // The name goes in as it is, so it must not be empty or hold a tab or newline, or the line will
  // not parse back.
  for (const auto& s : sigs) o << s.category << '\t' << s.kind << '\t' << s.name << '\t' << Hex(s.pattern) << '\n';
  std::string body = o.str();
  char tail[48];
  std::snprintf(tail, sizeof tail, "END %d %08X\n", static_cast<int>(sigs.size()), Crc(body));
  return body + tail;
}

std::string EicarTestString() {
  // Kept in pieces on purpose: no source file holds the whole test string.
  const char* parts[] = {"X5O!P%@AP[4\\PZX54(P^)7CC)7}$", "EICAR", "-STANDARD-ANTIVIRUS-TEST-", "FILE!$H+H*"};
  std::string s;
  for (const char* p : parts) s += p;
  return s;
}

std::vector<Signature> StandardSignatures() {
  Signature eicar;
  eicar.category = 0;
  eicar.kind = 1;
  eicar.name = "EICAR-Test-File";
  eicar.pattern = EicarTestString();
  return {eicar};
}

}  // namespace tovscan
