/*
 * Reports the installed versions to the management server when they differ from the last accepted
 * report. The versions become a JSON text whose MD5 digest is compared with the saved one; a
 * changed text is compressed and sent. The digest is saved only on success, so a failed report is
 * tried again at the next Update.
 */
#include "server/DbInfoUpdate.h"

#include <string>

#include "common/Compress.h"
#include "common/HttpProfiles.h"
#include "common/HttpSender.h"
#include "common/LogFile.h"
#include "common/Md5.h"
#include "common/RegSettings.h"
#include "server/ReportText.h"

bool CDbInfoUpdate::Update(const ClientRequestSettings& settings) {
  VersionInfo versions;
  if (!ReadVersions(versions)) {
    m_settings = settings;
    CLogFile::Print(u"Error!! : CreateSendData() \n");
    return false;
  }
  return Update(settings, versions);
}

bool CDbInfoUpdate::Update(const ClientRequestSettings& settings, const VersionInfo& versions) {
  m_settings = settings;
  std::vector<uint8_t> body;
  CString digest;
  const int made = CreateSendData(versions, body, digest);
  if (made < 0) {
    CLogFile::Print(u"Error!! : CreateSendData() \n");
    return false;
  }
  // Nothing to send counts as success, and the update date stays as it was.
  if (made == 0) {
    CLogFile::Print(u"Same DB info (%s). not update. \n", CRegSettings::GetDBInfoHash());
    return true;
  }
  // The time of every attempt to send a changed set, whatever its outcome.
  CRegSettings::SetDBUpdateDate(report::NowStamp());

  ExchangeTarget target = MakeTarget(m_settings);
  target.pAbort = m_pAbort;
  CHttpExchange exchange(kDbInfoProfile);
  const bool sent = exchange.Run(target, body);
  KeepAuthScheme(m_settings, target);
  m_nError = exchange.Error();
  // Saved any earlier, the digest would make IsDbInfoChanged suppress the retry after a failed
  // exchange.
  if (sent) CRegSettings::SetDBInfoHash(digest);
  return sent;
}

// The digest is set before compression, so a result of -1 may still leave one in the output; the
// body is empty then.
int CDbInfoUpdate::CreateSendData(const VersionInfo& v, std::vector<uint8_t>& body, CString& digest) {
  body.clear();
  CLogFile::Print(u"--- ver -------------------------------- \n");
  CLogFile::Print(u"Tov Engin = %s \n", v.engineVersion);
  CLogFile::Print(u"Tov DB    = %s \n", v.dataVersion);
  CLogFile::Print(u"Program   = %s \n", v.programVersion);
  CLogFile::Print(u"BD Engin  = %s \n", v.bdEngineVersion);
  CLogFile::Print(u"BD DB     = %s \n", v.bdDataVersion);
  CLogFile::Print(u"----------------------------------- \n");
  const CString json = BuildVersionJson(v);
  if (!IsDbInfoChanged(json, digest)) return 0;
  const std::string utf8 = text::ToUtf8(json);
  size_t length = 0;
  if (!CompressBuffer(utf8.size(), reinterpret_cast<const uint8_t*>(utf8.data()), body, length)) {
    body.clear();
    return -1;
  }
  return 1;
}

bool CDbInfoUpdate::ReadVersions(VersionInfo& out) { return TovUtil::GetVersionInfo(out); }

// The digest is taken over this exact text, so changing the member order, names or punctuation
// makes unchanged versions look new and causes another report.
CString CDbInfoUpdate::BuildVersionJson(const VersionInfo& v) {
  auto member = [](WStr name, WStr value) {
    return u"\"" + CString(name) + u"\":\"" + report::JsonText(value) + u"\"";
  };
  return u"[{" + member(u"bdDver", v.bdDataVersion) + u"," + member(u"bdEver", v.bdEngineVersion) + u"," +
         member(u"tovDver", v.dataVersion) + u"," + member(u"tovEver", v.engineVersion) + u"," +
         member(u"proVersion", v.programVersion) + u"}]";
}

bool CDbInfoUpdate::IsDbInfoChanged(const CString& json, CString& digest) {
  const std::string utf8 = text::ToUtf8(json);
  // If no digest can be made, the set counts as changed: an extra report is preferred to a missed
  // one.
  if (!BufferMd5Hex(utf8.data(), utf8.size(), digest)) return true;
  return !text::EqualsNoCase(digest, CRegSettings::GetDBInfoHash());
}
