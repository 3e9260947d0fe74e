#include "platform/fs/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/machine/Machine.h"

namespace wfs {
namespace {

using win::SetLastError;

bool Fail(DWORD e) {
  SetLastError(e);
  return false;
}

bool FailErrno() { return Fail(win::FromErrno(errno)); }

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsDriveAbs(WStr p) {
  return p.size() >= 2 && p[1] == u':' &&
         ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z'));
}

std::u16string EnsureTrailingSep(std::u16string s) {
  if (s.empty() || s.back() != u'\\') s.push_back(u'\\');
  return s;
}

std::string HostNormalize(const std::string& p) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string c = p.substr(i, j - i);
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    i = j + 1;
  }
  std::string r;
  for (const auto& c : parts) r += "/" + c;
  return r.empty() ? "/" : r;
}

std::mutex g_inUseLock;
std::set<std::u16string>& InUse() {
  static auto* s = new std::set<std::u16string>;  // never destroyed: file calls may run during exit()
  return *s;
}


std::mutex g_cwdLock;
// Never destroyed: a detached thread may resolve a relative path during exit().
std::u16string& g_cwd = *new std::u16string(u"C:\\");

FileTime TimeOf(const struct timespec& ts) { return FileTimeFromUnix(ts.tv_sec, ts.tv_nsec); }

// The hidden attribute has no Linux counterpart (a leading dot is a naming habit, not
// an attribute): it is this extended attribute of the file or folder.
constexpr const char* kHiddenXattr = "user.tov.hidden";

bool IsHiddenHost(const std::string& host) {
  if (host.empty()) return false;  // not asked for
  char v = 0;
  return ::lgetxattr(host.c_str(), kHiddenXattr, &v, 1) == 1 && v == '1';
}

DWORD AttributesOf(const std::string& host, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return win::FILE_ATTRIBUTE_REPARSE_POINT;
  DWORD a = S_ISDIR(st.st_mode)   ? win::FILE_ATTRIBUTE_DIRECTORY
            : S_ISREG(st.st_mode) ? win::FILE_ATTRIBUTE_ARCHIVE
                                  : win::FILE_ATTRIBUTE_SYSTEM;
  if (!S_ISDIR(st.st_mode) && !(st.st_mode & S_IWUSR)) a |= win::FILE_ATTRIBUTE_READONLY;
  if (IsHiddenHost(host)) a |= win::FILE_ATTRIBUTE_HIDDEN;
  return a;
}

void Fill(FindData& d, const std::string& host, const struct stat& st) {
  d.attributes = AttributesOf(host, st);
  d.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  d.creationTime = TimeOf(st.st_ctim);
  d.lastAccessTime = TimeOf(st.st_atim);
  d.lastWriteTime = TimeOf(st.st_mtim);
}

FileId IdOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size)};
}

bool HasWildcard(WStr s) { return s.find_first_of(u"*?") != WStr::npos; }

}  // namespace

FileTime FileTimeFromUnix(int64_t seconds, int64_t ns) {
  return static_cast<FileTime>((seconds + 11644473600LL) * 10000000LL + ns / 100);
}

int64_t UnixFromFileTime(FileTime ft) { return static_cast<int64_t>(ft / 10000000ULL) - 11644473600LL; }

namespace {

std::vector<Mount> BuildMounts(const std::string& root) {
  std::vector<Mount> m;
  if (!root.empty()) m.push_back({u"C:\\", root + "/C"});
  for (const auto& [k, v] : machine::SettingsWithPrefix("mount.")) {
    std::u16string prefix = EnsureTrailingSep(Normalize(text::FromUtf8(k.substr(6))));
    if (prefix.size() <= 1 || v.empty()) continue;
    std::string host = HostNormalize(v);
    m.erase(std::remove_if(m.begin(), m.end(), [&](const Mount& x) { return text::EqualsNoCase(x.prefix, prefix); }),
            m.end());
    m.push_back({prefix, host == "/" ? "" : host});
  }
  bool haveZ = std::any_of(m.begin(), m.end(), [](const Mount& x) { return text::EqualsNoCase(x.prefix, u"Z:\\"); });
  if (!haveZ) m.push_back({u"Z:\\", ""});
  // Longest prefix first.
  std::stable_sort(m.begin(), m.end(), [](const Mount& a, const Mount& b) { return a.prefix.size() > b.prefix.size(); });
  return m;
}

}  // namespace

// Every path mapping reads the table: it is rebuilt only when the settings change (a
// switched machine root changes them too), and readers keep the table they took while
// it is replaced.
MountTable Mounts() {
  struct Current {
    std::mutex lock;
    MountTable table;
    uint64_t generation = 0;
  };
  static Current* current = new Current;  // never destroyed: a detached thread may map a path during exit()
  const uint64_t now = machine::SettingsGeneration();
  {
    std::lock_guard<std::mutex> g(current->lock);
    if (current->table && current->generation == now) return current->table;
  }
  auto built = std::make_shared<const std::vector<Mount>>(BuildMounts(machine::Root()));
  std::lock_guard<std::mutex> g(current->lock);
  // A table of newer settings built meanwhile by another thread stays.
  if (!current->table || now > current->generation) {
    current->table = built;
    current->generation = now;
  }
  return built;
}

std::u16string Normalize(WStr in) {
  std::u16string p(in);
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  if (p.rfind(u"\\\\?\\UNC\\", 0) == 0) p = u"\\\\" + p.substr(8);
  else if (p.rfind(u"\\\\?\\", 0) == 0) p = p.substr(4);
  std::u16string head;
  size_t pos;
  if (IsDriveAbs(p)) {
    head = p.substr(0, 2) + u"\\";
    pos = 2;
  } else if (p.rfind(u"\\\\", 0) == 0) {
    if (p.rfind(u"\\\\.\\", 0) == 0) return p;  // device namespace stays as it is
    // \\server\share is the root of a UNC path.
    size_t s = p.find(u'\\', 2);
    if (s == std::u16string::npos) return p;
    size_t e = p.find(u'\\', s + 1);
    if (e == std::u16string::npos) e = p.size();
    head = p.substr(0, e) + u"\\";
    pos = e;
  } else {
    return {};
  }
  std::vector<std::u16string> parts;
  while (pos < p.size()) {
    while (pos < p.size() && p[pos] == u'\\') ++pos;
    size_t e = p.find(u'\\', pos);
    if (e == std::u16string::npos) e = p.size();
    std::u16string c = p.substr(pos, e - pos);
    if (c == u"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!c.empty() && c != u".") {
      parts.push_back(std::move(c));
    }
    pos = e;
  }
  std::u16string r = head;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) r.push_back(u'\\');
    r += parts[i];
  }
  return r;
}

namespace {

// Case-insensitive matches found by listing a folder, so that the entries of one folder
// named in another case do not list it again each. A hit is only a hint: it is used
// after a look at the name it gives, so a folder renamed or removed since never maps
// to a host path that is no longer there, and exact names never come from here.
class CaseMatches {
 public:
  // The entry of hostFolder whose name equals comp without regard to case; false when
  // there is none.
  bool Find(const std::string& hostFolder, WStr comp, std::string& name) {
    const std::string key = hostFolder + '\0' + text::ToUtf8(text::Upper(comp));
    {
      std::lock_guard<std::mutex> g(lock_);
      const auto it = known_.find(key);
      if (it != known_.end()) name = it->second;
    }
    struct stat st {};
    if (!name.empty() && ::lstat((hostFolder + "/" + name).c_str(), &st) == 0) return true;
    name.clear();
    if (DIR* d = ::opendir(hostFolder.empty() ? "/" : hostFolder.c_str())) {
      while (struct dirent* de = ::readdir(d)) {
        if (text::EqualsNoCase(FromHostName(de->d_name), comp)) {
          name = de->d_name;
          break;
        }
      }
      ::closedir(d);
    }
    std::lock_guard<std::mutex> g(lock_);
    if (name.empty()) {
      known_.erase(key);
      return false;
    }
    if (known_.size() >= kMaxEntries) known_.clear();
    known_[key] = name;
    return true;
  }

 private:
  static constexpr size_t kMaxEntries = 4096;
  std::mutex lock_;
  std::unordered_map<std::string, std::string> known_;
};

CaseMatches& TheCaseMatches() {
  static CaseMatches* c = new CaseMatches;  // used by threads that may outlive static destruction
  return *c;
}

bool HostExists(const std::string& host, struct stat* seen = nullptr) {
  struct stat st {};
  return ::lstat(host.empty() ? "/" : host.c_str(), seen ? seen : &st) == 0;
}

// The mount's host folder with the components from pos on, as written.
std::string ExactHost(const Mount& m, const std::u16string& norm) {
  std::string host = m.host;
  if (m.prefix.size() < norm.size()) {
    host += "/" + ToHostName(WStr(norm).substr(m.prefix.size()));
  }
  return host;
}

// The mount covering norm, or null.
const Mount* MountOf(const std::vector<Mount>& table, const std::u16string& norm) {
  const std::u16string withSep = EnsureTrailingSep(norm);
  for (const Mount& m : table)
    if (text::StartsWithNoCase(withSep, m.prefix)) return &m;
  return nullptr;
}

// Each component under host from pos on: the exact name when it exists, else a
// case-insensitive match; after a component that matches nothing the rest is taken
// as written.
std::string ResolveFrom(std::string host, const std::u16string& norm, size_t pos) {
  bool resolving = true;
  while (pos < norm.size()) {
    size_t e = norm.find(u'\\', pos);
    if (e == std::u16string::npos) e = norm.size();
    const WStr comp = WStr(norm).substr(pos, e - pos);
    pos = e + 1;
    std::string next = host + "/" + ToHostName(comp);
    if (resolving && !HostExists(next)) {
      std::string name;
      if (TheCaseMatches().Find(host, comp, name)) next = host + "/" + name;
      else resolving = false;
    }
    host = std::move(next);
  }
  return host;
}

// With `seen`, the look that found the path as written is kept there (*found true).
std::string MapToHost(const Mount& m, const std::u16string& norm, struct stat* seen = nullptr, bool* found = nullptr) {
  // Most paths exist as written: one look at the whole path settles every component.
  const std::string exact = ExactHost(m, norm);
  if (m.prefix.size() >= norm.size()) return exact.empty() ? "/" : exact;
  if (HostExists(exact, seen)) {
    if (found) *found = true;
    return exact;
  }
  // A new name in an existing folder: only its last component needs a look.
  const size_t lastSep = norm.find_last_of(u'\\');
  if (lastSep + 1 > m.prefix.size()) {
    const std::string parent = ExactHost(m, norm.substr(0, lastSep));
    if (HostExists(parent)) return ResolveFrom(parent, norm, lastSep + 1);
  }
  const std::string host = ResolveFrom(m.host, norm, m.prefix.size());
  return host.empty() ? "/" : host;
}

}  // namespace

namespace {

// The host path and a look at the entry itself (never a link's target): a path that
// exists as written is looked at once, by its mapping. False with the last error set
// when the path maps nowhere or names nothing.
bool LookAtHost(WStr winPath, std::string& host, struct stat& st) {
  const std::u16string norm = Normalize(winPath);
  const MountTable table = Mounts();
  const Mount* m = norm.empty() ? nullptr : MountOf(*table, norm);
  bool found = false;
  host = m ? MapToHost(*m, norm, &st, &found) : std::string();
  if (host.empty()) return Fail(win::ERROR_PATH_NOT_FOUND);
  return found || ::lstat(host.c_str(), &st) == 0 || FailErrno();
}

}  // namespace

std::string ToHost(WStr winPath) {
  const std::u16string norm = Normalize(winPath);
  if (norm.empty()) return {};
  const MountTable table = Mounts();
  const Mount* m = MountOf(*table, norm);
  return m ? MapToHost(*m, norm) : std::string();
}

std::u16string FromHost(const std::string& hostPath) {
  if (hostPath.empty() || hostPath[0] != '/') return {};
  const std::string h = HostNormalize(hostPath);
  const MountTable table = Mounts();
  for (const Mount& m : *table) {
    const std::string& mh = m.host;  // "" is the host root
    if (!mh.empty() && !(h == mh || h.rfind(mh + "/", 0) == 0)) continue;
    std::string rest = h.substr(mh.size());
    std::u16string r = m.prefix;
    r += FromHostName(rest);
    return Normalize(r);
  }
  return {};
}

std::u16string CurrentDirectory() {
  std::lock_guard<std::mutex> g(g_cwdLock);
  return g_cwd;
}

bool SetCurrentDirectory(WStr path) {
  const std::u16string full = FullPath(path);
  if (!IsDirectory(full)) return Fail(win::ERROR_PATH_NOT_FOUND);
  std::lock_guard<std::mutex> g(g_cwdLock);
  g_cwd = full;
  return true;
}

std::u16string FullPath(WStr name) {
  if (name.empty()) return {};
  std::u16string n(name);
  if (IsDriveAbs(n) && (n.size() == 2 || IsSep(n[2]))) return Normalize(n);
  if (n.size() >= 2 && IsSep(n[0]) && IsSep(n[1])) return Normalize(n);
  const std::u16string cwd = CurrentDirectory();
  if (IsSep(n[0])) return Normalize(cwd.substr(0, 2) + n);
  if (IsDriveAbs(n)) {
    // Drive-relative "C:name": relative to the current folder when it is on that drive.
    if (text::ToUpper(n[0]) == text::ToUpper(cwd[0])) return Normalize(cwd + u"\\" + n.substr(2));
    return Normalize(n.substr(0, 2) + u"\\" + n.substr(2));
  }
  return Normalize(cwd + u"\\" + n);
}

namespace {

// The host path is left out of Fill when the hidden attribute is not asked for.
bool StatOf(WStr path, FindData& out, bool hiddenToo) {
  std::string host;
  struct stat st {};
  if (!LookAtHost(path, host, st)) return false;
  Fill(out, hiddenToo ? host : std::string(), st);
  const size_t slash = host.find_last_of('/');
  out.name = FromHostName(host.substr(slash + 1));
  return true;
}

}  // namespace

bool Stat(WStr path, FindData& out) { return StatOf(path, out, true); }

bool StatPlain(WStr path, FindData& out) { return StatOf(path, out, false); }

namespace {
constexpr const char* kEncryptedXattr = "user.tov.encrypted";

bool IsEncryptedHost(const std::string& host) {
  struct statx sx {};
  if (::statx(AT_FDCWD, host.c_str(), AT_SYMLINK_NOFOLLOW, 0, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_ENCRYPTED) && (sx.stx_attributes & STATX_ATTR_ENCRYPTED))
    return true;
  char v = 0;
  return ::lgetxattr(host.c_str(), kEncryptedXattr, &v, 1) == 1 && v == '1';
}
}  // namespace

DWORD GetAttributes(WStr path) {
  // One mapping for both looks: a walk asks this for every file.
  std::string host;
  struct stat st {};
  if (!LookAtHost(path, host, st)) return win::INVALID_FILE_ATTRIBUTES;
  DWORD attributes = AttributesOf(host, st);
  if (!(attributes & (win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT)) && IsEncryptedHost(host))
    attributes |= win::FILE_ATTRIBUTE_ENCRYPTED;
  return attributes;
}

bool SetEncryptedForTests(WStr path, bool encrypted) {
  const std::string host = ToHost(path);
  if (host.empty()) return Fail(win::ERROR_PATH_NOT_FOUND);
  if (encrypted) return ::lsetxattr(host.c_str(), kEncryptedXattr, "1", 1, 0) == 0 || FailErrno();
  return ::lremovexattr(host.c_str(), kEncryptedXattr) == 0 || errno == ENODATA || FailErrno();
}

bool SetAttributes(WStr path, DWORD attributes) {
  const std::string host = ToHost(path);
  // What was looked at is changed through its descriptor: a name swapped for a link
  // after the look never leads the change to the link's target.
  const int fd = host.empty() ? -1 : ::open(host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return Fail(win::ERROR_FILE_NOT_FOUND);
  }
  const std::string held = "/proc/self/fd/" + std::to_string(fd);
  bool ok = true;
  if (S_ISLNK(st.st_mode)) {
    // A link keeps its attributes.
  } else if (attributes & win::FILE_ATTRIBUTE_HIDDEN) {
    ok = ::setxattr(held.c_str(), kHiddenXattr, "1", 1, 0) == 0 || FailErrno();
  } else {
    ok = ::removexattr(held.c_str(), kHiddenXattr) == 0 || errno == ENODATA || FailErrno();
  }
  // A folder's read-only flag means nothing to Windows either.
  if (ok && S_ISREG(st.st_mode)) {
    mode_t mode = st.st_mode & 07777;
    if (attributes & win::FILE_ATTRIBUTE_READONLY) mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else mode |= S_IWUSR;
    ok = ::chmod(held.c_str(), mode) == 0 || FailErrno();
  }
  ::close(fd);
  return ok;
}

namespace {

// The entry itself (never a link's target), with the last error GetAttributes gives
// when it is missing; no look at the attributes only GetAttributes reports.
bool LookUp(WStr path, struct stat& st) {
  std::string host;
  return LookAtHost(path, host, st);
}

}  // namespace

bool Exists(WStr path) {
  struct stat st {};
  return LookUp(path, st);
}

bool IsDirectory(WStr path) {
  struct stat st {};
  return LookUp(path, st) && S_ISDIR(st.st_mode);
}

std::vector<FindData> List(WStr pattern) {
  std::vector<FindData> out;
  std::u16string dir, namePattern;
  const std::u16string norm = Normalize(pattern);
  if (norm.empty()) {
    SetLastError(win::ERROR_PATH_NOT_FOUND);
    return out;
  }
  if (!HasWildcard(norm) && IsDirectory(norm)) {
    dir = norm;
    namePattern = u"*";
  } else {
    const size_t s = norm.find_last_of(u'\\');
    dir = norm.substr(0, s + 1);
    namePattern = norm.substr(s + 1);
  }
  const std::string host = ToHost(dir);
  DIR* d = host.empty() ? nullptr : ::opendir(host.c_str());
  if (!d) {
    SetLastError(win::ERROR_PATH_NOT_FOUND);
    return out;
  }
  const int dfd = ::dirfd(d);
  while (struct dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    const std::u16string name = FromHostName(de->d_name);
    if (!text::WildcardMatch(namePattern, name)) continue;
    struct stat st {};
    if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    FindData f;
    Fill(f, host + "/" + de->d_name, st);
    f.name = name;
    out.push_back(std::move(f));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const FindData& a, const FindData& b) { return text::CompareNoCase(a.name, b.name) < 0; });
  SetLastError(out.empty() ? win::ERROR_FILE_NOT_FOUND : win::ERROR_SUCCESS);
  return out;
}

bool ListFolder(WStr folder, FolderListing& out) {
  out = FolderListing();
  const std::string host = ToHost(folder);
  if (host.empty()) return Fail(win::ERROR_PATH_NOT_FOUND);
  const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(errno == ENOENT ? win::ERROR_PATH_NOT_FOUND : win::ERROR_DIRECTORY);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return FailErrno();
  }
  while (struct dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN) {
      // Only file systems that keep no type in their folders need a look at each entry.
      struct stat st {};
      if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    FindData f;
    switch (type) {
      case DT_REG: f.attributes = win::FILE_ATTRIBUTE_ARCHIVE; break;
      case DT_DIR: f.attributes = win::FILE_ATTRIBUTE_DIRECTORY; break;
      case DT_LNK: f.attributes = win::FILE_ATTRIBUTE_REPARSE_POINT; break;
      default: continue;
    }
    f.name = FromHostName(de->d_name);
    out.entries.push_back(std::move(f));
  }
  ::closedir(d);
  std::sort(out.entries.begin(), out.entries.end(),
            [](const FindData& a, const FindData& b) { return text::CompareNoCase(a.name, b.name) < 0; });
  out.host = host;
  out.folder = Normalize(folder);
  if (!out.folder.empty() && out.folder.back() == u'\\') out.folder.pop_back();
  SetLastError(win::ERROR_SUCCESS);
  return true;
}

bool CreateDirectory(WStr path) {
  const std::string host = ToHost(path);
  if (host.empty()) return Fail(win::ERROR_PATH_NOT_FOUND);
  if (::mkdir(host.c_str(), 0755) != 0) {
    if (errno == ENOENT) return Fail(win::ERROR_PATH_NOT_FOUND);
    return FailErrno();
  }
  return true;
}

bool CreateDirectoryTree(WStr path) {
  const std::u16string norm = Normalize(path);
  if (norm.empty()) return Fail(win::ERROR_PATH_NOT_FOUND);
  if (IsDirectory(norm)) return true;
  const size_t s = norm.find_last_of(u'\\');
  if (s != std::u16string::npos && s + 1 < norm.size()) {
    const std::u16string parent = norm.substr(0, s == 2 ? 3 : s);
    if (parent != norm && !CreateDirectoryTree(parent)) return false;
  }
  if (CreateDirectory(norm)) return true;
  return IsDirectory(norm);
}

bool DeleteFile(WStr path) {
  if (IsInjectedInUse(path)) return Fail(win::ERROR_SHARING_VIOLATION);
  const std::string host = ToHost(path);
  struct stat st {};
  if (host.empty() || ::lstat(host.c_str(), &st) != 0) return Fail(win::ERROR_FILE_NOT_FOUND);
  if (S_ISDIR(st.st_mode)) return Fail(win::ERROR_ACCESS_DENIED);
  if (::unlink(host.c_str()) != 0) return FailErrno();
  return true;
}

bool RemoveDirectory(WStr path) {
  const std::string host = ToHost(path);
  struct stat st {};
  if (host.empty() || ::lstat(host.c_str(), &st) != 0) return Fail(win::ERROR_FILE_NOT_FOUND);
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(host.c_str()) != 0) return FailErrno();
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return Fail(win::ERROR_DIRECTORY);
  if (::rmdir(host.c_str()) != 0) return FailErrno();
  return true;
}

namespace {

bool WriteAllAt(int fd, const char* p, size_t n, uint64_t at) {
  for (size_t done = 0; done < n;) {
    const ssize_t w = ::pwrite(fd, p + done, n - done, static_cast<off_t>(at + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool CopyKeepingHoles(int in, int out, const uint64_t* size) {
  const uint64_t limit = size ? *size : UINT64_MAX;
  std::vector<char> buf(1 << 16);
  uint64_t off = 0;    // everything before it is copied (or a hole)
  uint64_t length = 0; // what the copy's length must be
  for (;;) {
    if (off >= limit) {
      length = limit;
      break;
    }
    off_t data = ::lseek(in, static_cast<off_t>(off), SEEK_DATA);
    if (data < 0 && errno != ENXIO) return false;
    if (data < 0) {
      // Nothing but a hole from here to the end of the file.
      struct stat st {};
      if (::fstat(in, &st) != 0) return false;
      const uint64_t eof = static_cast<uint64_t>(st.st_size);
      if (size && eof < *size) {
        errno = 0;
        return false;
      }
      length = size ? *size : std::max(off, eof);
      break;
    }
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) return false;
    const uint64_t to = std::min<uint64_t>(static_cast<uint64_t>(hole), limit);
    uint64_t at = static_cast<uint64_t>(data);
    bool ended = false;
    while (at < to) {
      const ssize_t n = ::pread(in, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), to - at)),
                                static_cast<off_t>(at));
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) {
        ended = true;  // the file shrank while it was copied
        break;
      }
      if (!WriteAllAt(out, buf.data(), static_cast<size_t>(n), at)) return false;
      at += static_cast<uint64_t>(n);
    }
    off = at;
    if (ended) {
      if (size) {
        errno = 0;
        return false;
      }
      length = off;
      break;
    }
  }
  return ::ftruncate(out, static_cast<off_t>(length)) == 0;
}

bool CopyFile(WStr from, WStr to, bool failIfExists) {
  File in;
  if (!in.Open(from, Access::Read, Disposition::OpenExisting, SHARE_READ | SHARE_WRITE)) return false;
  File out;
  if (!out.Open(to, Access::Write, failIfExists ? Disposition::CreateNew : Disposition::CreateAlways, 0)) {
    if (failIfExists && win::GetLastError() == win::ERROR_ALREADY_EXISTS) SetLastError(win::ERROR_FILE_EXISTS);
    return false;
  }
  // A sparse file costs its copy no more room than it costs itself.
  if (!CopyKeepingHoles(in.Fd(), out.Fd())) return FailErrno();
  CopyTimesAndMode(in, out);
  return true;
}

void CopyTimesAndMode(const File& from, const File& to) {
  struct stat st {};
  if (::fstat(from.Fd(), &st) != 0) return;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(to.Fd(), times);
  // A copied program stays runnable, as on Windows where any file may be run.
  ::fchmod(to.Fd(), st.st_mode & 0777);
}

namespace {
bool SyncHostFolderOf(const std::string& host);
}  // namespace

bool MoveFile(WStr from, WStr to, bool replaceExisting) {
  if (IsInjectedInUse(from) || IsInjectedInUse(to)) return Fail(win::ERROR_SHARING_VIOLATION);
  const std::string src = ToHost(from);
  const std::string dst = ToHost(to);
  struct stat st {};
  if (src.empty() || ::lstat(src.c_str(), &st) != 0) return Fail(win::ERROR_FILE_NOT_FOUND);
  if (dst.empty()) return Fail(win::ERROR_PATH_NOT_FOUND);
  struct stat dt {};
  if (src != dst && ::lstat(dst.c_str(), &dt) == 0) {
    if (!replaceExisting) return Fail(win::ERROR_ALREADY_EXISTS);
    if (S_ISDIR(dt.st_mode)) return Fail(win::ERROR_ACCESS_DENIED);
  }
  if (::rename(src.c_str(), dst.c_str()) == 0) {
    // A move is done once both names are on disk: the target's folder, and the
    // source's when it is another.
    SyncHostFolderOf(dst);
    const size_t s = src.find_last_of('/'), d = dst.find_last_of('/');
    if (src.substr(0, s) != dst.substr(0, d)) SyncHostFolderOf(src);
    return true;
  }
  if (errno != EXDEV || S_ISDIR(st.st_mode)) return FailErrno();
  // Across volumes a whole, synced copy takes the target's name in one rename, and only
  // then does the source go: a move cut short, or a full disk, never leaves part of the
  // file under the target's name.
  const size_t slash = dst.find_last_of('/');
  const std::string tmpHost = dst.substr(0, slash + 1) + ".~" + dst.substr(slash + 1) + "." +
                              std::to_string(::getpid()) + ".move";
  const std::u16string tmp = FromHost(tmpHost);
  // Made new: a link planted at that name in a folder others may write is never
  // written through (a leftover of an earlier process with this id goes first).
  ::unlink(tmpHost.c_str());
  bool ok = !tmp.empty() && CopyFile(from, tmp, true);
  if (ok) {
    File f;
    ok = f.Open(tmp, Access::Write, Disposition::OpenExisting) && f.Sync();
  }
  if (ok) {
    ok = replaceExisting ? ::rename(tmpHost.c_str(), dst.c_str()) == 0
                         : ::renameat2(AT_FDCWD, tmpHost.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0;
    if (!ok && !replaceExisting && errno == EINVAL) {
      // A file system without the no-replace rename: a new link never replaces either.
      ok = ::link(tmpHost.c_str(), dst.c_str()) == 0;
      if (ok) ::unlink(tmpHost.c_str());
    }
    if (!ok) SetLastError(errno == EEXIST ? win::ERROR_ALREADY_EXISTS : win::FromErrno(errno));
  }
  if (!ok) {
    const DWORD e = win::GetLastError();
    if (!tmp.empty()) ::unlink(tmpHost.c_str());
    return Fail(e);
  }
  SyncHostFolderOf(dst);
  return DeleteFile(from);
}

bool ReadAll(WStr path, std::vector<uint8_t>& out) { return ReadAll(path, out, UINT64_MAX); }

bool ReadAll(WStr path, std::vector<uint8_t>& out, uint64_t maxBytes) {
  out.clear();
  File f;
  if (!f.Open(path, Access::Read, Disposition::OpenExisting, SHARE_READ | SHARE_WRITE)) return false;
  // The size a file claims is looked at first, so a sparse giant is never read at all;
  // what it holds is counted as well, as it may grow while it is read.
  const int64_t size = f.Size();
  if (size < 0 || static_cast<uint64_t>(size) > maxBytes) return Fail(win::ERROR_FILE_TOO_LARGE);
  out.reserve(static_cast<size_t>(size));
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    size_t got = 0;
    if (!f.Read(buf.data(), buf.size(), &got)) {
      out.clear();
      return false;
    }
    if (got == 0) break;
    if (got > maxBytes - out.size()) {
      out.clear();
      return Fail(win::ERROR_FILE_TOO_LARGE);
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got));
  }
  return true;
}

namespace {

bool SyncHostFolderOf(const std::string& host) {
  const size_t slash = host.find_last_of('/');
  const std::string folder = slash == 0 || slash == std::string::npos ? "/" : host.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailErrno();
  const bool ok = ::fsync(fd) == 0;
  const int e = errno;
  ::close(fd);
  return ok || Fail(win::FromErrno(e));
}

}  // namespace

bool SyncFolderOf(WStr path) {
  const std::string host = ToHost(path);
  if (host.empty()) return Fail(win::ERROR_PATH_NOT_FOUND);
  return SyncHostFolderOf(host);
}

bool SyncFileAndFolder(WStr path) {
  const std::string host = ToHost(path);
  if (host.empty()) return Fail(win::ERROR_PATH_NOT_FOUND);
  const int fd = ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FailErrno();
  const bool synced = ::fsync(fd) == 0;
  const int e = errno;
  ::close(fd);
  if (!synced) return Fail(win::FromErrno(e));
  return SyncHostFolderOf(host);
}

bool WriteAtomic(WStr path, const void* data, size_t size) {
  if (IsInjectedInUse(path)) return Fail(win::ERROR_SHARING_VIOLATION);
  const std::string host = ToHost(path);
  if (host.empty()) return Fail(win::ERROR_PATH_NOT_FOUND);
  static std::atomic<unsigned> counter{0};
  const size_t slash = host.find_last_of('/');
  const std::string tmp = host.substr(0, slash + 1) + ".~" + host.substr(slash + 1) + "." + std::to_string(::getpid()) +
                          "." + std::to_string(counter++);
  // The temporary name can be guessed: what stands there (a link planted in a folder
  // open to users among them) is removed, never written through.
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(win::ERROR_PATH_NOT_FOUND);
    return FailErrno();
  }
  const auto* p = static_cast<const uint8_t*>(data);
  size_t left = size;
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(win::FromErrno(e));
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail(win::FromErrno(e));
  }
  if (::rename(tmp.c_str(), host.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail(win::FromErrno(e));
  }
  SyncHostFolderOf(host);  // the new content is in place either way
  return true;
}

bool SetFileTimes(WStr path, FileTime lastWrite) {
  const std::string host = ToHost(path);
  if (host.empty()) return Fail(win::ERROR_PATH_NOT_FOUND);
  const int64_t secs = UnixFromFileTime(lastWrite);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = secs;
  times[1].tv_nsec = static_cast<long>((lastWrite % 10000000ULL) * 100);
  if (::utimensat(AT_FDCWD, host.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return FailErrno();
  return true;
}

FileId FileIdOf(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return {};
  return IdOf(st);
}

bool IsInjectedInUse(WStr path) {
  std::lock_guard<std::mutex> g(g_inUseLock);
  if (InUse().empty()) return false;
  return InUse().count(text::Upper(Normalize(path))) != 0;
}

void InjectInUse(WStr path, bool inUse) {
  std::lock_guard<std::mutex> g(g_inUseLock);
  const std::u16string key = text::Upper(Normalize(path));
  if (inUse) InUse().insert(key);
  else InUse().erase(key);
}

// ---------------------------------------------------------------------------

File::~File() { Close(); }

File::File(File&& o) noexcept : m_fd(o.m_fd), m_id(o.m_id), m_path(std::move(o.m_path)) { o.m_fd = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    Close();
    m_fd = o.m_fd;
    m_id = o.m_id;
    m_path = std::move(o.m_path);
    o.m_fd = -1;
  }
  return *this;
}

bool File::OpenReadNoLink(WStr path) {
  FindData d;
  if (!Stat(path, d)) return false;
  if (d.attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) return Fail(win::ERROR_ACCESS_DENIED);
  if (!Open(path, Access::Read, Disposition::OpenExisting, SHARE_READ | SHARE_WRITE)) return false;
  // The name may have been swapped for a link between the look and the open.
  struct stat named {}, opened {};
  if (::lstat(ToHost(path).c_str(), &named) != 0 || ::fstat(m_fd, &opened) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino) {
    Close();
    return Fail(win::ERROR_ACCESS_DENIED);
  }
  return true;
}

bool File::Open(WStr path, Access access, Disposition disp, DWORD share) {
  Close();
  if (IsInjectedInUse(path)) return Fail(win::ERROR_SHARING_VIOLATION);
  std::u16string norm = Normalize(path);
  const MountTable table = Mounts();
  const Mount* mount = norm.empty() ? nullptr : MountOf(*table, norm);
  if (!mount) return Fail(win::ERROR_PATH_NOT_FOUND);
  // An existing file is opened by its name as written first: the case-insensitive
  // lookup is paid only when that name is not there. A new file needs it beforehand,
  // so that it is not made beside an entry named in another case.
  const bool mustExist = disp == Disposition::OpenExisting || disp == Disposition::TruncateExisting;
  std::string host = mustExist ? ExactHost(*mount, norm) : MapToHost(*mount, norm);
  if (host.empty()) host = "/";
  int flags = O_CLOEXEC | O_NONBLOCK;
  switch (access) {
    case Access::Read: flags |= O_RDONLY; break;
    case Access::Write: flags |= O_WRONLY; break;
    case Access::ReadWrite: flags |= O_RDWR; break;
  }
  switch (disp) {
    case Disposition::OpenExisting: break;
    case Disposition::CreateNew: flags |= O_CREAT | O_EXCL; break;
    case Disposition::CreateAlways: flags |= O_CREAT; break;
    case Disposition::OpenAlways: flags |= O_CREAT; break;
    case Disposition::TruncateExisting: break;
  }
  int fd = ::open(host.c_str(), flags, 0644);
  if (fd < 0 && mustExist) {
    const int e = errno;
    std::string mapped = MapToHost(*mount, norm);
    if (mapped != host) {
      host = std::move(mapped);
      fd = ::open(host.c_str(), flags, 0644);
    } else {
      errno = e;
    }
  }
  if (fd < 0) {
    if (errno == EEXIST) return Fail(win::ERROR_FILE_EXISTS);
    if (errno == ENOENT) {
      // A missing folder on the way is "path not found", as on Windows.
      const size_t slash = host.find_last_of('/');
      struct stat ps {};
      const bool parentOk = slash == 0 || (::stat(host.substr(0, slash).c_str(), &ps) == 0 && S_ISDIR(ps.st_mode));
      return Fail(parentOk ? win::ERROR_FILE_NOT_FOUND : win::ERROR_PATH_NOT_FOUND);
    }
    return FailErrno();
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Only regular files are files here: never block on a FIFO or a device.
    ::close(fd);
    return Fail(win::ERROR_ACCESS_DENIED);
  }
  // O_NONBLOCK only kept the open from waiting on a FIFO: on a regular file it changes
  // no read or write, so it stays rather than cost a system call per open.
  if (::flock(fd, (share == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    ::close(fd);
    return Fail(win::ERROR_SHARING_VIOLATION);
  }
  if (disp == Disposition::CreateAlways || disp == Disposition::TruncateExisting) {
    if (::ftruncate(fd, 0) != 0) {
      const int e = errno;
      ::close(fd);
      return Fail(win::FromErrno(e));
    }
  }
  m_fd = fd;
  m_id = IdOf(st);
  m_path = std::move(norm);
  SetLastError(win::ERROR_SUCCESS);
  return true;
}

namespace {

// The groups an account belongs to (its primary group first); the primary group
// alone when the account is unknown.
std::vector<gid_t> AccountGroups(uid_t uid, gid_t gid) {
  std::vector<gid_t> groups{gid};
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return groups;
  int n = 64;
  std::vector<gid_t> list(static_cast<size_t>(n));
  if (::getgrouplist(pw.pw_name, gid, list.data(), &n) < 0) {
    list.resize(static_cast<size_t>(n));
    if (::getgrouplist(pw.pw_name, gid, list.data(), &n) < 0) return groups;
  }
  list.resize(static_cast<size_t>(n));
  return list;
}

// This thread's file-system identity for the span of one open. setfsuid, setfsgid
// and setgroups made as raw system calls change the calling thread only (the C
// library's setgroups would change every thread of the process).
class ThreadFsIdentity {
 public:
  ThreadFsIdentity(uid_t uid, gid_t gid) {
    const int n = ::getgroups(0, nullptr);
    if (n < 0) return;
    m_savedGroups.resize(static_cast<size_t>(n));
    if (n > 0 && ::getgroups(n, m_savedGroups.data()) != n) return;
    m_savedUid = static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
    m_savedGid = static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
    const std::vector<gid_t> groups = AccountGroups(uid, gid);
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return;
    m_groupsChanged = true;
    ::syscall(SYS_setfsgid, gid);
    m_gidChanged = true;
    if (static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != gid) return;
    ::syscall(SYS_setfsuid, uid);
    m_uidChanged = true;
    m_ok = static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) == uid;
  }
  ~ThreadFsIdentity() {
    if (m_uidChanged) ::syscall(SYS_setfsuid, m_savedUid);
    if (m_gidChanged) ::syscall(SYS_setfsgid, m_savedGid);
    if (m_groupsChanged) ::syscall(SYS_setgroups, m_savedGroups.size(), m_savedGroups.data());
  }
  ThreadFsIdentity(const ThreadFsIdentity&) = delete;
  ThreadFsIdentity& operator=(const ThreadFsIdentity&) = delete;
  bool Ok() const { return m_ok; }

 private:
  std::vector<gid_t> m_savedGroups;
  uid_t m_savedUid = 0;
  gid_t m_savedGid = 0;
  bool m_groupsChanged = false, m_gidChanged = false, m_uidChanged = false, m_ok = false;
};

}  // namespace

bool File::OpenReadAs(WStr path, uint32_t uid, uint32_t gid) {
  if (uid == ::geteuid()) return Open(path, Access::Read, Disposition::OpenExisting);
  Close();
  ThreadFsIdentity as(static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  if (!as.Ok()) return Fail(win::ERROR_ACCESS_DENIED);
  return Open(path, Access::Read, Disposition::OpenExisting);
}

bool File::OpenListed(const FolderListing& listing, WStr name) {
  Close();
  if (listing.host.empty()) return Fail(win::ERROR_PATH_NOT_FOUND);
  if (!IsSingleName(name)) return Fail(win::ERROR_INVALID_NAME);
  std::u16string path = listing.folder + u"\\" + std::u16string(name);
  if (IsInjectedInUse(path)) return Fail(win::ERROR_SHARING_VIOLATION);
  const std::string host = listing.host + "/" + ToHostName(name);
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return FailErrno();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(win::ERROR_ACCESS_DENIED);
  }
  // Reads of a regular file never wait on O_NONBLOCK: it stays.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    ::close(fd);
    return Fail(win::ERROR_SHARING_VIOLATION);
  }
  m_fd = fd;
  m_path = std::move(path);
  m_id = IdOf(st);
  SetLastError(win::ERROR_SUCCESS);
  return true;
}

void File::Close() {
  if (m_fd >= 0) {
    ::close(m_fd);  // releases the flock
    m_fd = -1;
  }
}

bool File::Read(void* buf, size_t size, size_t* got) {
  *got = 0;
  if (m_fd < 0) return Fail(win::ERROR_INVALID_HANDLE);
  for (;;) {
    const ssize_t r = ::read(m_fd, buf, size);
    if (r < 0) {
      if (errno == EINTR) continue;
      return FailErrno();
    }
    *got = static_cast<size_t>(r);
    return true;
  }
}

bool File::ReadExact(void* buf, size_t size) {
  auto* p = static_cast<uint8_t*>(buf);
  while (size > 0) {
    size_t got = 0;
    if (!Read(p, size, &got)) return false;
    if (got == 0) return Fail(win::ERROR_HANDLE_EOF);
    p += got;
    size -= got;
  }
  return true;
}

bool File::Write(const void* buf, size_t size) {
  if (m_fd < 0) return Fail(win::ERROR_INVALID_HANDLE);
  const auto* p = static_cast<const uint8_t*>(buf);
  while (size > 0) {
    const ssize_t w = ::write(m_fd, p, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return FailErrno();
    }
    p += w;
    size -= static_cast<size_t>(w);
  }
  return true;
}

bool File::Seek(int64_t offset, int whence) {
  if (m_fd < 0) return Fail(win::ERROR_INVALID_HANDLE);
  if (::lseek(m_fd, offset, whence) < 0) return FailErrno();
  return true;
}

int64_t File::Tell() const { return m_fd < 0 ? -1 : ::lseek(m_fd, 0, SEEK_CUR); }

int64_t File::Size() const {
  struct stat st {};
  if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return -1;
  return st.st_size;
}

bool File::SetEnd() {
  if (m_fd < 0) return Fail(win::ERROR_INVALID_HANDLE);
  if (::ftruncate(m_fd, Tell()) != 0) return FailErrno();
  return true;
}

bool File::Flush() {
  // Writes go straight to the kernel; there is no user-space buffer to flush.
  return m_fd >= 0 || Fail(win::ERROR_INVALID_HANDLE);
}

bool File::SetAppend() {
  if (m_fd < 0) return Fail(win::ERROR_INVALID_HANDLE);
  const int fl = ::fcntl(m_fd, F_GETFL);
  return (fl >= 0 && ::fcntl(m_fd, F_SETFL, fl | O_APPEND) == 0) || FailErrno();
}

bool File::Sync() {
  if (m_fd < 0) return Fail(win::ERROR_INVALID_HANDLE);
  return ::fdatasync(m_fd) == 0 || FailErrno();
}

}  // namespace wfs
