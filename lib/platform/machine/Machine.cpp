#include "platform/machine/Machine.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace machine {
namespace {

// Setting names are looked up without regard to case, as the Windows names they
// carry ("mount.C:\\...", "driver.simulator.<service>") are.
struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const { return ::strcasecmp(a.c_str(), b.c_str()) < 0; }
};
using Values = std::map<std::string, std::string, NoCase>;

constexpr char kFileName[] = "platform.conf";

// A change notice on the root folder, on every folder above it and on the settings
// file. While it is armed and has told nothing of the file, the file is as it was at
// the last look, and a look-up needs no stat. A folder above the root is watched for
// its own move or removal only: a root reached through a folder renamed and replaced
// is another folder, though the root itself never changed. It is trusted only where
// every change shows: a canonical root, every folder above it watched, and a settings
// file that is a plain file with one name (a new name shows on the file).
class Notice {
 public:
  // True when nothing can have changed the settings file since the last Arm for `raw`.
  // Reads what the notice has to tell: afterwards it tells only of what comes next.
  bool Quiet(const char* raw) {
    if (Forked().exchange(false)) Disarm();  // a child shares its parent's queue: never read it
    if (m_fd < 0 || !raw || m_root != raw) return false;
    bool quiet = m_trusted;
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(m_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        Disarm();
        return false;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        constexpr uint32_t kGone = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF;
        const bool above = std::find(m_upWds.begin(), m_upWds.end(), ev->wd) != m_upWds.end();
        if ((ev->mask & IN_Q_OVERFLOW) || ((ev->wd == m_dirWd || above) && (ev->mask & kGone))) {
          quiet = false;
          m_lost = true;
        } else if (ev->wd == m_fileWd) {
          quiet = false;
          if (ev->mask & kGone) m_fileWd = -1;
        } else if (ev->wd == m_dirWd && ev->len > 0 && std::strcmp(ev->name, kFileName) == 0) {
          quiet = false;
        }
      }
    }
    if (m_lost) Disarm();
    return quiet;
  }

  // Watches the root `raw` names (host path `root`) from now on, unless it already does
  // or could not, and the settings file `path` as it is now; then decides whether it can
  // be trusted to show every change.
  void Arm(const char* raw, const std::string& root, const std::string& path) {
    if (!raw || root.empty()) return Disarm();
    if (m_root != raw) {
      Disarm();
      m_root = raw;  // tried once per root: a root that cannot be watched is looked at instead
      char real[PATH_MAX];
      if (!::realpath(root.c_str(), real) || root != real) return;
      m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (m_fd < 0) return;
      // From the top down, each before the root: a folder renamed after its watch was
      // placed tells of it, one renamed before is not the one the root is reached through.
      m_upTrusted = true;
      for (size_t slash = root.find('/', 1); slash != std::string::npos; slash = root.find('/', slash + 1)) {
        const int wd = ::inotify_add_watch(m_fd, root.substr(0, slash).c_str(),
                                           IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
        if (wd < 0) m_upTrusted = false;  // looked at on each look-up instead
        else m_upWds.push_back(wd);
      }
      const uint32_t events = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
      m_dirWd = ::inotify_add_watch(m_fd, root.c_str(), events);
      if (m_dirWd < 0 || !::realpath(root.c_str(), real) || root != real) {
        ::close(m_fd);
        m_fd = -1;
        m_upWds.clear();
        return;
      }
    }
    m_trusted = false;
    if (m_fd < 0 || !m_upTrusted) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      m_trusted = errno == ENOENT;  // its making shows on the folder
      return;
    }
    if (!S_ISREG(st.st_mode)) return;
    // A file's own watch sees writes and new names through any of its names.
    m_fileWd = ::inotify_add_watch(m_fd, path.c_str(), IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DONT_FOLLOW);
    m_trusted = m_fileWd >= 0 && st.st_nlink == 1;
  }

 private:
  static std::atomic<bool>& Forked() {
    static std::atomic<bool> forked{false};
    static const bool registered = [] {
      ::pthread_atfork(nullptr, nullptr, [] { Forked().store(true); });
      return true;
    }();
    (void)registered;
    return forked;
  }
  // Forgets the root: the next look arms anew.
  void Disarm() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_dirWd = m_fileWd = -1;
    m_upWds.clear();
    m_upTrusted = false;
    m_trusted = false;
    m_lost = false;
    m_root.clear();
  }

  int m_fd = -1;
  int m_dirWd = -1;
  int m_fileWd = -1;  // the settings file as last looked at; older files' watches tell nothing
  std::vector<int> m_upWds;  // the folders above the root
  bool m_upTrusted = false;  // every one of them is watched
  std::string m_root;
  bool m_trusted = false;
  bool m_lost = false;
};

struct Cache {
  std::mutex lock;
  std::string path;
  struct timespec mtime {};
  off_t size = -1;
  dev_t device = 0;
  ino_t inode = 0;  // every write renames a new file in: same-tick rewrites differ here
  // The root folder the file was read through: one renamed and replaced is another root,
  // though its path and even its file's look may be the same.
  dev_t rootDevice = 0;
  ino_t rootInode = 0;
  uint64_t generation = 0;
  Values values;
  Notice notice;
};

Cache& TheCache() {
  static Cache* c = new Cache;  // never destroyed: a detached thread may map a path during exit()
  return *c;
}

std::string Trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

Values Load(const std::string& path) {
  Values v;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = Trimmed(line);
    if (t.empty() || t[0] == '#') continue;
    const size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    v[Trimmed(t.substr(0, eq))] = Trimmed(t.substr(eq + 1));
  }
  return v;
}

// Holds the settings lock with the values current: reloaded when the file's identity
// changed. A look-up costs the read of a quiet change notice, or one stat, and no copy.
class Current {
 public:
  Current() : c_(TheCache()) {
    const char* raw = std::getenv("TOV_MACHINE_ROOT");
    if (raw && !*raw) raw = nullptr;
    g_ = std::unique_lock<std::mutex>(c_.lock);
    if (c_.notice.Quiet(raw)) return;
    const std::string root = Root();
    const std::string path = root + "/" + kFileName;
    // Armed before the look, so that no change after it goes unnoticed.
    c_.notice.Arm(raw, root, path);
    struct stat rootSt {};
    if (root.empty() || ::stat(root.c_str(), &rootSt) != 0) rootSt = {};
    const bool sameRoot = c_.rootDevice == rootSt.st_dev && c_.rootInode == rootSt.st_ino;
    c_.rootDevice = rootSt.st_dev;
    c_.rootInode = rootSt.st_ino;
    struct stat st {};
    const bool exists = !root.empty() && ::stat(path.c_str(), &st) == 0;
    if (!exists) {
      if (c_.path != path || c_.size != -1 || !sameRoot) {
        c_.path = path;
        c_.size = -1;
        c_.values.clear();
        ++c_.generation;
      }
      return;
    }
    if (c_.path != path || !sameRoot || c_.size != st.st_size || c_.device != st.st_dev || c_.inode != st.st_ino ||
        c_.mtime.tv_sec != st.st_mtim.tv_sec || c_.mtime.tv_nsec != st.st_mtim.tv_nsec) {
      c_.path = path;
      c_.size = st.st_size;
      c_.device = st.st_dev;
      c_.inode = st.st_ino;
      c_.mtime = st.st_mtim;
      c_.values = Load(path);
      ++c_.generation;
    }
  }
  const Values& values() const { return c_.values; }
  uint64_t generation() const { return c_.generation; }

 private:
  Cache& c_;
  std::unique_lock<std::mutex> g_;
};

}  // namespace

std::string Root() {
  const char* r = std::getenv("TOV_MACHINE_ROOT");
  if (!r || !*r) return {};
  std::string s(r);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string RootPath(const std::string& rel) { return Root() + "/" + rel; }

std::string EnsureDir(const std::string& rel) {
  const std::string p = RootPath(rel);
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  return p;
}

std::optional<std::string> Setting(const std::string& key) {
  const Current cur;
  const auto it = cur.values().find(key);
  if (it == cur.values().end()) return std::nullopt;
  return it->second;
}

std::string Setting(const std::string& key, const std::string& def) {
  auto v = Setting(key);
  return v ? *v : def;
}

std::map<std::string, std::string> SettingsWithPrefix(const std::string& prefix) {
  std::map<std::string, std::string> r;
  const Current cur;
  for (const auto& [k, v] : cur.values())
    if (k.size() >= prefix.size() && ::strncasecmp(k.c_str(), prefix.c_str(), prefix.size()) == 0) r[k] = v;
  return r;
}

uint64_t SettingsGeneration() { return Current().generation(); }

bool SetSetting(const std::string& key, const std::string& value) {
  if (Root().empty()) return false;
  static std::mutex writeLock;
  std::lock_guard<std::mutex> g(writeLock);
  const std::string path = RootPath("platform.conf");
  auto v = Load(path);
  v[key] = value;
  std::ostringstream os;
  for (const auto& [k, val] : v) os << k << '=' << val << '\n';
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << os.str();
    if (!out) return false;
  }
  // The new settings on disk before they replace the old, and the new name after.
  const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!synced || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  const size_t slash = path.find_last_of('/');
  const int dir = ::open(slash == std::string::npos ? "." : path.substr(0, slash + 1).c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace machine
