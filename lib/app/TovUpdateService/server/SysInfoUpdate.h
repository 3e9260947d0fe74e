#pragma once
// CSysInfoUpdate: who and what this PC is, told to the management server near the
// start of every update pass (updateChk). The report goes out only when its digest
// (without the scan members) differs from the last accepted one in OsInfoHash, or
// when a finished scan's status is still to be told; then only the scan members go.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ServerConnectionTable.h"
#include "platform/text/Text.h"

class CSysInfoUpdate {
 public:
  // The user name of "user_info.dat" while the agent runs; "" otherwise, and when
  // the record cannot be read.
  static CString GetUserName();

  // True when the report was accepted or nothing had to be sent; on success
  // OsInfoHash holds the new digest and LastScanStatus is 0.
  bool Update(const SysInfoRequestSettings& settings);
  // 0 with the deflated body and the digest to keep, 1 when nothing is to be sent,
  // -1 when the body cannot be built.
  int CreateSendData(std::vector<uint8_t>& body, CString& digest);
  // The full body (forSending: with the scan members when scanStatus is not 0 and
  // the facts logged) or the digest body (never the scan members), as UTF-8.
  bool BuildOsInfo(bool forSending, int scanStatus, std::string& out);
  bool BuildScanStatusOnly(int scanStatus, std::string& out);
  // The digest of the digest body; true when it differs from OsInfoHash.
  bool IsOsInfoChanged(const std::string& digestBody, CString& digest);

  int32_t m_nError = 0;
  SysInfoRequestSettings m_settings;
  // Set by another thread to end the exchange under way (the service stops); null: none.
  const std::atomic<bool>* m_pAbort = nullptr;

 private:
  CString m_installDate;  // one time for both bodies of a pass
};
