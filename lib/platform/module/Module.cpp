#include "platform/module/Module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/fs/FileSystem.h"

namespace mod {
namespace {

std::mutex g_lock;
CString& Override() {
  static auto* s = new CString;  // never destroyed: a detached thread may ask for its folder during exit()
  return *s;
}

// A loaded library holds a shared lock on its file, as the loader's mapping does on
// Windows: an exclusive open of the file then fails with a sharing violation until
// the last FreeLibrary. One lock per handle, counted like the loader's references.
struct LoadedFile {
  int fd = -1;
  int refs = 0;
};
std::map<void*, LoadedFile>& Loaded() {
  static auto* m = new std::map<void*, LoadedFile>;  // never destroyed, like the loader's own table
  return *m;
}

}  // namespace

CString GetModuleFileName() {
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (!Override().empty()) return Override();
  }
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    win::SetLastError(win::FromErrno(errno));
    return CString();
  }
  return wfs::FromHost(std::string(buf, static_cast<size_t>(n)));
}

CString GetModuleFolder() {
  const CString path = GetModuleFileName();
  const size_t slash = path.find_last_of(u'\\');
  return slash == CString::npos ? CString() : path.substr(0, slash + 1);
}

void SetModuleFileNameOverride(WStr winPath) {
  std::lock_guard<std::mutex> g(g_lock);
  Override() = CString(winPath);
}

HMODULE LoadLibrary(WStr winPath) {
  const std::string host = wfs::ToHost(wfs::FullPath(winPath));
  if (host.empty() || !wfs::Exists(winPath) || wfs::IsDirectory(winPath)) {
    win::SetLastError(win::ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* h = ::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    win::SetLastError(win::ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(g_lock);
  LoadedFile& f = Loaded()[h];
  if (f.refs++ == 0) {
    f.fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd >= 0) ::flock(f.fd, LOCK_SH | LOCK_NB);
  }
  return h;
}

void* GetProcAddress(HMODULE module, const char* name) {
  if (!module || !name) {
    win::SetLastError(win::ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* p = ::dlsym(module, name);
  if (!p) win::SetLastError(win::ERROR_PROC_NOT_FOUND);
  return p;
}

bool FreeLibrary(HMODULE module) {
  if (!module) {
    win::SetLastError(win::ERROR_INVALID_HANDLE);
    return false;
  }
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = Loaded().find(module);
    if (it != Loaded().end() && --it->second.refs == 0) {
      if (it->second.fd >= 0) ::close(it->second.fd);
      Loaded().erase(it);
    }
  }
  return ::dlclose(module) == 0;
}

int LoadString(HMODULE module, uint32_t id, char16_t* buffer, int bufferChars) {
  if (!module || !buffer || bufferChars <= 0) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return 0;
  }
  buffer[0] = 0;
  const auto* table = static_cast<const StringResource*>(::dlsym(module, kStringTableSymbol));
  for (const StringResource* e = table; e && e->text; ++e) {
    if (e->id != id) continue;
    const std::u16string_view t(e->text);
    const size_t n = std::min(t.size(), static_cast<size_t>(bufferChars - 1));
    t.copy(buffer, n);
    buffer[n] = 0;
    return static_cast<int>(n);
  }
  win::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return 0;
}

}  // namespace mod
