#pragma once
// Where a server call of the update service goes and through which proxy.
#include <cstdint>

#include "common/ProxySettings.h"
#include "platform/text/Text.h"

// User report upload and fileset downloads.
struct EndpointSettings {
  CString strURL;
  uint16_t usPort = 0;
  ProxySettings proxy;
  unsigned char bWinInetOnly = 0;
};
