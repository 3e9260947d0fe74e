/*
 * Reports the facts of this PC and the outcome of a finished scan as a small JSON array,
 * compressed before sending. CreateSendData builds two bodies from the same facts: one without
 * scan members, used only for the digest, and one to send. The digest is compared with the stored
 * hash to decide between the full body, the scan status alone and no exchange. Update stores the
 * new digest and clears the scan status only after a successful exchange, so a failed one is tried
 * again by the next call.
 */
#include "server/SysInfoUpdate.h"

#include "common/Compress.h"
#include "common/HttpProfiles.h"
#include "common/HttpSender.h"
#include "common/LogFile.h"
#include "common/Md5.h"
#include "common/RegSettings.h"
#include "common/SystemInfo.h"
#include "host/SysUtilUpdate.h"
#include "host/TovUtilUpdate.h"
#include "server/ReportText.h"

namespace {

// Statuses a finished scan leaves for the server; any other counts as none.
int ReportedScanStatus(DWORD stored) { return stored == 1 || stored == 2 || stored == 9 ? static_cast<int>(stored) : 0; }

// Every value goes out as a string, numbers too: name vmFlg and value 0 give "vmFlg":"0". Only the
// value is escaped, so names must be plain literals.
CString Member(WStr name, WStr value) { return u"\"" + CString(name) + u"\":\"" + report::JsonText(value) + u"\""; }

int VmFlag() {
  int flag = 0;  // a later hit replaces an earlier one
  if (SysUtil::IsVirtualPC()) flag = 1;
  if (SysUtil::IsVMware()) flag = 2;
  if (SysUtil::IsVirtualBox()) flag = 3;
  return flag;
}

// With closing false a comma is added, because BuildOsInfo puts vmFlg after these members.
// BuildScanStatusOnly ends its object with them and passes true.
CString ScanMembers(int scanStatus, bool closing) {
  CString t = Member(u"scandateqs", CRegSettings::GetLastScanDate_Normal()) + u"," +
              Member(u"scandateqe", CRegSettings::GetLastScanDate_Normal_End()) + u"," +
              Member(u"scandateds", CRegSettings::GetLastScanDate_Detail()) + u"," +
              Member(u"scandatede", CRegSettings::GetLastScanDate_Detail_End()) + u"," +
              Member(u"scanstatus", text::Format(u"%d", scanStatus));
  return closing ? t : t + u",";
}

}  // namespace

bool CSysInfoUpdate::Update(const SysInfoRequestSettings& settings) {
  m_nError = 0;
  m_settings = settings;
  std::vector<uint8_t> body;
  CString digest;
  const int made = CreateSendData(body, digest);
  // 1 means there is nothing new to tell, which counts as success and leaves the stored hash and
  // scan status untouched.
  if (made == 1) return true;
  if (made != 0 || body.empty()) return false;

  ExchangeTarget target = MakeTarget(m_settings);
  target.pAbort = m_pAbort;
  CHttpExchange exchange(kSysInfoProfile);
  const bool sent = exchange.Run(target, body);
  KeepAuthScheme(m_settings, target);
  m_nError = exchange.Error();
  if (!sent) return false;
  // Stored only now: saved before the exchange, a failed send would make the next pass see the
  // same digest and keep quiet.
  CRegSettings::SetOsInfoHash(digest);
  CRegSettings::SetLastScanStatus(0);
  return true;
}

int CSysInfoUpdate::CreateSendData(std::vector<uint8_t>& body, CString& digest) {
  body.clear();
  const int scanStatus = ReportedScanStatus(CRegSettings::GetLastScanStatus());
  // Taken once so that both bodies carry the same time. As it enters the digest body too, a later
  // pass with another stamp gets another digest and counts as changed.
  m_installDate = m_settings.bInstallDateEmpty ? report::NowStamp() : CString();

  std::string digestBody, sendBody;
  if (!BuildOsInfo(false, 0, digestBody)) return -1;
  if (!BuildOsInfo(true, scanStatus, sendBody)) return -1;
  const bool changed = IsOsInfoChanged(digestBody, digest);
  CLogFile::Print(u"send chk os_info=%d, scan_status=%d \n", changed ? 1 : 0, scanStatus != 0 ? 1 : 0);
  // With unchanged facts and status 0 nothing is sent; with unchanged facts and status 2 the full
  // body is replaced by the short one. When the facts changed, the full body goes out, with the
  // scan members if the status is not 0.
  if (!changed) {
    if (scanStatus == 0) return 1;
    if (!BuildScanStatusOnly(scanStatus, sendBody)) return -1;
  }
  size_t length = 0;
  if (!CompressBuffer(sendBody.size(), reinterpret_cast<const uint8_t*>(sendBody.data()), body, length)) {
    body.clear();
    return -1;
  }
  return 0;
}

// Reads the facts afresh on each call and replaces the record's user name with the one meant for
// reports. Logging depends on forSending, so a pass that builds both bodies logs the facts once.
bool CSysInfoUpdate::BuildOsInfo(bool forSending, int scanStatus, std::string& out) {
  SystemInfoRecord info = CSystemInfo().GetInfo();
  info.userName = TovUtil::GetReportUserName();
  const int vm = VmFlag();
  if (forSending) {
    CLogFile::Print(u"--- OS Info ------------------------------------------------- \n");
    CLogFile::Print(u"csWorkgroup   = %s \n", info.workgroup);
    CLogFile::Print(u"csComputer    = %s \n", info.computerName);
    CLogFile::Print(u"csUserName    = %s \n", info.userName);
    CLogFile::Print(u"csMacAddress  = %s \n", info.mac);
    CLogFile::Print(u"csIP          = %s \n", info.ipAddress);
    CLogFile::Print(u"csOSName      = %s \n", info.osName);
    CLogFile::Print(u"csOSVersion   = %s \n", info.osVersion);
    CLogFile::Print(u"OSType        = %d \n", info.osCode);
    CLogFile::Print(u"b64bitOs      = %d \n", info.is64Bit);
    CLogFile::Print(u"lPhycalMemory = %d \n", info.ramMB);
    CLogFile::Print(u"nVmFlg        = %d \n", vm);
    CLogFile::Print(u"ScanDate\t = %s \n", CRegSettings::GetLastScanDate());
    CLogFile::Print(u"ScanStatus\t = %d \n", scanStatus);
    CLogFile::Print(u"------------------------------------------------------------- \n");
  }
  CString t = u"[{";
  if (m_settings.bInstallDateEmpty) t += Member(u"installDate", m_installDate) + u",";
  // The digest covers this text as it stands, so renaming, respelling or reordering a member
  // changes the digest and causes a new report even on a PC where nothing changed.
  t += Member(u"accountid", m_settings.strAccountID) + u",";
  t += Member(u"userKey", m_settings.strUserKey) + u",";
  t += Member(u"workGrup", info.workgroup) + u",";
  t += Member(u"computer", info.computerName) + u",";
  t += Member(u"userName", info.userName) + u",";
  t += Member(u"macAdddress", info.mac) + u",";
  t += Member(u"ipAddress", info.ipAddress) + u",";
  t += Member(u"osName", info.osName + (info.is64Bit ? u" (64bit)" : u" (32bit)")) + u",";
  t += Member(u"osVer", info.osVersion) + u",";
  t += Member(u"phycalMemory", text::Format(u"%d", info.ramMB)) + u",";
  // Kept out of the digest body, or a finished scan would look like a change of the PC itself.
  if (forSending && scanStatus != 0) t += ScanMembers(scanStatus, false);
  t += Member(u"vmFlg", text::Format(u"%d", vm));
  t += u"}]";
  out = text::ToUtf8(t);
  return !out.empty();
}

bool CSysInfoUpdate::BuildScanStatusOnly(int scanStatus, std::string& out) {
  CLogFile::Print(u"--- OS Info (scan status only) ------------------------------ \n");
  CLogFile::Print(u"ScanDate   = %s \n", CRegSettings::GetLastScanDate());
  CLogFile::Print(u"ScanStatus = %d \n", scanStatus);
  CLogFile::Print(u"------------------------------------------------------------- \n");
  const CString t = u"[{" + Member(u"accountid", m_settings.strAccountID) + u"," +
                    Member(u"userKey", m_settings.strUserKey) + u"," + ScanMembers(scanStatus, true) + u"}]";
  out = text::ToUtf8(t);
  return !out.empty();
}

bool CSysInfoUpdate::IsOsInfoChanged(const std::string& digestBody, CString& digest) {
  // When no digest can be made the facts count as changed, so the report is sent rather than held
  // back. On the other paths digest is filled even if it equals the stored one.
  if (!BufferMd5Hex(digestBody.data(), digestBody.size(), digest)) return true;
  if (digest == CRegSettings::GetOsInfoHash()) {
    CLogFile::Print(u"Same OS info (%s) \n", digest);
    return false;
  }
  return true;
}
