#pragma once
// A list kept as narrow text (ANSI code page) with every byte complemented and
// nothing else in the file: the ransomware-exclusion list and, through
// CIODigitalSignatureExclude, the trusted-signer list.
#include "protection/IOBase.h"

class CIORansomExclude : public CIOBase {
 public:
  bool Read(WStr path) override;
  // Replaces the file through a temporary name, so readers never see half a list.
  bool Write(WStr path) override;
  bool ReadData(wfs::File& file) override;
  bool WriteData(wfs::File& file) override;

  // The bytes of a file holding the text, and the text of such bytes.
  static std::vector<uint8_t> Encode(const CString& text);
  static CString Decode(std::vector<uint8_t> bytes);
};
