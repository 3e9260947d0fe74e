#pragma once
// The test engine's signature file "TovScan.sig" in its signature folder.
// UTF-8 text, one signature a line, the byte patterns as hexadecimal so that no
// pattern stands in the file as it would in a detected file:
//   TOVSIG 1
//   <category>\t<kind>\t<malware name>\t<pattern as hex>
//   END <count> <CRC-32 of every byte before this line, 8 hex digits>
// A file with any other shape, a wrong count or a wrong CRC is corrupt.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovscan {

constexpr const char16_t* SIG_FILE_NAME = u"TovScan.sig";

struct Signature {
  int category = 0;
  int kind = 0;
  std::string name;     // malware name, UTF-8
  std::string pattern;  // bytes to find
};

bool ParseSigFile(std::string_view data, std::vector<Signature>& out);
std::string FormatSigFile(const std::vector<Signature>& sigs);

// The standard set: the anti-virus test file, put together here from pieces so
// that this source never holds it whole.
std::vector<Signature> StandardSignatures();
// The test file's 68 bytes, assembled at run time.
std::string EicarTestString();

}  // namespace tovscan
