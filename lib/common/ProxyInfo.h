#pragma once
// CProxyInfo: which HTTP proxy, if any, the services use to reach the management
// server. ProxyMode 1 takes the proxy of the product's own settings; ProxyMode 0
// follows the Windows user at the console: that user's Internet settings in their
// hive under HKEY_USERS, else the record "user_proxy.dat" the agent leaves in the
// program's Temp folder. A proxy auto-configuration script (file:// or http://, or
// the URL that automatic detection found, which the platform setting
// "net.autoproxyurl" stands for) is run in a short-lived helper process
// (ProxyScript.h), so a script that loops or crashes costs nothing but its limit.
//
// A CProxyInfo is a local object of one call.
#include <atomic>
#include <vector>

#include "platform/archive/Archive.h"
#include "platform/registry/Registry.h"
#include "platform/text/Text.h"

enum eProxType { PROXY_TYPE_NONE = 0, PROXY_TYPE_AUTO_SCRIPT = 1, PROXY_TYPE_USER_DECISION = 2 };

constexpr unsigned long REG_PROXY_MODE_AUTO = 0;
constexpr unsigned long REG_PROXY_MODE_USER = 1;

struct ProxyTarget {
  CString strTargetUrl;          // the server address the proxy is wanted for
  unsigned char bConsoleUser = 1;  // 1: the console user's settings; 0: the caller's own (HKCU)
  // Set by another thread when the service stops: a script's download and run end
  // there. Null: none.
  const std::atomic<bool>* pAbort = nullptr;
};

struct UserSidPair {
  CString strUserName;
  CString strSid;
};

// <module>\Temp\user_proxy.dat, written by the agent for the console user. It is
// that user's own choice, like their hive, and read only from there, bounded. Temp is
// open to every account: the record counts only when the console user's account
// wrote it (owns it, and no other account may write it) and it names that user's SID.
struct UserProxyRecord {
  CString strVersion = u"6.000";  // not checked
  int nProxyType = PROXY_TYPE_NONE;
  CString strSid;
  CString strServer;
  int nPort = 0;
  CString strUserName;

  // False when the file is missing, too large to be a record, damaged, or not the
  // account's own (another owner, writable by others, a link).
  bool Load(uint32_t ownerUid);
  bool Serialize(CArchive& ar);
  static CString FilePath();
  // Larger files are not this record.
  static constexpr size_t kMaxFileBytes = 64 * 1024;
};

class CProxyInfo {
 public:
  CProxyInfo() = default;

  // True when a decision was reached (which may be to use no proxy). On false the
  // callers go without a proxy too.
  bool Initialize(const ProxyTarget& target);
  bool AnalysisAutoProxy();
  // Takes the first entry of a script's answer: "PROXY host:port" sets the proxy;
  // DIRECT, other kinds and malformed entries give false.
  bool AnalysisProxy(const CString& answer);
  // Every local account with the text form of its SID (accounts whose SID cannot be
  // looked up are left out).
  static void GetLocalUserSids(std::vector<UserSidPair>& out);

  const CString& Server() const { return m_strServer; }
  int Port() const { return m_nPort; }
  bool UseProxy() const { return m_bUseProxy != 0; }
  int Type() const { return m_eType; }
  const CString& Bypass() const { return m_strBypass; }

 private:
  struct InternetSettings {
    CString autoConfigUrl;
    CString proxyServer;
    unsigned long proxyEnable = 0;
    CString proxyOverride;
  };
  static InternetSettings ReadInternetSettings(HKEY root, const CString& subKey);
  bool Decide(const InternetSettings& s);
  bool AutoDecision(const CString& autoConfigUrl);

  CString m_strServer;
  int m_nPort = 0;
  unsigned char m_bUseProxy = 0;
  int m_eType = PROXY_TYPE_NONE;
  CString m_strBypass;
  CString m_strTargetUrl;
  unsigned char m_bConsoleUser = 1;
  const std::atomic<bool>* m_pAbort = nullptr;
};
