#pragma once
// ProxySettings: the proxy one server call goes through.
#include "platform/text/Text.h"

struct ProxySettings {
  unsigned char bUsed = 0;  // non-zero: send through this proxy
  CString strServer;
  int nPort = 0;
  CString strUser;          // plain text: never logged
  CString strPassword;      // plain text: never logged
  int nAuthScheme = 0;      // 0 not chosen yet, 1 Basic, 2 NTLM
  CString strBypass;        // the user's ProxyOverride, unchanged
};
