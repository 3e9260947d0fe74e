#include "platform/fs/Tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs/FileSystem.h"

namespace wfs {
namespace {

// Names in an open folder, read before anything in it changes, with the kind the
// folder keeps for each (DT_UNKNOWN where the file system keeps none).
std::vector<std::pair<std::string, unsigned char>> Entries(int dirFd) {
  std::vector<std::pair<std::string, unsigned char>> names;
  const int dupFd = ::dup(dirFd);
  if (dupFd < 0) return names;
  DIR* d = ::fdopendir(dupFd);
  if (!d) {
    ::close(dupFd);
    return names;
  }
  while (struct dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name, de->d_type);
  }
  ::closedir(d);
  return names;
}

std::vector<std::string> Names(int dirFd) {
  std::vector<std::string> names;
  for (auto& [name, type] : Entries(dirFd)) names.push_back(std::move(name));
  return names;
}

// Deletes the content of the folder open as dirFd; winPath is its Windows path (for the
// in-use marks tests set).
void DeleteContent(int dirFd, const std::u16string& winPath, bool recursive) {
  for (const std::string& name : Names(dirFd)) {
    const std::u16string child = winPath + u"\\" + FromHostName(name);
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!recursive) continue;
      const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;  // swapped for something else meanwhile: leave it
      DeleteContent(sub, child, true);
      ::close(sub);
      ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
      continue;
    }
    if (IsInjectedInUse(child)) continue;
    ::unlinkat(dirFd, name.c_str(), 0);
  }
}

// The kind of an entry from the folder's own record, or from a look at it where the
// file system keeps none; DT_UNKNOWN for anything but a file, a folder or a link.
unsigned char KindOf(int dirFd, const std::string& name, unsigned char type) {
  if (type != DT_UNKNOWN) return type;
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  return S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
}

// Returns false when the walk was stopped.
bool WalkFolder(int dirFd, const std::u16string& winPath, bool recursive,
                const std::function<WalkAction(const std::u16string&, const FindData&)>& visit) {
  struct Item {
    std::string host;
    FindData data;
  };
  std::vector<Item> items;
  for (auto& [name, type] : Entries(dirFd)) {
    Item it;
    switch (KindOf(dirFd, name, type)) {
      case DT_LNK: {
        // A link to a folder shows as a folder reparse point, as a junction does; what it
        // points to is looked at (stat never opens it) but never entered.
        it.data.attributes = win::FILE_ATTRIBUTE_REPARSE_POINT;
        struct stat target {};
        if (::fstatat(dirFd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode))
          it.data.attributes |= win::FILE_ATTRIBUTE_DIRECTORY;
        break;
      }
      case DT_DIR: it.data.attributes = win::FILE_ATTRIBUTE_DIRECTORY; break;
      case DT_REG: it.data.attributes = win::FILE_ATTRIBUTE_ARCHIVE; break;
      default: continue;
    }
    it.data.name = FromHostName(name);
    it.host = std::move(name);
    items.push_back(std::move(it));
  }
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return text::CompareNoCase(a.data.name, b.data.name) < 0; });
  for (const Item& it : items) {
    const std::u16string path = winPath + u"\\" + it.data.name;
    const WalkAction a = visit(path, it.data);
    if (a == WalkAction::Stop) return false;
    if (a != WalkAction::Continue || !recursive || it.data.attributes != win::FILE_ATTRIBUTE_DIRECTORY) continue;
    const int sub = ::openat(dirFd, it.host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    const bool go = WalkFolder(sub, path, recursive, visit);
    ::close(sub);
    if (!go) return false;
  }
  return true;
}

int OpenRealFolder(WStr path) {
  const std::u16string norm = Normalize(path);
  const std::string host = norm.empty() ? std::string() : ToHost(norm);
  if (host.empty()) {
    win::SetLastError(win::ERROR_PATH_NOT_FOUND);
    return -1;
  }
  const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) win::SetLastError(errno == ENOENT ? win::ERROR_PATH_NOT_FOUND : win::ERROR_DIRECTORY);
  return fd;
}

}  // namespace

bool WalkTree(WStr folder, bool recursive,
              const std::function<WalkAction(const std::u16string& path, const FindData& entry)>& visit) {
  const int fd = OpenRealFolder(folder);
  if (fd < 0) return false;
  WalkFolder(fd, std::u16string(folder), recursive, visit);
  ::close(fd);
  win::SetLastError(win::ERROR_SUCCESS);
  return true;
}

bool SyncTree(WStr folder) {
  bool ok = true;
  const std::u16string root(folder);
  const bool walked = WalkTree(root, true, [&](const std::u16string& path, const FindData& e) {
    // A folder's own names once its content is on disk: listed before it, synced below.
    if (!(e.attributes & win::FILE_ATTRIBUTE_DIRECTORY)) ok = SyncFileAndFolder(path) && ok;
    else ok = SyncFolderOf(path + u"\\x") && ok;
    return WalkAction::Continue;
  });
  return walked && ok && SyncFolderOf(root + u"\\x") && SyncFolderOf(root);
}

bool DeleteTree(WStr path, bool recursive, bool removeFolder) {
  const std::u16string norm = Normalize(path);
  const int fd = OpenRealFolder(path);
  if (fd < 0) return false;
  std::u16string base = norm;
  if (!base.empty() && base.back() == u'\\') base.pop_back();
  DeleteContent(fd, base, recursive);
  ::close(fd);
  if (!removeFolder) return true;
  return RemoveDirectory(norm);
}

}  // namespace wfs
