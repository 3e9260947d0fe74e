#pragma once
// The firewall report: one POST of the busiest port and program to the management
// server's "/clientConnection/fwDangerMail", sent by TovService itself with the
// connection values the update service keeps in the registry.
#include <atomic>
#include <cstdint>
#include <vector>

#include "common/ProxySettings.h"
#include "platform/text/Text.h"
#include "realtime/FwMgr.h"

// The report's settings, in the order the sender family keeps them.
struct CServerInfo {
  CString strURL;
  CString strAccountID;
  CString strUserKey;
  int32_t usPort = 0;
  ProxySettings proxy;
};

// The body: "[{port:"%d",path:"%s"}]" in UTF-8, no terminating zero, one zlib stream.
bool BuildFwReportBody(const FwReportInfo& info, std::vector<uint8_t>& out);

// True when the server accepted the report; err gets the exchange error code.
// abort (may be null) ends the proxy look-up and the exchange when a stop sets it.
bool FwLogUpdate(int& err, const FwReportInfo& info, const std::atomic<bool>* abort = nullptr);
