/*
 * Reports a port and program path to the management server. FwLogUpdate gathers the connection
 * values from the settings, finds the proxy, has BuildFwReportBody make the compressed body and
 * then runs one exchange, logging a failure of either step.
 */
#include "realtime/FwLogUpdate.h"

#include "common/Compress.h"
#include "common/HttpProfiles.h"
#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "common/SysUtil.h"
#include "common/TovUtil.h"
#include "platform/text/Format.h"

bool BuildFwReportBody(const FwReportInfo& info, std::vector<uint8_t>& out) {
  out.clear();
  const std::string text = text::ToUtf8(Format(u"[{port:\"%d\",path:\"%s\"}]", info.port, info.path));
  size_t length = 0;
  // Compression that gives no bytes counts as a failure, so the caller does not post an empty
  // body.
  return CompressBuffer(text.size(), reinterpret_cast<const uint8_t*>(text.data()), out, length) && length > 0;
}

bool FwLogUpdate(int& err, const FwReportInfo& info, const std::atomic<bool>* abort) {
  err = 0;
  CLogFile::Print(u"\n");
  CLogFile::Print(u"\n");
  CLogFile::Print(u"**************************************** \n");
  CLogFile::Print(u"* FW Log Update start \n");
  CLogFile::Print(u"**************************************** \n");
  CRegSettings::CreateInstance();
  CServerInfo server;
  server.usPort = static_cast<int32_t>(CRegSettings::GetPort());
  server.strAccountID = CRegSettings::GetAccountId();
  server.strUserKey = CRegSettings::GetUserKey();
  server.strURL = TovUtil::GetServerBaseUrl() + u"/clientConnection/fwDangerMail";
  // With product type 1 no proxy is looked up and the proxy settings stay at their defaults.
  if (CRegSettings::GetProductType() != 1) {
    server.proxy = ResolveProxySettings(server.strURL, abort);
    // The report goes to one server: the user's bypass list plays no part.
    server.proxy.strBypass.clear();
  }
  std::vector<uint8_t> body;
  // This failure returns before any exchange, with err still 0; a failed exchange puts its own
  // code there.
  if (!BuildFwReportBody(info, body)) {
    CLogFile::Print(u"Error!! : Create send Data NG \n");
    return false;
  }
  ExchangeTarget target = MakeTarget(server);
  target.pAbort = abort;
  CHttpExchange exchange(kFwReportProfile);
  const bool sent = exchange.Run(target, body, SysUtil::GetLanguageType() == 1 ? "en" : "ja");
  err = exchange.Error();
  if (!sent) {
    CLogFile::Print(u"Error!! : Send Data NG \n");
    return false;
  }
  CLogFile::Print(u"* FW Log Update end \n");
  CLogFile::Print(u"\n");
  return true;
}
