#pragma once
// ProxySettings: the proxy one server call goes through, and the one routine that
// decides it for both services (the update service's connection table and the
// protection service's firewall report).
#include <atomic>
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

// The proxy for calls to targetUrl: CProxyInfo's decision (the console user's);
// when a proxy is used, the stored credentials if ProxyCretification asks for them,
// and the stored ProxyPassword emptied after reading when ProxyKeep is 0. A failed
// decision is logged and gives no proxy. The firewall report drops strBypass.
// abort (may be null) ends a proxy script's download and run when a stop sets it.
ProxySettings ResolveProxySettings(const CString& targetUrl, const std::atomic<bool>* abort = nullptr);

// One '*' per UTF-16 unit: what the log shows of a credential.
CString MaskForLog(const CString& secret);
