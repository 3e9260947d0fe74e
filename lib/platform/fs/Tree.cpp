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

// Names in an open folder, read before anything in it changes.
std::vector<std::string> Names(int dirFd) {
  std::vector<std::string> names;
  const int dupFd = ::dup(dirFd);
  if (dupFd < 0) return names;
  DIR* d = ::fdopendir(dupFd);
  if (!d) {
    ::close(dupFd);
    return names;
  }
  while (struct dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  ::closedir(d);
  return names;
}

// Deletes the content of the folder open as dirFd; winPath is its Windows path (for the
// in-use marks tests set).
void DeleteContent(int dirFd, const std::u16string& winPath, bool recursive) {
  for (const std::string& name : Names(dirFd)) {
    const std::u16string child = winPath + u"\\" + text::FromUtf8(name);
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

FileTime TimeOf(const struct timespec& ts) { return FileTimeFromUnix(ts.tv_sec, ts.tv_nsec); }

// Returns false when the walk was stopped.
bool WalkFolder(int dirFd, const std::u16string& winPath, bool recursive,
                const std::function<WalkAction(const std::u16string&, const FindData&)>& visit) {
  struct Item {
    std::string host;
    FindData data;
  };
  std::vector<Item> items;
  for (const std::string& name : Names(dirFd)) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    Item it;
    it.host = name;
    it.data.name = text::FromUtf8(name);
    if (S_ISLNK(st.st_mode)) {
      // A link to a folder shows as a folder reparse point, as a junction does; what it
      // points to is looked at (stat never opens it) but never entered.
      it.data.attributes = win::FILE_ATTRIBUTE_REPARSE_POINT;
      struct stat target {};
      if (::fstatat(dirFd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode))
        it.data.attributes |= win::FILE_ATTRIBUTE_DIRECTORY;
    } else if (S_ISDIR(st.st_mode)) {
      it.data.attributes = win::FILE_ATTRIBUTE_DIRECTORY;
    } else {
      it.data.attributes = win::FILE_ATTRIBUTE_ARCHIVE;
      if (!(st.st_mode & S_IWUSR)) it.data.attributes |= win::FILE_ATTRIBUTE_READONLY;
      it.data.size = static_cast<uint64_t>(st.st_size);
    }
    it.data.creationTime = TimeOf(st.st_ctim);
    it.data.lastAccessTime = TimeOf(st.st_atim);
    it.data.lastWriteTime = TimeOf(st.st_mtim);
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
