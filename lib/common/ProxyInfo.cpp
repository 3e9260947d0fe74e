/*
 * Turns the configured proxy mode into a server, a port and a use flag held in the object's
 * members. Initialize must run first, because the later steps read the target URL, the
 * console-user flag and the abort flag it stores. In automatic mode control passes from the
 * registry settings through Decide to AutoDecision, which runs a script, and AnalysisProxy, which
 * takes the script's answer apart. A stored user record replaces that whole chain when the console
 * user's hive is not loaded. The use flag is set only once a server has been accepted, so an
 * automatic decision that fails leaves it 0.
 */
#include "common/ProxyInfo.h"

#include <atomic>

#include "common/LogFile.h"
#include "common/ProxyScript.h"
#include "common/RegSettings.h"
#include "common/Registry.h"
#include "common/StringUtil.h"
#include "common/SysUtil.h"
#include "platform/clock/Clock.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/OwnerOnlyFiles.h"
#include "platform/http/Http.h"
#include "platform/machine/Machine.h"
#include "platform/process/Process.h"
#include "platform/process/Session.h"

namespace {

constexpr const char16_t* kInternetSettings = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Reads a small open file whole; false when unreadable or above maxBytes.
bool ReadBounded(wfs::File& f, size_t maxBytes, std::vector<uint8_t>& out) {
  const int64_t size = f.Size();
  // The size is tested before the buffer grows, so an oversized file costs no memory. An empty
  // file counts as read and gives an empty buffer.
  if (size < 0 || static_cast<uint64_t>(size) > maxBytes) return false;
  out.resize(static_cast<size_t>(size));
  return size == 0 || f.ReadExact(out.data(), out.size());
}

// A decimal port 1..65535 and nothing else.
bool ParsePort(const CString& text, int& port) {
  // Five digits at most keep the value within 99999, so the parse cannot overflow. "8080" gives
  // 8080; "70000" passes this test but fails the 65535 one, and "+80" fails on its sign.
  if (text.empty() || text.size() > 5) return false;
  unsigned long long v = 0;
  for (char16_t c : text)
    if (c < u'0' || c > u'9') return false;
  if (!text::ParseUInt(text, v, 10) || v == 0 || v > 65535) return false;
  port = static_cast<int>(v);
  return true;
}

// The host of the target URL, split as the Internet functions split it.
bool UrlHost(const CString& url, CString& host) {
  http::Url parts;
  if (!http::CrackUrl(url, parts)) return false;
  host = parts.host;
  return !host.empty();
}

// A name no other download of this process or another one takes.
CString UniqueScriptPath() {
  static std::atomic<unsigned> counter{0};
  // The process id separates processes, the counter separates calls within one, and the tick count
  // helps when a process id comes round again. Download creates the file as new, so a name already
  // taken would make it fail.
  return SysUtil::GetModuleDir(true) +
         Format(u"tmp_%u_%u_%I64u.pac", proc::CurrentProcessId(), counter.fetch_add(1), clk::TickMs());
}

}  // namespace

CString UserProxyRecord::FilePath() { return SysUtil::GetModuleTempDir(true) + u"user_proxy.dat"; }

// Both directions must keep the same field order, since the values are stored without names. On
// reading, the outcome is asked for once at the end, so after false the fields may be partly
// filled and must not be used.
bool UserProxyRecord::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar.WriteString(strVersion);
    ar.WriteLong(nProxyType);
    ar.WriteString(strSid);
    ar.WriteString(strServer);
    ar.WriteLong(nPort);
    ar.WriteString(strUserName);
    return true;
  }
  LONG type = 0, port = 0;
  ar.ReadString(strVersion);
  ar.ReadLong(type);
  ar.ReadString(strSid);
  ar.ReadString(strServer);
  ar.ReadLong(port);
  ar.ReadString(strUserName);
  nProxyType = type;
  nPort = port;
  return ar.Ok();
}

bool UserProxyRecord::Load(uint32_t ownerUid) {
  std::vector<uint8_t> bytes;
  wfs::File f;
  // The ownership check and the read use the same open file, so the bytes parsed come from the
  // file that was checked.
  if (!wfs::OpenFileOwnedBy(FilePath(), ownerUid, f) || !ReadBounded(f, kMaxFileBytes, bytes)) return false;
  CArchive ar(std::move(bytes));
  return Serialize(ar);
}

// Appends to out without clearing it, so the caller passes an empty list.
void CProxyInfo::GetLocalUserSids(std::vector<UserSidPair>& out) {
  for (const std::u16string& name : sess::LocalAccounts()) {
    std::u16string sid;
    if (!sess::LookupAccountSid(name, sid)) continue;
    out.push_back({name, sid});
  }
}

bool CProxyInfo::Initialize(const ProxyTarget& target) {
  CRegSettings::CreateInstance();
  m_strTargetUrl = target.strTargetUrl;
  m_bConsoleUser = target.bConsoleUser;
  // Only the pointer is kept, so the flag must outlive this object's use of it.
  m_pAbort = target.pAbort;
  switch (CRegSettings::GetProxyMode()) {
    case REG_PROXY_MODE_USER:
      CLogFile::Print(u"  Proxy Mode (REG_PROXY_MODE_USER) \n");
      m_eType = PROXY_TYPE_USER_DECISION;
      m_bUseProxy = 1;
      m_strServer = CRegSettings::GetProxyAddress();
      m_nPort = static_cast<int>(CRegSettings::GetProxyPort());
      return true;
    case REG_PROXY_MODE_AUTO:
      CLogFile::Print(u"  Proxy Mode (REG_PROXY_MODE_AUTO) \n");
      // Cleared before the analysis because its failure paths do not reset these fields.
      m_strServer.clear();
      m_nPort = 0;
      m_bUseProxy = 0;
      if (!AnalysisAutoProxy()) {
        CLogFile::Print(u"  Error!! AnalysisAutoProxy() NG \n");
        return false;
      }
      return true;
    default:
      CLogFile::Print(u"  Proxy Mode (UNKNOW) \n");
      return false;
  }
}

CProxyInfo::InternetSettings CProxyInfo::ReadInternetSettings(HKEY root, const CString& subKey) {
  InternetSettings s;
  // A value that is not there falls back to empty or 0, which Decide treats as not configured.
  s.autoConfigUrl = CRegistry::GetStringValue(root, subKey, u"AutoConfigURL", u"");
  s.proxyServer = CRegistry::GetStringValue(root, subKey, u"ProxyServer", u"");
  s.proxyEnable = CRegistry::GetDwordValue(root, subKey, u"ProxyEnable", 0);
  s.proxyOverride = CRegistry::GetStringValue(root, subKey, u"ProxyOverride", u"");
  return s;
}

namespace {

// The console user's own record: written by that user's account, naming that user.
bool LoadConsoleUserRecord(const CString& user, const CString& sid, UserProxyRecord& record) {
  uint32_t uid = 0;
  // The order matters: the account's uid must be known before Load can check the owner, and the
  // SID can be compared only once the record is filled.
  return !user.empty() && !sid.empty() && sess::HostAccountUid(user, uid) && record.Load(uid) &&
         text::EqualsNoCase(record.strSid, sid);
}

}  // namespace

bool CProxyInfo::AnalysisAutoProxy() {
  CLogFile::Print(u"  CProxyInfo::AnalysisAutoProxy() start \n");
  InternetSettings settings;
  if (m_bConsoleUser) {
    const CString user = sess::SessionUserName(sess::ActiveConsoleSessionId());
    CString sid;
    if (!user.empty()) {
      std::vector<UserSidPair> sids;
      GetLocalUserSids(sids);
      for (const UserSidPair& p : sids)
        if (p.strUserName == user) {
          sid = p.strSid;
          break;
        }
    }
    // With nobody at the console (or no SID for the user) the record is not taken:
    // whoever wrote it into Temp answers for nobody, so no proxy is chosen.
    CLogFile::Print(u"  Sid=%s \n", sid);
    if (sid.empty()) {
      CLogFile::Print(u"  Error!! : strSid.GetLength() <= 0 \n");
      return false;
    }
    // Under HKEY_USERS a user's hive is named by their SID, so this is the path that user sees as
    // their own HKEY_CURRENT_USER.
    const CString key = sid + u"\\" + kInternetSettings;
    if (!CRegistry::KeyExists(win::HKEY_USERS, key)) {
      // The user's hive is not loaded: the agent's record stands for it.
      UserProxyRecord record;
      if (!LoadConsoleUserRecord(user, sid, record)) {
        CLogFile::Print(u"  Error!! : Used user proxy file and info!!");
        return false;
      }
      CLogFile::Print(u"  Used user proxy file  and info!!(user_name=%s, sid=%s)", record.strUserName, record.strSid);
      // The type only says how the server was found. Even for PROXY_TYPE_AUTO_SCRIPT no script
      // runs here: the record's server and port are taken as they stand, and no bypass list is
      // set.
      switch (record.nProxyType) {
        case PROXY_TYPE_NONE:
          CLogFile::Print(u"eProxType = PROXY_TYPE_NONE \n");
          m_eType = PROXY_TYPE_NONE;
          break;
        case PROXY_TYPE_AUTO_SCRIPT:
          CLogFile::Print(u"eProxType = PROXY_TYPE_AUTO_SCRIPT \n");
          m_eType = PROXY_TYPE_AUTO_SCRIPT;
          break;
        case PROXY_TYPE_USER_DECISION:
          CLogFile::Print(u"eProxType = PROXY_TYPE_USER_DECISION \n");
          m_eType = PROXY_TYPE_USER_DECISION;
          break;
        default:
          break;
      }
      if (record.nProxyType != PROXY_TYPE_NONE) {
        m_strServer = record.strServer;
        m_nPort = record.nPort;
        m_bUseProxy = 1;
      }
      CLogFile::Print(u"  CProxyInfo::AnalysisAutoProxy() end \n");
      return true;
    }
    settings = ReadInternetSettings(win::HKEY_USERS, key);
  } else {
    settings = ReadInternetSettings(win::HKEY_CURRENT_USER, kInternetSettings);
  }
  if (!Decide(settings)) return false;
  CLogFile::Print(u"  CProxyInfo::AnalysisAutoProxy() end \n");
  return true;
}

bool CProxyInfo::Decide(const InternetSettings& s) {
  m_strBypass = s.proxyOverride;
  // A fixed proxy wins over a script URL. If its text is refused the decision fails; the script is
  // not tried instead.
  if (s.proxyEnable == 1) {
    CLogFile::Print(u"  Proxy User decision \n");
    std::vector<CString> pieces;
    Util::Split(s.proxyServer, u":", pieces);
    int port = 0;
    // A per-protocol list ("http=a:1;https=b:2") is not one server: refused.
    if (pieces.size() != 2 || !ParsePort(pieces[1], port)) {
      CLogFile::Print(u"  Error!! : val = %s \n", s.proxyServer);
      return false;
    }
    m_strServer = pieces[0];
    m_nPort = port;
    m_bUseProxy = 1;
    m_eType = PROXY_TYPE_USER_DECISION;
    return true;
  }
  if (!s.autoConfigUrl.empty()) return AutoDecision(s.autoConfigUrl);
  m_eType = PROXY_TYPE_NONE;
  CLogFile::Print(u"  Proxy not used \n");
  return true;
}

bool CProxyInfo::AutoDecision(const CString& autoConfigUrl) {
  CLogFile::Print(u"  Proxy Auto decision (path=%s)\n", autoConfigUrl);
  // Automatic detection (DHCP and DNS) is what the platform settings say it found.
  const CString detected = text::FromUtf8(machine::Setting("net.autoproxyurl", ""));
  // A detected URL takes the place of the configured one.
  CString scriptUrl = detected.empty() ? autoConfigUrl : detected;

  CString scriptPath;
  bool downloaded = false;
  if (detected.empty() && text::StartsWithNoCase(scriptUrl, u"file://")) {
    scriptPath = scriptUrl.substr(7);
    // file:///C:/x.pac names the same file as file://C:/x.pac.
    if (scriptPath.size() >= 3 && scriptPath[0] == u'/' && scriptPath[2] == u':') scriptPath.erase(0, 1);
  } else if (text::StartsWithNoCase(scriptUrl, u"http://")) {
    scriptPath = UniqueScriptPath();
    // Blocks until the script is fetched, its time runs out or the abort flag is set. Download
    // deletes its own partial file, so nothing is left to remove on failure.
    if (!proxyscript::Download(scriptUrl, scriptPath, m_pAbort)) {
      CLogFile::Print(u"  Error!! : URLDownloadToFile \n");
      return false;
    }
    downloaded = true;
  } else {
    CLogFile::Print(u"Error!! : strAutoConfigURL = %s \n", scriptUrl);
    return false;
  }

  std::vector<uint8_t> script;
  wfs::File scriptFile;
  const bool read = scriptFile.Open(scriptPath, wfs::Access::Read, wfs::Disposition::OpenExisting) &&
                    ReadBounded(scriptFile, proxyscript::kMaxScriptBytes, script);
  scriptFile.Close();
  // Removed before the returns below, so neither a bad target URL nor a failing script leaves the
  // temporary file behind. A failed read is only noted in the flag for the same reason.
  if (downloaded) wfs::DeleteFile(scriptPath);

  CString host;
  if (!UrlHost(m_strTargetUrl, host)) {
    CLogFile::Print(u"  Error!! : AfxParseURL \n");
    return false;
  }
  std::string answer;
  // The script runs in a helper process, and this call waits for it up to the script limit or
  // until the abort flag is set.
  if (!read || !proxyscript::FindProxy(std::string(script.begin(), script.end()), text::ToAnsi(m_strTargetUrl),
                                       text::ToAnsi(host), answer, m_pAbort)) {
    CLogFile::Print(u"  Error!! : pInternetGetProxyInfo \n");
    return false;
  }
  CString wideAnswer;
  Util::AnsiToString(answer.c_str(), wideAnswer);
  // An answer of DIRECT also ends here as false, and the caller then goes without a proxy.
  if (!AnalysisProxy(wideAnswer)) {
    CLogFile::Print(u"  Error!! : AnalysisProxy \n");
    return false;
  }
  return true;
}

bool CProxyInfo::AnalysisProxy(const CString& answerIn) {
  // Lower case makes the keyword test ignore case; the stored host name becomes lower case too.
  const CString answer = text::Lower(answerIn);
  CLogFile::Print(u"Proxy base param = %s \n", answer);
  // Only the first entry counts; its keyword and its host:port are taken apart rather
  // than cut out of the text, so a host named "proxy..." or "direct..." stays whole.
  const CString first = answer.substr(0, answer.find(u';'));
  // For "PROXY Cache.corp:3128; DIRECT" the first entry is "proxy cache.corp:3128": the keyword
  // spans 0 to 5 and the host and port 6 to 21, ends excluded.
  size_t k = 0;
  while (k < first.size() && Util::IsWideSpace(first[k])) ++k;
  size_t kEnd = k;
  while (kEnd < first.size() && !Util::IsWideSpace(first[kEnd])) ++kEnd;
  if (first.compare(k, kEnd - k, u"proxy") != 0) return false;  // DIRECT, SOCKS, nothing
  size_t h = kEnd;
  while (h < first.size() && Util::IsWideSpace(first[h])) ++h;
  size_t hEnd = h;
  while (hEnd < first.size() && !Util::IsWideSpace(first[hEnd])) ++hEnd;
  // Only white space may follow, so "proxy a:1 b:2" is refused rather than cut short.
  for (size_t rest = hEnd; rest < first.size(); ++rest)
    if (!Util::IsWideSpace(first[rest])) return false;
  const CString hostPort = first.substr(h, hEnd - h);
  const size_t colon = hostPort.find(u':');
  int port = 0;
  // Exactly one colon, not at the start: ":8080", "cache" and "[::1]:8080" all fail. The npos test
  // must come before the substr that uses colon + 1.
  if (colon == 0 || colon == CString::npos || hostPort.find(u':', colon + 1) != CString::npos ||
      !ParsePort(hostPort.substr(colon + 1), port))
    return false;
  // The members change only after the last check, so a refused answer leaves them as they were.
  m_strServer = hostPort.substr(0, colon);
  m_nPort = port;
  m_bUseProxy = 1;
  m_eType = PROXY_TYPE_AUTO_SCRIPT;
  return true;
}
