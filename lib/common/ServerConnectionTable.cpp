/*
 * Reads the connection settings once and spreads them over the table's records, so that the server
 * calls agree on port, proxy and transport. The order inside Load matters at one point: the policy
 * URL has to be filled before the proxy is resolved, because the resolution is made for that URL.
 */
#include "common/ServerConnectionTable.h"

#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "common/TovUtil.h"

namespace {

// A template because the three record types that carry a user key share these field names but no
// base. The endpoint records have no key or account, so Load fills them by hand.
template <typename Record>
void FillClient(Record& r, const CString& url, uint16_t port, const CString& userKey, const CString& accountId,
                unsigned char winInetOnly) {
  r.strURL = url;
  r.usPort = port;
  r.strUserKey = userKey;
  r.strAccountID = accountId;
  r.bWinInetOnly = winInetOnly;
}

}  // namespace

void ServerConnectionTable::Load(const std::atomic<bool>* abort) {
  CRegSettings::CreateInstance();
  const CString accountId = CRegSettings::GetAccountId();
  const uint16_t port = static_cast<uint16_t>(CRegSettings::GetPort());
  const CString userKey = CRegSettings::GetUserKey();
  const CString base = TovUtil::GetServerBaseUrl();

  // FillClient does not write this field, so the value survives the filling of updateChk below.
  updateChk.bInstallDateEmpty = CRegSettings::GetInstallDate().empty() ? 1 : 0;

  const unsigned char winInetOnly = CRegSettings::GetWinInetOnly() ? 1 : 0;
  if (winInetOnly) CLogFile::Print(u"communication method WinInet Only \n");

  FillClient(policyChk, base + u"/clientConnection/policyChk/", port, userKey, accountId, winInetOnly);
  FillClient(userLog, base + u"/clientConnection/userLog", port, userKey, accountId, winInetOnly);
  userLog.bUseLogCache = 0;
  FillClient(updateChk, base + u"/clientConnection/updateChk", port, userKey, accountId, winInetOnly);
  FillClient(updateOK, base + u"/clientConnection/updateOK", port, userKey, accountId, winInetOnly);
  FillClient(uninstallOK, base + u"/clientConnection/uninstallOK", port, userKey, accountId, winInetOnly);

  setReportInfo.strURL = base + u"/clientConnection/setReportInfo";
  setReportInfo.usPort = port;
  setReportInfo.bWinInetOnly = winInetOnly;

  fileset.strURL = CRegSettings::GetServerFile();
  if (CRegSettings::GetDebugMode() == 2) fileset.strURL += u"_d";
  fileset.usPort = port;
  fileset.bWinInetOnly = winInetOnly;

  ProxySettings proxy;
  // For product type 1 the default-constructed settings are what gets copied below.
  if (CRegSettings::GetProductType() != 1) proxy = ResolveProxySettings(policyChk.strURL, abort);
  policyChk.proxy = proxy;
  userLog.proxy = proxy;
  updateChk.proxy = proxy;
  updateOK.proxy = proxy;
  setReportInfo.proxy = proxy;
  fileset.proxy = proxy;
  uninstallOK.proxy = proxy;
}
