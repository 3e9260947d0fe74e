// One update pass: the exchanges with the management server in their fixed order.
#include "common/DateUtil.h"
#include "common/LogFile.h"
#include "platform/text/Format.h"
#include "common/RegSettings.h"
#include "common/SysUtil.h"
#include "fileset/VersionCollector.h"
#include "host/UpdateMgr.h"
#include "host/UsPolicyPipeClient.h"
#include "platform/clock/Clock.h"
#include "platform/system/SystemFacts.h"
#include "server/PolicyUpdate.h"

namespace {

// Drives an update pass through m_exchanges, with m_connectionTable holding the connection
// settings that the steps share. System info, policy and log upload come first, then the fileset
// download and the report of its versions, and last the uninstall, or the client operation and
// patch. A lack of network, a failed download or a failed version report ends the pass at once
// with false. Other failures may only be kept in a result code while later steps go on. A cancel
// seen between steps returns true.
const CString& kStars41 = *new CString(41, u'*');  // never destroyed: an update thread may log during exit()

void Banner(const char16_t* title) {
  CLogFile::Print(u"%s \n", kStars41);
  // The title goes through "%s", so a percent sign in it is not read as a format; no line end is
  // added, so the title must bring its own.
  CLogFile::Print(u"%s", CString(title));
  CLogFile::Print(u"%s \n", kStars41);
}

// Windows Vista and Server 2008 have no ransomware detection.
bool IsVistaOrServer2008() {
  // A failed version query counts as "not Vista", which leaves the policy's ransomware setting
  // alone. Version 6.0 matches, 6.1 does not.
  sysfacts::OsVersion v;
  return sysfacts::GetVersion(v, true) && v.major == 6 && v.minor == 0;
}

// Fileset-answer bytes below which the server had no policy to give.
constexpr int32_t kEmptyPolicyBytes = 100;
constexpr int kPolicyTries = 4;
constexpr uint32_t kEmptyPolicyPauseMs = 2000;

}  // namespace

bool CUpdateMgr::UpdatePass(bool bGui, bool bFileUpdate, bool bFilesetOnly) {
  // Every pass counts as an attempt, the ones without a network too.
  ++m_nAttempts;
  if (!m_exchanges->IsNetworkAlive()) {
    CLogFile::Print(u"Error!! : IsNetWorkUsed() NG \n");
    if (bGui) NotifyGui(2, 2);
    return false;
  }
  // Tested after the network check, so a pass without a network does not use up the one key
  // update. The flag drops before the call, so the update is not repeated whatever its outcome.
  if (m_bFirstPass) {
    m_bFirstPass = false;
    UserKeyInfo info;
    m_exchanges->UpdateUserKey(info);
    CLogFile::Print(u"UserKey (CPU=%s, HD=%s, MAC=%s, type=%d) \n", info.strCpuId, info.strDiskId, info.strMacAddress,
                    info.nKind);
  }
  // Stamped before the exchanges, so a pass that fails or is cancelled later has moved the date
  // too; a policy-only pass leaves it alone.
  if (bFileUpdate || bFilesetOnly) CRegSettings::SetLastUpdateDate(DateUtil::FormatNow(u"%Y%m%d%H%M%S"));
  if (bGui)
    CLogFile::Print(u"** User-specified(GUI) Update Start \n");
  else
    CLogFile::Print(u"** Periodic Update Start  %s (%s)\n", DateUtil::FormatNow(u"%Y/%m/%d %H:%M:%S"),
                    bFileUpdate ? u"ALL" : u"Policy\u3000only");
  m_bCancel = false;
  if (m_nAttempts <= 1) m_connectionTable.Load(&m_bStop);
  if (bGui) NotifyGui(1, 0);

  // Cleared when system info or policy fails. It holds back the policy, log and DB version steps,
  // but not the fileset download, whose condition does not test it.
  bool bContinue = true;
  bool bPolicyUninstall = false;
  int result = 0;

  if (!bFilesetOnly) {
    Banner(u"* Sys Info Update \n");
    CLogFile::Print(u"** Sys Info Update Start \n");
    if (bGui) NotifyGui(17, 0);
    int error = 0;
    if (m_exchanges->SendSysInfo(m_connectionTable.updateChk, error)) {
      // Leaves without a closing GUI status, and without the uninstall, client operation or patch
      // at the end.
      if (Cancelled()) return true;
      if (bGui) NotifyGui(18, 0);
      CLogFile::Print(u"** Sys Info Update End \n");
    } else {
      bContinue = false;
      CLogFile::Print(u"Error!! : OS Info Update NG \n");
      // The next pass then sends the whole report again.
      CRegSettings::SetOsInfoHash(u"");
      // False from HandleStatus ends the pass here; otherwise the failure is kept in result and
      // the fileset step may still run.
      if (!HandleStatus(bGui, error)) return false;
      result = kResultSysInfoFailed;
    }

    if (bContinue) {
      if (bGui) NotifyGui(64, 0);
      CLogFile::Print(u"\n");
      Banner(u"* Policy Update \n");
      // Only a too-small answer is asked for again: four tries with three pauses of 2 s, so 6 s of
      // waiting at most. If all four are too small, the loop just runs out: bContinue stays true,
      // result stays 0 and the settings keep the earlier policy.
      for (int attempt = 0; attempt < kPolicyTries; ++attempt) {
        CPolicyUpdate policy;
        if (!m_exchanges->FetchPolicy(m_connectionTable.policyChk, policy)) {
          bContinue = false;
          CLogFile::Print(u"Error!! : Policy Update NG \n");
          if (policy.m_nError == 6) CRegSettings::SetOsInfoHash(u"");
          if (!HandleStatus(bGui, policy.m_nError)) return false;
          result = kResultPolicyFailed;
          break;
        }
        // Exactly 100 bytes still counts as empty; 101 is the first size that gets written.
        if (policy.m_nReceivedSize <= kEmptyPolicyBytes) {
          if (attempt + 1 < kPolicyTries) clk::SleepMs(kEmptyPolicyPauseMs);
          continue;
        }
        if (!m_exchanges->WritePolicy(policy)) {
          // Half a policy in the settings is no policy: nothing acts on it.
          bContinue = false;
          CLogFile::Print(u"Error!! : Policy Update NG \n");
          result = kResultPolicyFailed;
          break;
        }
        bPolicyUninstall = policy.m_record.uninstalltarget == 1;
        // Must follow WritePolicy, so the policy cannot turn detection back on, and precede the
        // notices, so whoever reacts to them finds the corrected value.
        if (IsVistaOrServer2008()) CRegSettings::SetConfigDetectRansomware(0);
        if (bGui) NotifyGui(65, 0);
        NotifyPolicyChange(DEF_OPT_UPDATE_ALL_POLICY);
        CPolicyUpdate::Step();
        CRegSettings::SetConfigChangScheduleOption(2);
        CPolicyUpdate::Step();
        NotifyPolicyChange(DEF_OPT_RANSOMWARE_SETTING);
        CPolicyUpdate::Step();
        // An empty name keeps the stored one. The write has to come before the fileset URL is
        // built below, so that a new server is used in this same pass.
        if (!policy.m_record.fileserver.empty()) CRegSettings::SetServerFile(policy.m_record.fileserver);
        CPolicyUpdate::Step();
        // When the policy came through a proxy, the log, version report and fileset connections
        // take over the authentication scheme held in its settings.
        if (m_connectionTable.policyChk.proxy.bUsed) {
          const int scheme = policy.m_settings.proxy.nAuthScheme;
          m_connectionTable.userLog.proxy.nAuthScheme = scheme;
          m_connectionTable.updateOK.proxy.nAuthScheme = scheme;
          m_connectionTable.fileset.proxy.nAuthScheme = scheme;
        }
        // Read after the policy is written, so a new cycle counts from now on; a cycle of 30
        // becomes 1800 seconds.
        m_nCycleSeconds = GetClampedUpdateCycle() * 60;
        break;
      }
    }
  }

  // The fileset URL.
  bool bCreateFilesetUrl = true;
  CString url;
  if (CRegSettings::GetProductType() == 1) {
    url = u"http://" + CRegSettings::GetServer() + u":" + Format(u"%u", CRegSettings::GetPort()) + u"/VT_V6_fileset";
  } else {
    url = CRegSettings::GetServerFile();
    if (url.empty()) {
      CLogFile::Print(u"Error!! : Not exist reg valu ServerFile. fileset update not run. \n");
      bCreateFilesetUrl = false;
    }
  }
  // The suffix is added even to an empty URL, so bCreateFilesetUrl, not the string, tells whether
  // it can be used. For product type 1 on 64-bit Windows with debug mode 2, the path ends as
  // /VT_V6_fileset/x64_d.
  url += SysUtil::Is64BitOS() ? u"/x64" : u"/x86";
  if (CRegSettings::GetDebugMode() == 2) url += u"_d";
  m_connectionTable.fileset.strURL = url;
  if (Cancelled()) return true;

  if (bContinue && !bFilesetOnly) {
    if (bGui) NotifyGui(48, 0);
    CLogFile::Print(u"\n");
    Banner(u"* Log Update \n");
    CLogFile::Print(u"** Log Update Start \n");
    m_connectionTable.userLog.bUseLogCache = 1;
    int error = 0;
    // Only 9999 counts as failure, and bContinue stays true: the download and the version report
    // still follow.
    if (m_exchanges->UploadLogs(m_connectionTable.userLog, error) == 9999) {
      CLogFile::Print(u"Error!! : Update log info(%d) NG \n", error);
      result = kResultLogFailed;
    }
    if (Cancelled()) return true;
    CLogFile::Print(u"** Log Update End \n");
    if (bGui) NotifyGui(49, 0);
  }

  const bool stopDownload = CRegSettings::GetMyDebugConfig().stopfiledownload;
  // bFilesetOnly does not start a download by itself; bFileUpdate must be set as well.
  if (bFileUpdate && !bPolicyUninstall && bCreateFilesetUrl && !stopDownload) {
    CLogFile::Print(u"\n");
    Banner(u"* Fileset Update \n");
    CLogFile::Print(u"** Fileset Update Start \n");
    if (bGui) NotifyGui(32, 0);
    m_filesetUpdate.SetProgressCallback(&CUpdateMgr::OnDownloadProgress, this);
    if (!m_exchanges->UpdateFileset(m_filesetUpdate, m_connectionTable.fileset)) {
      // Missing proxy credentials are told apart from other download errors, so that the user can
      // be asked for them: through the GUI if it started the pass, else by SendProxyAuthRequired.
      if (m_filesetUpdate.GetErrorCode() == 12015 || m_filesetUpdate.GetHttpStatus() == 407) {
        CLogFile::Print(u"Need Proxy authentication \n");
        if (bGui)
          NotifyGui(112, 0);
        else
          SendProxyAuthRequired();
        return false;
      }
      CLogFile::Print(u"Error!! : Fileset download NG \n");
      if (bGui) NotifyGui(2, 2);
      return false;
    }
    VersionInfo v;
    if (TovUtil::GetVersionInfo(v)) {
      CLogFile::Print(u"--- Update DB Ver (Reg) -------------- \n");
      CLogFile::Print(u"  ProgramVer   : %s \n", v.programVersion);
      CLogFile::Print(u"  TovEngineVer : %s \n", v.engineVersion);
      CLogFile::Print(u"  TovDbVer     : %s \n", v.dataVersion);
      CLogFile::Print(u"  BdEngineVer  : %s \n", v.bdEngineVersion);
      CLogFile::Print(u"  BdDbVer      : %s \n", v.bdDataVersion);
      CLogFile::Print(u"-------------------------------------- \n");
      // An empty field means no value was read, so the stored version stays.
      if (!v.programVersion.empty()) CRegSettings::SetVer(v.programVersion);
      if (!v.programFileTime.empty()) CRegSettings::SetVerDate(v.programFileTime);
      if (!v.engineVersion.empty()) CRegSettings::SetVerE_TOV(v.engineVersion);
      if (!v.dataVersion.empty()) CRegSettings::SetVerD_TOV(v.dataVersion);
      if (!v.bdEngineVersion.empty()) CRegSettings::SetVerE_BD(v.bdEngineVersion);
      if (!v.bdDataVersion.empty()) CRegSettings::SetVerD_BD(v.bdDataVersion);
    }
    // With files still pending no reload is asked for here; those files are left to the patch step
    // at the end.
    if (!m_filesetUpdate.HasPendingFiles() && m_filesetUpdate.IsSignatureUpdated()) {
      CLogFile::Print(u"** TovService Signature Reload \n");
      NotifyPolicyChange(DEF_OPT_UPDATE_SIGNATURE);
    }
    if (Cancelled()) return true;
    CLogFile::Print(u"** Fileset Update End \n");
    if (bContinue) {
      CLogFile::Print(u"\n");
      CLogFile::Print(u"\n");
      Banner(u"* DB Ver Update \n");
      CLogFile::Print(u"** DB Ver Update Start \n");
      if (!m_exchanges->SendDbInfo(m_connectionTable.updateOK)) {
        CLogFile::Print(u"Error!! : DB ver update NG \n");
        if (bGui) NotifyGui(2, kResultDbInfoFailed);
        return false;
      }
      CLogFile::Print(u"** DB Ver Update End \n");
    }
    if (bGui) NotifyGui(37, 0);
  } else {
    // The debug stop is not printed: bFile=1, bPolicyUninstall=0 and bCreateFilesetUrl=1 together
    // mean that stopfiledownload was the cause.
    CLogFile::Print(u"file set update cancel. bFile=%d, bPolicyUninstall=%d, bCreateFilesetUrl=%d, ret=%d \n",
                    bFileUpdate ? 1 : 0, bPolicyUninstall ? 1 : 0, bCreateFilesetUrl ? 1 : 0, result);
  }

  // Relies on the failure codes lying between these two constants. A failed log upload with no
  // ServerFile, for example, is reported as 2; a missing URL alone does not make it 2.
  if (result >= kResultSysInfoFailed && result <= kResultDbInfoFailed && !bCreateFilesetUrl) result = 2;
  if (result == 0 && m_filesetUpdate.GetUpdateFileCount() == 0) result = 1;
  if (bGui) NotifyGui(2, result);

  if (!bFilesetOnly) {
    if (bPolicyUninstall) {
      ForceUninstall();
    } else {
      ApplyClientOperation();
      if (m_filesetUpdate.HasPendingFiles()) {
        // The switch must be done before StartPatch sets the patch going.
        if (m_filesetUpdate.HasBdItems()) SysUtil::SwitchSigDir();
        StartPatch(m_filesetUpdate.GetFolderEntries());
      }
    }
  }
  // Also reached with a failure kept in result: true means the pass ran to its end, and the code
  // itself went only to the GUI.
  CLogFile::Print(u"** Update End \n");
  return true;
}
