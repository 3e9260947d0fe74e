#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "support/MachineRoot.h"

namespace {

using testsupport::MachineRootTest;

class FileSystemTest : public MachineRootTest {};

// A move to another file system is a copy: the target's name holds the whole file or
// nothing (a full disk there leaves no part of it, nor any temporary), the file it
// would replace stays until the copy is whole, and the source goes only after.
TEST_F(FileSystemTest, MoveAcrossVolumesNamesOnlyAWholeCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string d = root_ + "/D";
  std::filesystem::create_directories(d);
  if (::mount("tovtest", d.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no right to mount here";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{d};
  ASSERT_TRUE(machine::SetSetting("mount.D:\\", d));
  const auto read = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string big(200000, 'b');
  std::ofstream(HostC("big"), std::ios::binary) << big;
  std::ofstream(d + "/old", std::ios::binary) << "old";
  struct Case {
    const char16_t* to;
    bool replace;
    const char* leftThere;  // what the target's name holds afterwards ("" none)
  } cases[] = {{u"D:\\big", false, ""}, {u"D:\\old", true, "old"}};
  for (const Case& c : cases) {
    EXPECT_FALSE(wfs::MoveFile(u"C:\\big", c.to, c.replace));
    EXPECT_EQ(read(HostC("big")), big);
    const std::string there = wfs::ToHost(c.to);
    if (*c.leftThere) {
      EXPECT_EQ(read(there), c.leftThere);
    } else {
      EXPECT_FALSE(std::filesystem::exists(there));
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(d))
    EXPECT_EQ(e.path().filename(), "old") << "left on D: " << e.path();

  std::ofstream(HostC("small"), std::ios::binary) << "small";
  ASSERT_TRUE(wfs::MoveFile(u"C:\\small", u"D:\\old", true));
  EXPECT_EQ(read(d + "/old"), "small");
  EXPECT_FALSE(std::filesystem::exists(HostC("small")));
  std::ofstream(HostC("small"), std::ios::binary) << "again";
  EXPECT_FALSE(wfs::MoveFile(u"C:\\small", u"D:\\old", false));
  EXPECT_EQ(read(d + "/old"), "small");
  EXPECT_EQ(read(HostC("small")), "again");

  // A link planted where the copy is made is never written through.
  std::ofstream(HostC("victim"), std::ios::binary) << "victim";
  std::filesystem::create_symlink(HostC("victim"), d + "/.~new." + std::to_string(::getpid()) + ".move");
  ASSERT_TRUE(wfs::MoveFile(u"C:\\small", u"D:\\new", false));
  EXPECT_EQ(read(d + "/new"), "again");
  EXPECT_EQ(read(HostC("victim")), "victim");
}

TEST_F(FileSystemTest, NormalizeAndFullPath) {
  EXPECT_EQ(wfs::Normalize(u"C:/a/./b/../c\\\\d"), u"C:\\a\\c\\d");
  EXPECT_EQ(wfs::Normalize(u"\\\\?\\C:\\x"), u"C:\\x");
  EXPECT_EQ(wfs::Normalize(u"\\\\?\\UNC\\srv\\share\\f"), u"\\\\srv\\share\\f");
  EXPECT_EQ(wfs::Normalize(u"relative"), u"");
  EXPECT_EQ(wfs::FullPath(u"sub\\f.txt"), u"C:\\sub\\f.txt");
  EXPECT_EQ(wfs::FullPath(u"\\x"), u"C:\\x");
}

TEST_F(FileSystemTest, CaseInsensitiveLookupKeepsNewNamesAsGiven) {
  ASSERT_TRUE(wfs::CreateDirectoryTree(u"C:\\Program Files\\Tovin"));
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\PROGRAM FILES\\tovin\\Data.bin", "xy", 2));
  EXPECT_TRUE(std::filesystem::exists(HostC("Program Files/Tovin/Data.bin")));
  std::vector<uint8_t> got;
  ASSERT_TRUE(wfs::ReadAll(u"c:\\program files\\TOVIN\\DATA.BIN", got));
  EXPECT_EQ(got, (std::vector<uint8_t>{'x', 'y'}));
  EXPECT_EQ(wfs::FromHost(HostC("Program Files/Tovin/Data.bin")), u"C:\\Program Files\\Tovin\\Data.bin");
}

TEST_F(FileSystemTest, MountTableLongestPrefixBothWays) {
  const std::string other = root_ + "/elsewhere";
  std::filesystem::create_directories(other);
  ASSERT_TRUE(machine::SetSetting("mount.C:\\Shared", other));
  ASSERT_TRUE(machine::SetSetting("mount.D:\\", root_ + "/D"));
  EXPECT_EQ(wfs::ToHost(u"C:\\shared\\f"), other + "/f");
  EXPECT_EQ(wfs::ToHost(u"C:\\sharedx"), root_ + "/C/sharedx");
  EXPECT_EQ(wfs::FromHost(other + "/f"), u"C:\\Shared\\f");
  EXPECT_EQ(wfs::ToHost(u"E:\\nothing"), "");
  EXPECT_EQ(wfs::FromHost("/usr/bin/env"), u"Z:\\usr\\bin\\env");
}

TEST_F(FileSystemTest, ListingsShowOnlyFilesFoldersAndLinks) {
  ASSERT_TRUE(wfs::CreateDirectory(u"C:\\d"));
  std::ofstream(HostC("d/b.log")) << "1";
  std::ofstream(HostC("d/A.LOG")) << "22";
  std::filesystem::create_directory(HostC("d/sub"));
  ASSERT_EQ(::mkfifo(HostC("d/pipe.log").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/", HostC("d/link").c_str()), 0);
  auto all = wfs::List(u"C:\\d\\*");
  std::vector<std::u16string> names;
  for (auto& f : all) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A.LOG", u"b.log", u"link", u"sub"}));
  EXPECT_EQ(all[2].attributes, win::FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_TRUE(all[3].attributes & win::FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(all[0].size, 2u);
  EXPECT_EQ(wfs::List(u"C:\\d\\*.log").size(), 2u);
  // Opening a FIFO never blocks: it is not a file.
  wfs::File f;
  EXPECT_FALSE(f.Open(u"C:\\d\\pipe.log", wfs::Access::Read, wfs::Disposition::OpenExisting));
  // Removing a link to a folder removes the link, not what it points at.
  EXPECT_TRUE(wfs::RemoveDirectory(u"C:\\d\\link"));
  EXPECT_TRUE(std::filesystem::exists("/usr"));
}

TEST_F(FileSystemTest, ExclusiveOpenGivesSharingViolation) {
  wfs::File a;
  ASSERT_TRUE(a.Open(u"C:\\x.bin", wfs::Access::Write, wfs::Disposition::CreateAlways, 0));
  wfs::File b;
  EXPECT_FALSE(b.Open(u"C:\\x.bin", wfs::Access::Read, wfs::Disposition::OpenExisting));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SHARING_VIOLATION);
  a.Close();
  EXPECT_TRUE(b.Open(u"C:\\x.bin", wfs::Access::Read, wfs::Disposition::OpenExisting));
  wfs::InjectInUse(u"c:\\X.BIN", true);
  EXPECT_FALSE(wfs::DeleteFile(u"C:\\x.bin"));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SHARING_VIOLATION);
  wfs::InjectInUse(u"C:\\x.bin", false);
}

TEST_F(FileSystemTest, ErrorsFollowWindows) {
  wfs::File f;
  EXPECT_FALSE(f.Open(u"C:\\missing.txt", wfs::Access::Read, wfs::Disposition::OpenExisting));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(f.Open(u"C:\\nodir\\missing.txt", wfs::Access::Read, wfs::Disposition::OpenExisting));
  EXPECT_EQ(win::GetLastError(), win::ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(wfs::GetAttributes(u"C:\\missing"), win::INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\a", "1", 1));
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\b", "2", 1));
  EXPECT_FALSE(wfs::MoveFile(u"C:\\a", u"C:\\b", false));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(wfs::MoveFile(u"C:\\a", u"C:\\b", true));
  EXPECT_FALSE(wfs::Exists(u"C:\\a"));
}

// The temporary name an atomic write uses beside its file can be guessed (this
// process's id and a counter): links planted at the next ones in a folder others
// may write are never written through.
TEST_F(FileSystemTest, AtomicWriteNeverWritesThroughItsTemporaryName) {
  std::filesystem::create_directories(HostC("Open"));
  std::filesystem::create_directories(HostC("Secret"));
  std::ofstream(HostC("Secret/victim")) << "root only";
  // The counter learnt from the temporary name of one write in the watched folder.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(::inotify_add_watch(fd, HostC("Open").c_str(), IN_CREATE), 0);
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\Open\\f", "1", 1));
  alignas(inotify_event) char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  const std::string prefix = ".~f." + std::to_string(::getpid()) + ".";
  unsigned next = 0;
  for (ssize_t off = 0; off < n;) {
    const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
    const std::string name = e->len ? e->name : "";
    if (name.rfind(prefix, 0) == 0) next = static_cast<unsigned>(std::stoul(name.substr(prefix.size()))) + 1;
    off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
  }
  ASSERT_NE(next, 0u) << "no temporary name seen";
  for (unsigned c = next; c < next + 4; ++c)
    std::filesystem::create_symlink(HostC("Secret/victim"), HostC("Open/" + prefix + std::to_string(c)));
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\Open\\f", "2", 1));
  std::ifstream victim(HostC("Secret/victim"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "root only");
  EXPECT_FALSE(std::filesystem::is_symlink(HostC("Open/f")));
  std::ifstream f(HostC("Open/f"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "2");
}

// An open with another account's file access: what that account may read opens,
// anything else is refused, and the thread keeps the process's own rights after.
TEST_F(FileSystemTest, OpenReadAsUsesTheOtherAccountsAccess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on another account";
  for (std::string d = root_; d.size() > 1; d = d.substr(0, d.find_last_of('/'))) {
    struct stat st{};
    if (::stat(d.c_str(), &st) == 0) ::chmod(d.c_str(), st.st_mode | 0011);
    if (d == "/tmp") break;
  }
  std::ofstream(HostC("open.txt")) << "x";
  std::ofstream(HostC("owner.txt")) << "x";
  ASSERT_EQ(::chmod(HostC("open.txt").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(HostC("owner.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(HostC("fifo").c_str(), 0666), 0);
  // Only the process's own rights (its capabilities) open this one.
  std::ofstream(HostC("locked.txt")) << "x";
  ASSERT_EQ(::chmod(HostC("locked.txt").c_str(), 0), 0);
  const struct {
    const char16_t* path;
    bool opens;
    DWORD error;
  } cases[] = {
      {u"C:\\open.txt", true, 0},
      {u"C:\\owner.txt", false, win::ERROR_ACCESS_DENIED},
      {u"C:\\fifo", false, win::ERROR_ACCESS_DENIED},
      {u"C:\\missing.txt", false, win::ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.path));
    wfs::File f;
    EXPECT_EQ(f.OpenReadAs(c.path, 65534, 65534), c.opens);
    if (!c.opens) {
      EXPECT_EQ(win::GetLastError(), c.error);
    }
    // Back to the process's own rights on this thread.
    wfs::File own;
    EXPECT_TRUE(own.Open(u"C:\\locked.txt", wfs::Access::ReadWrite, wfs::Disposition::OpenExisting));
  }
  // The process's own account opens as Open does.
  wfs::File self;
  EXPECT_TRUE(self.OpenReadAs(u"C:\\owner.txt", ::geteuid(), ::getegid()));
}

}  // namespace

namespace {

TEST_F(FileSystemTest, HiddenIsKeptBesideReadOnlyAndShowsInListings) {
  std::filesystem::create_directories(HostC("h/sub"));
  std::ofstream(HostC("h/f.dll")) << "x";
  const std::u16string f = u"C:\\h\\f.dll", d = u"C:\\h\\sub";
  struct Case {
    const char* name;
    std::u16string path;
    DWORD set;
    DWORD expected;  // the attributes read back
  } cases[] = {
      {"hidden file", f, win::FILE_ATTRIBUTE_HIDDEN, win::FILE_ATTRIBUTE_ARCHIVE | win::FILE_ATTRIBUTE_HIDDEN},
      {"hidden and read-only", f, win::FILE_ATTRIBUTE_HIDDEN | win::FILE_ATTRIBUTE_READONLY,
       win::FILE_ATTRIBUTE_ARCHIVE | win::FILE_ATTRIBUTE_HIDDEN | win::FILE_ATTRIBUTE_READONLY},
      {"normal clears both", f, win::FILE_ATTRIBUTE_NORMAL, win::FILE_ATTRIBUTE_ARCHIVE},
      {"hidden folder", d, win::FILE_ATTRIBUTE_HIDDEN, win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_HIDDEN},
      {"a folder never turns read-only", d, win::FILE_ATTRIBUTE_READONLY, win::FILE_ATTRIBUTE_DIRECTORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(wfs::SetAttributes(c.path, c.set));
    EXPECT_EQ(wfs::GetAttributes(c.path), c.expected);
  }
  ASSERT_TRUE(wfs::SetAttributes(f, win::FILE_ATTRIBUTE_HIDDEN));
  for (const wfs::FindData& e : wfs::List(u"C:\\h\\*"))
    EXPECT_EQ((e.attributes & win::FILE_ATTRIBUTE_HIDDEN) != 0, e.name == u"f.dll") << text::ToUtf8(e.name);
  // A moved file keeps it; a missing one is an error.
  ASSERT_TRUE(wfs::MoveFile(f, u"C:\\h\\g.dll", false));
  EXPECT_NE(wfs::GetAttributes(u"C:\\h\\g.dll") & win::FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_FALSE(wfs::SetAttributes(u"C:\\h\\missing", win::FILE_ATTRIBUTE_HIDDEN));
}

// Names matched in another case are remembered per folder; a remembered name is used
// only while it is still there, so a folder renamed, removed or recreated in another case
// maps to what is on disk now.
TEST_F(FileSystemTest, CaseMatchesNeverMapThroughAStaleFolder) {
  namespace fs = std::filesystem;
  const std::u16string path = u"C:\\case\\SUB\\f";
  fs::create_directories(HostC("Case/Sub"));
  std::ofstream(HostC("Case/Sub/f")) << "old";
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string host;      // under C
    const char* content;   // read through the Windows path; null: no file there
  } steps[] = {
      {"as created", [] {}, "Case/Sub/f", "old"},
      {"folder renamed aside, recreated in other case",
       [&] {
         fs::rename(HostC("Case/Sub"), HostC("Case/Old"));
         fs::create_directory(HostC("Case/sUB"));
         std::ofstream(HostC("Case/sUB/f")) << "new";
       },
       "Case/sUB/f", "new"},
      {"folder removed", [&] { fs::remove_all(HostC("Case/sUB")); }, "Case/SUB/f", nullptr},
      {"exact name created beside an old match",
       [&] {
         fs::rename(HostC("Case/Old"), HostC("Case/sub"));
         fs::create_directory(HostC("Case/SUB"));
         std::ofstream(HostC("Case/SUB/f")) << "exact";
       },
       "Case/SUB/f", "exact"},
      {"parent renamed away", [&] { fs::rename(HostC("Case"), HostC("Moved")); }, "case/SUB/f", nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    EXPECT_EQ(wfs::ToHost(path), HostC(s.host));
    std::vector<uint8_t> got;
    EXPECT_EQ(wfs::ReadAll(path, got), s.content != nullptr);
    if (s.content) {
      EXPECT_EQ(std::string(got.begin(), got.end()), s.content);
    }
  }
}

// Another process may rewrite the settings file at any time: a mount it adds or drops
// counts from the next mapping on.
TEST_F(FileSystemTest, MountTableFollowsTheSettingsFile) {
  const std::string conf = root_ + "/platform.conf";
  EXPECT_EQ(wfs::ToHost(u"D:\\x"), "");
  std::ofstream(conf, std::ios::app) << "mount.D:\\=" << root_ << "/D\n";
  EXPECT_EQ(wfs::ToHost(u"D:\\x"), root_ + "/D/x");
  EXPECT_EQ(wfs::FromHost(root_ + "/D/x"), u"D:\\x");
  std::ofstream(conf, std::ios::trunc) << "mount.D:\\=" << root_ << "/E\n";
  EXPECT_EQ(wfs::ToHost(u"D:\\x"), root_ + "/E/x");
  std::filesystem::remove(conf);
  EXPECT_EQ(wfs::ToHost(u"D:\\x"), "");
  EXPECT_EQ(wfs::ToHost(u"C:\\x"), root_ + "/C/x");
}

// A walk's listing keeps its host folder; an entry opens through it as it is now.
TEST_F(FileSystemTest, ListedEntriesOpenAsTheyAreNow) {
  namespace fs = std::filesystem;
  fs::create_directories(HostC("L/sub"));
  std::ofstream(HostC("L/b.txt")) << "12345";
  std::ofstream(HostC("L/A.txt")) << "a";
  std::ofstream(HostC("L/gone.txt")) << "g";
  std::ofstream(HostC("L/swapped.txt")) << "s";
  std::ofstream(HostC("outside.txt")) << "secret";
  ASSERT_EQ(::mkfifo(HostC("L/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(HostC("outside.txt").c_str(), HostC("L/link").c_str()), 0);
  wfs::FolderListing listing;
  ASSERT_TRUE(wfs::ListFolder(u"c:\\l\\", listing));
  EXPECT_EQ(listing.host, HostC("L"));
  EXPECT_EQ(listing.folder, u"c:\\l");
  std::vector<std::pair<std::u16string, DWORD>> kinds;
  for (const auto& e : listing.entries) kinds.emplace_back(e.name, e.attributes);
  const std::vector<std::pair<std::u16string, DWORD>> expected{
      {u"A.txt", win::FILE_ATTRIBUTE_ARCHIVE},      {u"b.txt", win::FILE_ATTRIBUTE_ARCHIVE},
      {u"gone.txt", win::FILE_ATTRIBUTE_ARCHIVE},   {u"link", win::FILE_ATTRIBUTE_REPARSE_POINT},
      {u"sub", win::FILE_ATTRIBUTE_DIRECTORY},      {u"swapped.txt", win::FILE_ATTRIBUTE_ARCHIVE}};
  EXPECT_EQ(kinds, expected);

  fs::remove(HostC("L/gone.txt"));
  fs::remove(HostC("L/swapped.txt"));
  ASSERT_EQ(::symlink(HostC("outside.txt").c_str(), HostC("L/swapped.txt").c_str()), 0);
  wfs::InjectInUse(u"C:\\L\\A.txt", true);
  struct Case {
    const char16_t* name;
    bool opens;
    DWORD error;
  } cases[] = {
      {u"b.txt", true, 0},
      {u"A.txt", false, win::ERROR_SHARING_VIOLATION},
      {u"gone.txt", false, win::ERROR_FILE_NOT_FOUND},
      {u"swapped.txt", false, win::ERROR_CANT_RESOLVE_FILENAME},
      {u"link", false, win::ERROR_CANT_RESOLVE_FILENAME},
      {u"pipe", false, win::ERROR_ACCESS_DENIED},  // never blocks on a FIFO
      {u"sub", false, win::ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.name));
    wfs::File f;
    EXPECT_EQ(f.OpenListed(listing, c.name), c.opens);
    if (!c.opens) {
      EXPECT_EQ(win::GetLastError(), c.error);
    }
  }
  wfs::InjectInUse(u"C:\\L\\A.txt", false);
  wfs::File f;
  ASSERT_TRUE(f.OpenListed(listing, u"b.txt"));
  EXPECT_EQ(f.Path(), u"c:\\l\\b.txt");
  EXPECT_EQ(f.Id().size, 5u);
  struct stat st {};
  ASSERT_EQ(::stat(HostC("L/b.txt").c_str(), &st), 0);
  EXPECT_EQ(f.Id().index, static_cast<uint64_t>(st.st_ino));
  // A link to a folder is not listed through.
  ASSERT_EQ(::symlink(HostC("L").c_str(), HostC("linkdir").c_str()), 0);
  EXPECT_FALSE(wfs::ListFolder(u"C:\\linkdir", listing));
  EXPECT_FALSE(wfs::ListFolder(u"C:\\L\\b.txt", listing));
}

}  // namespace

namespace sparse {

// A file of `length` bytes holding `head` at its start and `tail` at its end, the rest a hole.
void MakeSparse(const std::string& host, uint64_t length, const std::string& head, const std::string& tail) {
  std::ofstream(host, std::ios::binary) << head;
  ASSERT_EQ(::truncate(host.c_str(), static_cast<off_t>(length)), 0);
  std::fstream f(host, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(length - tail.size()));
  f << tail;
}

// Bytes the file takes on disk.
uint64_t Allocated(const std::string& host) {
  struct stat st {};
  return ::stat(host.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : UINT64_MAX;
}

}  // namespace sparse

// A copy keeps the holes of a sparse file: as long as the source, the same bytes where
// data stands, and no more room on disk than the source takes.
TEST_F(FileSystemTest, CopyKeepsHoles) {
  constexpr uint64_t kLength = uint64_t(1) << 30;
  const std::string head = "head of the file", tail = "its tail";
  sparse::MakeSparse(HostC("sparse"), kLength, head, tail);
  if (sparse::Allocated(HostC("sparse")) > (1u << 20)) GTEST_SKIP() << "this file system fills holes";
  ASSERT_TRUE(wfs::CopyFile(u"C:\\sparse", u"C:\\copy", true));
  EXPECT_EQ(std::filesystem::file_size(HostC("copy")), kLength);
  EXPECT_LE(sparse::Allocated(HostC("copy")), 1u << 20);
  std::ifstream in(HostC("copy"), std::ios::binary);
  std::string got(head.size(), '\0');
  in.read(got.data(), static_cast<std::streamsize>(got.size()));
  EXPECT_EQ(got, head);
  in.seekg(static_cast<std::streamoff>(kLength / 2));
  in.read(got.data(), 4);
  EXPECT_EQ(got.substr(0, 4), std::string(4, '\0'));
  in.seekg(static_cast<std::streamoff>(kLength - tail.size()));
  got.assign(tail.size(), '\0');
  in.read(got.data(), static_cast<std::streamsize>(got.size()));
  EXPECT_EQ(got, tail);
}

// A whole read with a bound takes a file up to it and refuses a larger one by the
// size it claims, without reading it: a sparse giant costs no memory.
TEST_F(FileSystemTest, BoundedWholeReadRefusesLargerFiles) {
  const struct {
    const char* name;
    uint64_t length;
    uint64_t bound;
    bool read;
  } cases[] = {
      {"under the bound", 100, 1000, true},
      {"at the bound", 1000, 1000, true},
      {"one byte over", 1001, 1000, false},
      {"a sparse 3 GiB file", uint64_t(3) << 30, 4u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sparse::MakeSparse(HostC("f"), c.length, "x", "y");
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_EQ(wfs::ReadAll(u"C:\\f", out, c.bound), c.read);
    if (c.read) {
      EXPECT_EQ(out.size(), c.length);
    } else {
      EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_TOO_LARGE);
      EXPECT_TRUE(out.empty());
    }
  }
}
