#pragma once
// CDbInfoUpdate: the installed versions (program, own engine and data, "BD" engine
// and data), told to the management server after the fileset step (updateOK). A
// set is sent until the server accepts it once: DBInfoHash keeps its digest.
#include <atomic>
#include <cstdint>
#include <vector>

#include "common/ServerConnectionTable.h"
#include "fileset/VersionCollector.h"
#include "platform/text/Text.h"

class CDbInfoUpdate {
 public:
  // True when the report was accepted or was not needed.
  bool Update(const ClientRequestSettings& settings);
  // The same with versions already read.
  bool Update(const ClientRequestSettings& settings, const VersionInfo& versions);
  // 1 with the deflated body and its digest, 0 when DBInfoHash already holds that
  // digest, -1 on failure.
  int CreateSendData(const VersionInfo& versions, std::vector<uint8_t>& body, CString& digest);
  bool ReadVersions(VersionInfo& out);
  CString BuildVersionJson(const VersionInfo& versions);
  // False when the UTF-8 text's digest equals DBInfoHash, whatever the case.
  bool IsDbInfoChanged(const CString& json, CString& digest);

  int32_t m_nError = 0;
  ClientRequestSettings m_settings;
  // Set by another thread to end the exchange under way (the service stops); null: none.
  const std::atomic<bool>* m_pAbort = nullptr;
};
