/*
 * Answers whether a scanned file, a folder's content or a malware name is excluded. ReadFile sorts
 * the entries of an exclusion list into one list per kind, and the lookups compare against these
 * without regard to case. Signatures take another path: a cheap header test first, then the full
 * check on a worker thread with a bounded wait, against a signer set loaded once at construction.
 * The lists carry no lock, so they must be filled before several threads consult them.
 */
#include "protection/ScanExclude.h"

#include <algorithm>

#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "common/SysUtil.h"
#include "platform/fs/FileSystem.h"
#include "platform/pe/Authenticode.h"
#include "platform/system/SystemFacts.h"
#include "platform/thread/Thread.h"
#include "protection/DigitalSignatureSimple.h"
#include "protection/ExclusionListFile.h"
#include "protection/IODigitalSignatureExclude.h"

namespace {

const char16_t* const kOwnPrograms[] = {u"Vantrel.exe", u"TovService.exe", u"TovUpdateService.exe", u"TovAgent.exe",
                                        u"TovRScan.exe"};

// The names in the file only add to the built-in ones; a file that is absent or cannot be read
// leaves those three. Matching is exact, so case counts here, unlike in the other lists.
std::shared_ptr<const CScanExclude::SignerSet> LoadTrustedSigners() {
  auto signers = std::make_shared<CScanExclude::SignerSet>();
  signers->insert(u"Microsoft Windows");
  signers->insert(u"Microsoft Corporation");
  signers->insert(u"Tovin CO., LTD.");
  const CString path = SysUtil::GetTovDigiSignExcludePath();
  if (wfs::Exists(path) && !wfs::IsDirectory(path)) {
    CIODigitalSignatureExclude list;
    if (!list.Read(path)) {
      CLogFile::Print(u"CScanExclude::CScanExclude() - TovDigiSignExclude.dat \n");
    } else {
      const CString& text = list.GetText();
      // A list without any line break holds no signer.
      if (text.find(u'\n') != CString::npos) {
        size_t start = 0;
        // The bound includes text.size() so that a last line without a break is taken too. After a
        // final break the piece is empty and is skipped.
        while (start <= text.size()) {
          size_t end = text.find(u'\n', start);
          if (end == CString::npos) end = text.size();
          const CString piece = text::Trim(WStr(text).substr(start, end - start));
          if (!piece.empty()) signers->insert(piece);
          start = end + 1;
        }
      }
    }
  }
  return signers;
}

// A folder listed with trailing backslashes names the same folder. A drive root
// ("C:\\", "<os_drive>" and "<os_drive>\\" once expanded) excludes nothing: the
// backslash that makes it a root is not dropped to widen it to the whole drive,
// and an empty text never matches.
CString FolderForMatching(const CString& folder) {
  // "C:\Temp\" becomes "c:\temp", while "C:\" shrinks to "c:" and is turned into an empty text.
  // The trailing flag is taken before the loop because the backslash is gone afterwards.
  CString lower = text::Lower(folder);
  const bool trailing = !lower.empty() && lower.back() == u'\\';
  while (lower.size() > 1 && lower.back() == u'\\') lower.pop_back();
  if (trailing && lower.size() == 2 && lower[1] == u':') return CString();
  return lower;
}

// What one signature check and the call that waits for it share.
struct SignatureSlot {
  // 1 means a trusted signature; 0 stands both for a refusal and for no answer yet. The worker
  // writes it and the waiting call reads it.
  std::atomic<uint8_t> answer{0};
};

}  // namespace

// The signer file is read here alone: ReadFile and Clear leave the signer set as it is.
CScanExclude::CScanExclude()
    : m_moduleDir(SysUtil::GetModuleDir(true)),
      m_trustedSigners(LoadTrustedSigners()),
      m_signatureCheck(&CheckTrustedSignature) {}

CScanExclude::~CScanExclude() = default;

bool CScanExclude::ReadFile(WStr path, bool clear) {
  // Clearing comes before the read, so a failed read leaves the lists empty. Without clear, the
  // entries are added to those already held.
  if (clear) Clear();
  ExclusionListFile list;
  if (!list.Read(path)) return false;
  for (const ExclusionEntry& e : list.Entries()) {
    switch (e.type) {
      case EXCLUDE_FILE:
        m_files.push_back(e.value);
        break;
      case EXCLUDE_FOLDER:
        m_folders.push_back(e.value);
        // A drive root arrives here as an empty text, which IsUnderDirectory passes over;
        // m_folders still keeps it as read, for PrintList.
        m_lowerFolders.push_back(FolderForMatching(e.value));
        break;
      case EXCLUDE_EXTENSION:
        // An entry "txt" is kept as ".txt", because IsExcludedFile cuts the extension out of a
        // path with its dot.
        m_extensions.push_back(u"." + e.value);
        break;
      case EXCLUDE_MALWARE:
        // Entries written with "E.P2P." are stored under "P.P2P.", so IsInList finds them only by
        // the second form.
        m_malwareNames.push_back(text::ReplaceAll(e.value, u"E.P2P.", u"P.P2P."));
        break;
      case EXCLUDE_RESERVED4:
        m_type4.push_back(e.value);
        break;
      case EXCLUDE_RESERVED5:
        m_type5.push_back(e.value);
        break;
      // An entry of an unknown type is passed over and does not make the read fail.
      default:
        break;
    }
  }
  return true;
}

bool CScanExclude::SameLists(const CScanExclude& other) const {
  // Order does not matter. With equal sizes one direction is searched, so lists that differ only
  // in which entry is repeated, such as {a, a, b} and {a, b, b}, count as the same.
  auto same = [](const std::vector<CString>& a, const std::vector<CString>& b) {
    if (a.size() != b.size()) return false;
    for (const CString& s : a)
      if (std::find(b.begin(), b.end(), s) == b.end()) return false;
    return true;
  };
  return same(m_lowerFolders, other.m_lowerFolders) && same(m_extensions, other.m_extensions) &&
         same(m_files, other.m_files) && same(m_malwareNames, other.m_malwareNames);
}

void CScanExclude::Clear() {
  m_moduleDir = SysUtil::GetModuleDir(true);
  m_files.clear();
  m_folders.clear();
  m_lowerFolders.clear();
  m_extensions.clear();
  m_malwareNames.clear();
}

bool CScanExclude::IsExcludedFile(WStr pathIn) const {
  const CString path = text::Trim(pathIn);
  if (path.size() > m_moduleDir.size() && text::StartsWithNoCase(path, m_moduleDir)) {
    // The whole rest of the path is compared, so a program of the same name in a subfolder of the
    // module folder does not match.
    const WStr name = WStr(path).substr(m_moduleDir.size());
    for (const char16_t* own : kOwnPrograms)
      if (text::EqualsNoCase(name, own)) return true;
  }

  const size_t slash = path.find_last_of(u'\\');
  const CString last = slash == CString::npos ? path : path.substr(slash + 1);
  // A path of MAX_PATH or more has no parent folder that can be taken.
  if (path.size() < static_cast<size_t>(win::MAX_PATH)) {
    for (const CString& f : m_files)
      if (text::EqualsNoCase(last, f)) return true;
  }
  // Searching the last component alone keeps a dot in a folder name from being taken for an
  // extension. "a.tar.gz" yields ".gz", so a listed ".tar.gz" matches nothing. This test applies
  // to long paths as well.
  const size_t dot = last.find_last_of(u'.');
  if (dot == CString::npos) return false;
  const CString ext = last.substr(dot);
  for (const CString& e : m_extensions)
    if (text::EqualsNoCase(ext, e)) return true;
  return false;
}

bool CScanExclude::IsUnderDirectory(WStr pathIn) const {
  const CString path = text::Lower(pathIn);
  for (const CString& folder : m_lowerFolders) {
    // With "c:\temp" listed, "C:\Temp\a.exe" matches, but "c:\temporary\a.exe" does not: it shares
    // the prefix, yet the next character is no backslash. The empty text must be skipped, since it
    // is a prefix of every path.
    if (folder.empty() || path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) continue;
    // The folder itself, or something below it.
    if (path.size() == folder.size() || path[folder.size()] == u'\\') return true;
  }
  return false;
}

bool CScanExclude::IsInList(WStr name) const {
  for (const CString& m : m_malwareNames)
    if (text::EqualsNoCase(m, name)) return true;
  return false;
}

bool CScanExclude::CheckTrustedSignature(const CString& path, const SignerSet& trusted) {
  CDigitalSignatureSimple sig(path);
  // The name lookup comes first, so the file's digest is computed only for a signer already on the
  // list.
  if (!sig.HasCertificate() || trusted.count(sig.GetCertificateInfo().subjectName) == 0) return false;
  // A copied signature block names a trusted signer too: the signature must cover the file.
  if (!CDigitalSignature::VerifyFileDigest(sig)) return false;
  const ChainVerifySettings settings{7, 200, 1, 0};
  return CDigitalSignature::VerifyCertificateChain(settings, sig);
}

bool CScanExclude::IsExcludeDigitalSignature(WStr pathIn) {
  // A check that timed out may still occupy its thread, so once 99 have done so this object starts
  // no more and answers false, meaning not excluded. Clear does not reset the count.
  if (m_timeoutCount.load() >= kMaxSignatureTimeouts) return false;
  // Only a program with a certificate table can be signed: every other file is
  // answered here, from its headers, without a worker, a wait or a registry read.
  if (!pe::MayCarrySignature(pathIn)) return false;
  return CheckSignatureOf(pathIn);
}

// The open file serves the header test only; the check itself works from the path, so both must
// name the same file.
bool CScanExclude::IsExcludeDigitalSignature(WStr pathIn, const wfs::File& file) {
  if (m_timeoutCount.load() >= kMaxSignatureTimeouts) return false;
  if (!pe::MayCarrySignature(file)) return false;
  return CheckSignatureOf(pathIn);
}

bool CScanExclude::CheckSignatureOf(WStr pathIn) {
  if (CRegSettings::GetMyDebugConfig().stopdigisignexclude) return false;

  // The worker owns what it uses jointly with this call: after a time-out it may
  // still run when this object is gone, and it touches nothing of it.
  auto slot = std::make_shared<SignatureSlot>();
  // The set, the check and the path are held by the worker in copies of its own, so a later
  // SetSignatureCheck or the end of this object does not reach a running check.
  auto signers = m_trustedSigners;
  SignatureCheck check = m_signatureCheck;
  const CString path(pathIn);
  thr::WorkerThread worker;
  // A worker that cannot be created gives false but is not counted as a time-out.
  if (!worker.Create([slot, signers, check, path] { slot->answer.store(check(path, *signers) ? 1 : 0); }, true))
    return false;
  worker.Resume();
  // Only an answer within the wait counts. A late one is still stored in the slot, which lives
  // until its last holder lets go, but nobody reads it.
  if (worker.Join(m_signatureWaitMs)) return slot->answer.load() == 1;

  worker.Detach();
  const int count = ++m_timeoutCount;
  // True from the 99th time-out on, the same count at which IsExcludeDigitalSignature stops
  // checking. Calls already waiting by then can push the count higher.
  if (count > kMaxSignatureTimeouts - 1)
    CLogFile::Print(u"!!!! CScanExclude::IsExcludeDigitalSignature - 100 count over forcibly stop");
  CLogFile::Print(u"!!!! CScanExclude::IsExcludeDigitalSignature - Timeout Error (%s)", path);
  return false;
}

// Appends to out without clearing it. The program names are written in lower case and the folders
// are lowered, so each path comes out in lower case.
void CScanExclude::BuildTrustedAppPaths(std::vector<CString>& out) {
  const WORD arch = sysfacts::NativeArchitecture();
  const bool is64 = arch == sysfacts::PROCESSOR_ARCHITECTURE_AMD64 || arch == sysfacts::PROCESSOR_ARCHITECTURE_IA64;
  // The program name is joined on directly, so each folder must bring its trailing backslash. A
  // folder that could not be found is empty and adds nothing, rather than a bare file name.
  auto add = [&out](const CString& base, const char16_t* program) {
    if (!base.empty()) out.push_back(text::Lower(base) + program);
  };
  const CString pf32 = SysUtil::GetProgramFilesDir(true, false);
  const CString pfNative = SysUtil::GetProgramFilesDir(true, true);
  const CString windows = SysUtil::GetWindowsDir(true);
  const CString system = SysUtil::GetSystemFolderPath(true);

  add(pf32, u"internet explorer\\iexplore.exe");
  if (is64) add(pfNative, u"internet explorer\\iexplore.exe");
  add(windows, u"explorer.exe");
  add(system, u"dashost.exe");
  std::vector<CString> edges;
  SysUtil::GetEdgeDirs(edges);
  for (const CString& e : edges) {
    add(e, u"microsoftedge.exe");
    add(e, u"microsoftedgecp.exe");
  }
  const CString office = SysUtil::GetMicrosoftOfficeDir();
  if (!office.empty()) {
    for (const char16_t* p : {u"excel.exe", u"winword.exe", u"outlook.exe", u"groove.exe", u"msaccess.exe",
                              u"powerpnt.exe"})
      add(office, p);
  }
  add(system, u"taskhostw.exe");
  add(system, u"taskhost.exe");
  add(pf32, u"windows live\\mail\\wlmail.exe");
  if (is64) add(pfNative, u"windows live\\mail\\wlmail.exe");
  add(windows, u"filemanager\\photosapp.exe");
  // The folder name includes the package's version, so this entry fits that one package folder and
  // no other release.
  add(pfNative, u"windowsapps\\microsoft.bingmaps_2.1.3230.2048_x64__8wekyb3d8bbwe\\map.exe");
  add(SysUtil::GetConsoleUserFolderPath(SysUtil::CSIDL_LOCAL_APPDATA, true), u"microsoft\\onedrive\\onedrive.exe");
  add(pf32, u"skype\\skype.exe");
  add(windows, u"notepad.exe");
}

// Folders are shown as read, not as matched: one added through AddLowerFolder does not appear,
// while a drive root is listed although it excludes nothing.
void CScanExclude::PrintList() const {
  CLogFile::Print(u"  *********************************************************** \n");
  CLogFile::Print(u"  Exclude List \n");
  for (const CString& f : m_files) CLogFile::Print(u"  Exc File : %s \n", f);
  for (const CString& d : m_folders) CLogFile::Print(u"  Exc Dir  : %s \n", d);
  for (const CString& e : m_extensions) CLogFile::Print(u"  Exc EXe  : %s \n", e);
  for (const CString& m : m_malwareNames) CLogFile::Print(u"  Exc Mal  : %s \n", m);
  CLogFile::Print(u"  *********************************************************** \n");
}
