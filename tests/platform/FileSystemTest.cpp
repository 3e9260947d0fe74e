#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "support/MachineRoot.h"

namespace {

using testsupport::MachineRootTest;

class FileSystemTest : public MachineRootTest {};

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

}  // namespace
