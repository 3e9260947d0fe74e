/*
 * Helpers for folders, copying, running commands, user names and recognising virtual machines,
 * along with a random number. The folder functions differ in strictness: MakeRealFolder replaces a
 * link or file standing in the way, while EnsureDirectory makes the missing levels and judges by
 * the final state. CopyDirectoryTree checks its paths once, and CopyTree then recurses without
 * repeating those checks.
 */
#include "host/SysUtilUpdate.h"

#include <mutex>
#include <random>

#include "common/SysUtil.h"
#include "common/SysUtilFile.h"
#include "platform/clock/Clock.h"
#include "platform/fs/FileSystem.h"
#include "platform/process/Process.h"
#include "platform/process/Session.h"
#include "platform/system/Hardware.h"
#include "platform/text/Format.h"

namespace SysUtil {

namespace {

CString WithBackslash(CString s, bool backslash) {
  if (backslash) s.push_back(u'\\');
  return s;
}

bool Contains(const std::string& hay, const char* needle) { return hay.find(needle) != std::string::npos; }

// Both paths must end in a backslash: names are appended directly, and the last character is cut
// off to make the target folder.
bool CopyTree(const CString& source, const CString& target) {
  if (!MakeRealFolder(target.substr(0, target.size() - 1))) return false;
  std::vector<wfs::FindData> entries = wfs::List(source + u"*");
  // An empty list is a failure when the source is no folder; an empty folder copies fine.
  if (entries.empty() && !wfs::IsDirectory(source)) return false;
  bool ok = true;
  for (const wfs::FindData& e : entries) {
    if (e.name.empty() || IsWriteBesideLeftover(e.name)) continue;
    if (e.attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) continue;  // never follow a link
    const CString from = source + e.name, to = target + e.name;
    if (e.attributes & win::FILE_ATTRIBUTE_DIRECTORY) {
      // The copy stands before "&& ok" so that one failure does not stop the remaining entries.
      ok = CopyTree(from + u"\\", to + u"\\") && ok;
    } else {
      ok = CopyFileAsNew(from, to) && ok;
    }
  }
  return ok;
}

}  // namespace

// True for names beginning with ".~"; CopyTree leaves out files and folders so named.
bool IsWriteBesideLeftover(const CString& name) { return name.rfind(u".~", 0) == 0; }

bool MakeRealFolder(const CString& path) {
  wfs::FindData d;
  if (wfs::Stat(path, d)) {
    if (!(d.attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) && (d.attributes & win::FILE_ATTRIBUTE_DIRECTORY))
      return true;
    // A real folder has already returned above, so a directory here is a link, and removing it
    // leaves its target alone. Anything else is deleted as a file.
    if (d.attributes & win::FILE_ATTRIBUTE_DIRECTORY ? !wfs::RemoveDirectory(path) : !ForceDeleteFile(path))
      return false;
  }
  // Creating also fails when the folder has appeared in the meantime, which counts as success.
  return wfs::CreateDirectory(path) || wfs::IsDirectory(path);
}

CString GetPluginsDir(bool backslash) { return WithBackslash(GetActiveSigDir(true) + u"Plugins", backslash); }
CString GetSkinDir() { return GetModuleDir(true) + u"Skin"; }
CString GetUserFileDir(bool backslash) { return WithBackslash(GetLogDir() + u"UserFile", backslash); }

bool CreateDirectoryPath(const CString& path) {
  std::vector<CString> pieces;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = path.find(u'\\', start);
    const CString piece = path.substr(start, end == CString::npos ? CString::npos : end - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (end == CString::npos) break;
    start = end + 1;
  }
  // A drive alone has nothing to create and gives false. For C:\a\b the pieces are C:, a and b,
  // and the loop makes C:\a, then C:\a\b.
  if (pieces.size() < 2) return false;
  CString current = pieces[0] + u"\\";
  for (size_t i = 1; i < pieces.size(); ++i) {
    current += pieces[i];
    if (!wfs::Exists(current) && !wfs::CreateDirectory(current)) return false;
    current += u"\\";
  }
  return true;
}

bool EnsureDirectory(const CString& pathIn, bool create) {
  if (pathIn.empty()) return false;
  CString path = pathIn;
  if (path.back() == u'\\') path.pop_back();
  if (wfs::IsDirectory(path)) return true;
  if (!create) return false;
  // Every missing folder after the drive's ":\".
  const size_t root = path.find(u":\\");
  // For C:\a\b the search starts at 3, behind the drive's backslash, and the first part is C:\a.
  // The full path is not among the parts and is made after the loop. Failures here are passed
  // over, as the last check decides.
  for (size_t at = path.find(u'\\', root == CString::npos ? 0 : root + 2); at != CString::npos;
       at = path.find(u'\\', at + 1)) {
    const CString part = path.substr(0, at);
    if (!wfs::IsDirectory(part)) wfs::CreateDirectory(part);
  }
  wfs::CreateDirectory(path);
  // Callers go on to write into the folder: it must really be there.
  return wfs::IsDirectory(path);
}

bool CopyDirectoryTree(const CString& sourceIn, const CString& targetIn) {
  CString source = sourceIn, target = targetIn;
  if (source.empty() || target.empty()) return false;
  if (source.back() != u'\\') source.push_back(u'\\');
  if (target.back() != u'\\') target.push_back(u'\\');
  // The lengths include the backslash just added.
  if (source.size() > 260 || target.size() > 260) return false;
  if (!wfs::IsDirectory(source) || text::EqualsNoCase(source, target)) return false;
  // A target inside the source would be copied into itself without end.
  if (text::StartsWithNoCase(target, source)) return false;
  if (!wfs::IsDirectory(target) && !wfs::CreateDirectoryTree(target.substr(0, target.size() - 1))) return false;
  return CopyTree(source, target);
}

// The command reaches cmd.exe as it stands, so the caller must quote paths with spaces. The wait
// is limited, and neither a failed start nor the exit code is reported.
void RunCommandHiddenWait(const CString& command) {
  proc::StartOptions o;
  o.hidden = true;
  proc::Process p;
  if (!proc::Create(u"", Format(u"cmd.exe /C %s", command), o, &p)) return;
  p.Wait(kRunCommandWaitMs);
}

CString GetConsoleUserName() { return sess::SessionUserName(sess::ActiveConsoleSessionId()); }

CString GetUserFullName(const CString& userName) {
  std::u16string full;
  if (userName.empty() || !sess::AccountFullName(userName, full)) return CString();
  return full;
}

bool IsVirtualPC() {
  const std::string vendor = sysfacts::DmiField("sys_vendor");
  const std::string product = sysfacts::DmiField("product_name");
  // The vendor alone would not do, as Microsoft also makes physical PCs; the product name must
  // match exactly. The hypervisor's name is enough by itself.
  return (Contains(vendor, "Microsoft") && product == "Virtual Machine") ||
         sysfacts::HypervisorVendor() == "Microsoft Hv";
}

bool IsVMware() {
  return Contains(sysfacts::DmiField("sys_vendor"), "VMware") ||
         sysfacts::DmiField("product_name").rfind("VMware", 0) == 0 || sysfacts::HypervisorVendor() == "VMwareVMware";
}

bool IsVirtualBox() {
  // Judged by the disk models alone; one matching disk is enough.
  for (const std::string& model : sysfacts::DiskModels())
    if (Contains(model, "VBOX")) return true;
  return false;
}

}  // namespace SysUtil

// The upper bound is included: Random(3) gives 0, 1, 2 or 3. Zero and negative n give 0, because
// the distribution needs a range that is not reversed. The engine is seeded once and shared by all
// callers, so it is used under the lock.
int Random(int n) {
  static std::mutex lock;
  static std::mt19937 engine(static_cast<std::mt19937::result_type>(clk::Now() ^ clk::TickMs()));
  if (n <= 0) return 0;
  std::lock_guard<std::mutex> hold(lock);
  return std::uniform_int_distribution<int>(0, n)(engine);
}
