/*
 * Turns the record a user left into a sent report. Update drives the run: CreateReportData fills
 * m_params and m_cab, PrintReportInfo logs the texts, and SendReport builds the form from those
 * same members, so it has to come last. One descriptor of the report folder is held from loading
 * the record until its files have been read for packing. m_requester and m_pStop must be set
 * before Update, which resets neither. Update does not call CleanUserFile, so the gathered files
 * stay until that is run separately.
 */
#include "server/ReportUpdate.h"

#include <unistd.h>

#include <algorithm>

#include "common/HttpProfiles.h"
#include "common/HttpSender.h"
#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "common/SysUtil.h"
#include "common/SysUtilFile.h"
#include "common/SystemInfo.h"
#include "fileset/Cab.h"
#include "host/SysUtilUpdate.h"
#include "host/TovUtilUpdate.h"
#include "platform/cab/Cabinet.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/HostName.h"
#include "platform/fs/PinnedPath.h"
#include "platform/system/SystemFacts.h"

namespace {

// Gives the part after the last backslash, so "C:\dir\a.txt" yields "a.txt". A path without a
// backslash comes back whole, and one that ends in a backslash gives "", which CopyAttachment has
// to reject.
CString FileNameOf(const CString& path) {
  const size_t slash = path.find_last_of(u'\\');
  return slash == CString::npos ? path : path.substr(slash + 1);
}

// A folder as the listings take it: without its trailing backslash, so the paths
// they give have one separator.
CString ListRoot(CString folder) {
  while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  return folder;
}

void Append(std::vector<uint8_t>& body, const std::string& part) { body.insert(body.end(), part.begin(), part.end()); }

}  // namespace

// ---- ReportData ----

bool ReportData::Serialize(CArchive& ar) {
  // The strings carry no tag or count, so their order is the format: both branches must list the
  // same four fields in the same order.
  if (ar.IsStoring()) {
    ar.WriteString(strTitle);
    ar.WriteString(strMail);
    ar.WriteString(strMessage);
    ar.WriteString(strFilePath);
    return true;
  }
  ar.ReadString(strTitle);
  ar.ReadString(strMail);
  ar.ReadString(strMessage);
  ar.ReadString(strFilePath);
  // The state is asked for once, after all four reads, so a record that ends early is refused as a
  // whole.
  return ar.Ok();
}

bool ReportData::Load(const wfs::PinnedPath& folder, const npipe::PeerCred& writer) {
  wfs::PinnedPath file;
  if (!file.OpenFileBelow(folder, text::ToUtf8(kReportRecordName))) return false;
  // The name is the same for every account: another account's text is never sent
  // under the requester's name.
  const bool writersOwn = writer.valid ? file.OwnerUid() == writer.uid
                                       : file.OwnerUid() == 0 || file.OwnerUid() == ::geteuid();
  // 022 covers the write bits of group and others: mode 0644 leaves 0 and passes, while 0664
  // leaves 020 and is refused.
  if (!writersOwn || (file.Mode() & 022) != 0) {
    CLogFile::Print(u"Error!! : ReportTmp not written by the requester (owner=%d) \n",
                    static_cast<int64_t>(file.OwnerUid()));
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!wfs::ReadHeld(file, kMaxFileBytes, bytes)) return false;
  CArchive ar(std::move(bytes));
  // Parsed into a local first, so a damaged record leaves the fields of this object as they were.
  ReportData loaded;
  if (!loaded.Serialize(ar)) return false;
  *this = std::move(loaded);
  return true;
}

// ---- CReportUpdate ----

bool CReportUpdate::Update(const EndpointSettings& settings) {
  m_settings = settings;
  m_nError = 0;
  const CString folder = SysUtil::GetUserFileDir(true);
  const CString cab = folder + kReportCabName;
  // An earlier cabinet goes first, so that it is not gathered as a source of the new one. A folder
  // of that name is left alone, and a failed delete is made good by the name check in
  // CreateReportData.
  if (wfs::Exists(cab) && !wfs::IsDirectory(cab)) wfs::DeleteFile(cab);
  if (!CreateReportData()) {
    CLogFile::Print(u"Error!! : Create Report Data NG \n");
    return false;
  }
  PrintReportInfo();
  // Gathering and the event log export can take long, so a stop is looked for once more before the
  // upload starts.
  if (Stopping()) return false;
  return SendReport();
}

// Returns nothing on purpose: with no path, no known requester or an unreadable file, the report
// goes on without the attachment. The source is read under the requester's ids, and the copy is
// made through the held folder.
void CReportUpdate::CopyAttachment(const wfs::PinnedPath& held, const CString& folder) {
  const CString& path = m_params.data.strFilePath;
  if (path.empty() || wfs::Normalize(path).empty()) return;
  const CString name = FileNameOf(wfs::Normalize(path));
  if (name.empty() || !m_requester.valid) return;
  // Opened as the requester: what that account may not read stays out.
  wfs::File in;
  if (!in.OpenReadAs(path, m_requester.uid, m_requester.gid)) {
    CLogFile::Print(u"Error!! : Report file not readable by the requester (%s) \n", path);
    return;
  }
  // Measured on the opened file, so a huge (or sparse) file is never copied; one that
  // grows meanwhile is cut one byte past the bound and dropped below with the rest.
  const CString target = folder + name;
  const int64_t size = in.Size();
  // A file of exactly 4194304 bytes still passes; 4194305 is refused here.
  if (size > kMaxReportFileBytes) {
    CLogFile::Print(u"report filesize over path=%s (%d)", target, size);
    return;
  }
  wfs::CopyOpenInto(in.Fd(), held, wfs::ToHostName(name), kMaxReportFileBytes + 1, m_pStop);
}

bool CReportUpdate::CreateReportData() {
  m_cab.clear();
  const CString folder = SysUtil::GetUserFileDir(true);
  // Users may write in the report folder: every step below goes through its
  // descriptor, never its path, and never through a link found there.
  wfs::PinnedPath held;
  if (!held.OpenFolder(ListRoot(folder), false)) return false;
  // Must come before CopyAttachment, which takes strFilePath from the record loaded here. Without
  // a valid record there is no report at all.
  if (!m_params.data.Load(held, m_requester)) return false;

  CopyAttachment(held, folder);

  m_params.strOsName = CSystemInfo().GetInfo().osName;
  m_params.strUserKey = CRegSettings::GetUserKey();
  m_params.strAccountId = CRegSettings::GetAccountId();
  m_params.strProductType = TovUtil::GetReportProductType();

  std::vector<CString> logs;
  // At least one file in the log folder is required: a failed listing and an empty one both end
  // the report. In contrast, failing to open either log folder below merely leaves its files out.
  if (!SysUtil::ListFiles(ListRoot(SysUtil::GetLogDir()), logs, false) || logs.empty()) return false;
  wfs::PinnedPath logDir, apLogDir;
  if (logDir.OpenFolder(ListRoot(SysUtil::GetLogDir()), false)) wfs::CopyFilesInto(logDir, held, false);
  if (apLogDir.OpenFolder(SysUtil::GetApLogDir(false), false)) wfs::CopyFilesInto(apLogDir, held, true);
  // Has to run before the folder is read below, since the exported event logs are packed like any
  // other file found there.
  OutputSystemInfo();

  // Every file below the report folder, read through the folder's own descriptors
  // and each bounded: a file over the bound is left out (and at the top level deleted).
  std::vector<wfs::HeldFileData> files, tooLarge;
  uint64_t leftOut = 0;
  if (!wfs::ReadFilesBelow(held, kMaxReportFileBytes, kMaxReportSourceBytes, files, &tooLarge, kMaxReportEntries,
                           &leftOut)) {
    CLogFile::Print(u"Error!! : Report files NG (err=%d) \n", win::GetLastError());
    return false;
  }
  if (leftOut > 0)
    CLogFile::Print(u"report file count over path=%s (%d left out, at most %d)", ListRoot(folder),
                    static_cast<int64_t>(leftOut), static_cast<int64_t>(kMaxReportEntries));
  // Relative names use '/', so they are turned to backslashes for the log only. Removal needs the
  // untouched name, and its test for '/' picks out top-level files: "a.log" is removed, while
  // "sub/a.log" stays on disk but is still left out of the cabinet.
  for (const wfs::HeldFileData& f : tooLarge) {
    CString shown = text::FromUtf8(f.relative);
    std::replace(shown.begin(), shown.end(), u'/', u'\\');
    CLogFile::Print(u"report filesize over path=%s (%d)", folder + shown, static_cast<int64_t>(f.size));
    if (f.relative.find('/') == std::string::npos) wfs::RemoveFrom(held, f.relative);
  }
  std::vector<cab::MemberData> members;
  for (const wfs::HeldFileData& f : files) {
    // Compared by relative path rather than by bare name, so a file called UserFile.cab in a
    // sub-folder is still packed.
    if (f.relative == text::ToUtf8(kReportCabName)) continue;  // a cabinet left by a failed delete
    cab::MemberData m;
    m.name = f.name;
    // Points into files instead of copying up to 128 MB, so files must stay alive and unchanged
    // until CompressInMemory has returned.
    m.bytes = &f.bytes;
    m.lastWrite = f.lastWrite;
    m.attributes = win::FILE_ATTRIBUTE_ARCHIVE | (f.readOnly ? win::FILE_ATTRIBUTE_READONLY : 0);
    members.push_back(m);
  }
  if (members.empty()) return false;
  std::vector<uint8_t> packed;
  wfs::PinnedPath cabAt;
  if (!CCab::CompressInMemory(members, packed)) {
    CLogFile::Print(u"Error!! : cCab.Compress() \n");
    return false;
  }
  // Checked on the packed size, as the source bounds above say little about it: 20459520 bytes
  // still pass, one more ends the report before anything is written.
  if (static_cast<int64_t>(packed.size()) > kMaxReportCabBytes) {
    CLogFile::Print(u"Error!! : UserFile.cab size is over. size = %d \n", static_cast<int64_t>(packed.size()));
    return false;
  }
  if (!cabAt.OpenParent(folder + kReportCabName, false) ||
      !wfs::WriteNewInto(cabAt, packed.data(), packed.size(), 0644)) {
    CLogFile::Print(u"Error!! : cCab.Compress() \n");
    return false;
  }
  // Sent from here: the folder is open to users, so its name may stand for another file by then.
  m_cab = std::move(packed);
  // m_cab was cleared at the start and is set only here, so after any failed step it is empty and
  // MakeFilePart refuses to build a part.
  return true;
}

void CReportUpdate::OutputSystemInfo() {
  const CString folder = SysUtil::GetUserFileDir(true);
  const int osCode = CSystemInfo().GetInfo().osCode;
  // These strings go through Format: "%%" becomes a single '%', which leaves %systemroot% for the
  // command interpreter, and "%s" takes the folder. The file name follows "%s" directly, so the
  // folder must keep its trailing backslash.
  static const char16_t* const kOld[] = {
      u"cscript //nologo %%systemroot%%\\system32\\eventquery.vbs /L APPLICATION /V /FO CSV > \"%sevent_log_app.csv\"",
      u"cscript //nologo %%systemroot%%\\system32\\eventquery.vbs /L SYSTEM /V /FO CSV > \"%sevent_log_system.csv\"",
      u"cscript //nologo %%systemroot%%\\system32\\eventquery.vbs /L SECURITY /V /FO CSV > "
      u"\"%sevent_log_security.csv\""};
  static const char16_t* const kNew[] = {u"wevtutil qe Application /f:text /rd:true > \"%sevent_log_app.log\"",
                                         u"wevtutil qe System /f:text /rd:true > \"%sevent_log_system.log\"",
                                         u"wevtutil qe Security /f:text /rd:true > \"%sevent_log_security.log\""};
  const char16_t* const* commands = kNew;
  // Codes below 11 use the eventquery.vbs script, the rest use wevtutil. Where the script is
  // absent the export is skipped without an error, and the report goes out without event logs.
  if (osCode < 11) {
    if (!SysUtil::FileExists(CString(sysfacts::SystemDirectory()) + u"\\eventquery.vbs")) return;
    commands = kOld;
  }
  CLogFile::Print(u"system info output start");
  // Runs the three exports one after another and waits for each, so the files are there when the
  // caller goes on to read the folder. Their results are not looked at. The bound 3 must match the
  // length of both tables.
  for (int i = 0; i < 3; ++i) SysUtil::RunCommandHiddenWait(Format(commands[i], folder));
  CLogFile::Print(u"system info output end");
}

void CReportUpdate::CleanUserFile() {
  // Through the folder's descriptor: a sub-folder swapped for a link meanwhile is
  // removed as the link it is, and nothing it points to is touched.
  wfs::PinnedPath folder;
  if (!folder.OpenFolder(ListRoot(SysUtil::GetUserFileDir(false)), false)) return;
  wfs::RemoveBelow(folder, text::ToUtf8(kReportCabName));
}

void CReportUpdate::PrintReportInfo() {
  CLogFile::Print(u"  ------------------------------------ \n");
  CLogFile::Print(u"  UserKey = %s \n", m_params.strUserKey);
  CLogFile::Print(u"  Product = %s \n", m_params.strProductType);
  CLogFile::Print(u"  OsName  = %s \n", m_params.strOsName);
  CLogFile::Print(u"  TITLE   = %s \n", m_params.data.strTitle);
  CLogFile::Print(u"  MAIL    = %s \n", m_params.data.strMail);
  CLogFile::Print(u"  MSG     = %s \n", m_params.data.strMessage);
  CLogFile::Print(u"  FILE    = %s \n", m_params.data.strFilePath);
}

// Field numbers start at 1 and both tables are indexed by field - 1, so they must keep the same
// order: field 1 pairs "userKey" with strUserKey, field 6 pairs "reportContents" with strMessage.
// A new field needs an entry in each and a higher kReportFieldCount.
std::string CReportUpdate::MakeFormField(int field) const {
  static const char* const kNames[kReportFieldCount] = {"userKey",     "accountid",      "userOS",  "productType",
                                                         "reportTitle", "reportContents", "userMail"};
  if (field < 1 || field > kReportFieldCount) return {};
  const CString* const values[kReportFieldCount] = {&m_params.strUserKey,    &m_params.strAccountId,
                                                    &m_params.strOsName,     &m_params.strProductType,
                                                    &m_params.data.strTitle, &m_params.data.strMessage,
                                                    &m_params.data.strMail};
  // The empty line ends the part's header. The final line break belongs to the delimiter that
  // follows, so the next part can start straight with "--".
  return "--" + m_strBoundary + "\r\nContent-Disposition: form-data; name=\"" + kNames[field - 1] + "\"\r\n\r\n" +
         text::ToUtf8(*values[field - 1]) + "\r\n";
}

// Ends right after the cabinet's bytes with no line break; SendReport adds the one that the
// closing delimiter needs.
bool CReportUpdate::MakeFilePart(std::vector<uint8_t>& out) const {
  out.clear();
  if (m_cab.empty()) return false;
  Append(out, "--" + m_strBoundary +
                  "\r\nContent-Disposition: form-data; name=\"uploadFile\"; filename=\"UserFile.cab\"\r\n"
                  "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n");
  out.insert(out.end(), m_cab.begin(), m_cab.end());
  return true;
}

bool CReportUpdate::SendReport() {
  // Set before any part is made, because MakeFormField and MakeFilePart read it, and the exchange
  // is given the same value.
  m_strBoundary = kReportBoundary;
  std::vector<uint8_t> body;
  for (int field = 1; field <= kReportFieldCount; ++field) Append(body, MakeFormField(field));
  std::vector<uint8_t> file;
  if (!MakeFilePart(file)) {
    m_nError = kExchangeFailure;
    return false;
  }
  body.insert(body.end(), file.begin(), file.end());
  // The leading line break closes the binary part, and the "--" after the boundary marks the end
  // of the whole form. Without it a receiver would wait for another part.
  Append(body, "\r\n--" + m_strBoundary + "--\r\n");

  ExchangeTarget target = MakeTarget(m_settings);
  target.pAbort = m_pStop;
  CHttpExchange exchange(kReportProfile);
  const bool sent = exchange.Run(target, body, m_strBoundary);
  // Done whether or not the exchange succeeded, as is keeping its error code.
  KeepAuthScheme(m_settings, target);
  m_nError = exchange.Error();
  return sent;
}
