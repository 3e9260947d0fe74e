/*
 * Turns CProxyInfo's decision for one target URL into a ProxySettings record, adds stored
 * credentials when a proxy is used, and logs the outcome with user name and password masked.
 * Control leaves early when the decision fails or is for no proxy, so the stored password is read
 * and emptied only on the path that uses one.
 */
#include "common/ProxySettings.h"

#include "common/LogFile.h"
#include "common/ProxyInfo.h"
#include "common/RegSettings.h"
#include "common/TovUtil.h"

CString MaskForLog(const CString& secret) { return CString(secret.size(), u'*'); }

ProxySettings ResolveProxySettings(const CString& targetUrl, const std::atomic<bool>* abort) {
  CRegSettings::CreateInstance();
  ProxySettings p;
  CProxyInfo info;
  ProxyTarget target;
  target.strTargetUrl = targetUrl;
  target.bConsoleUser = 1;
  target.pAbort = abort;
  if (!info.Initialize(target)) {
    CLogFile::Print(u"Error!! : CProxyInfo::Initialize() \n");
    p.bUsed = 0;
    return p;
  }
  p.bUsed = info.UseProxy() ? 1 : 0;
  p.strServer = info.Server();
  p.nPort = info.Port();
  p.strBypass = info.Bypass();
  // Server, port and bypass are already copied here, so bUsed alone tells a caller whether they
  // apply.
  if (!p.bUsed) return p;
  // A missing ProxyCretification reads as 0 and leaves both credentials empty; a missing ProxyKeep
  // also reads as 0, so the stored password is emptied.
  if (CRegSettings::GetProxyCretification() != 0) TovUtil::GetProxyCredentials(p.strUser, p.strPassword);
  // Credentials the user did not ask to keep serve this one table, then go.
  if (CRegSettings::GetProxyKeep() == 0) CRegSettings::SetProxyPassword(u"");
  // The user name is masked like the password: credentials never reach the log.
  CLogFile::Print(u"-- Proxy Used ---------------------------- \n");
  CLogFile::Print(u"Used Flag = %d \n", static_cast<int>(p.bUsed));
  CLogFile::Print(u"Server    = %s \n", p.strServer);
  CLogFile::Print(u"Port      = %d \n", p.nPort);
  CLogFile::Print(u"User      = %s \n", MaskForLog(p.strUser));
  CLogFile::Print(u"Password  = %s \n", MaskForLog(p.strPassword));
  CLogFile::Print(u"------------------------------------------ \n");
  return p;
}
