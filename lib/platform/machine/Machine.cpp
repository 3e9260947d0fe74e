#include "platform/machine/Machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace machine {
namespace {

// Setting names are looked up without regard to case, as the Windows names they
// carry ("mount.C:\\...", "driver.simulator.<service>") are.
struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const { return ::strcasecmp(a.c_str(), b.c_str()) < 0; }
};
using Values = std::map<std::string, std::string, NoCase>;

struct Cache {
  std::mutex lock;
  std::string path;
  struct timespec mtime {};
  off_t size = -1;
  ino_t inode = 0;  // every write renames a new file in: same-tick rewrites differ here
  uint64_t generation = 0;
  Values values;
};

Cache& TheCache() {
  static Cache c;
  return c;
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
// changed, so a look-up costs one stat and no copy.
class Current {
 public:
  Current() : c_(TheCache()) {
    const std::string path = RootPath("platform.conf");
    struct stat st {};
    const bool exists = !Root().empty() && ::stat(path.c_str(), &st) == 0;
    g_ = std::unique_lock<std::mutex>(c_.lock);
    if (!exists) {
      if (c_.path != path || c_.size != -1) {
        c_.path = path;
        c_.size = -1;
        c_.values.clear();
        ++c_.generation;
      }
      return;
    }
    if (c_.path != path || c_.size != st.st_size || c_.inode != st.st_ino || c_.mtime.tv_sec != st.st_mtim.tv_sec ||
        c_.mtime.tv_nsec != st.st_mtim.tv_nsec) {
      c_.path = path;
      c_.size = st.st_size;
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
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace machine
