#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "common/FileInfo.h"
#include "common/Md5.h"
#include "platform/pe/PeImage.h"
#include "platform/pe/VersionInfo.h"
#include "platform/fs/FileSystem.h"
#include "platform/text/Format.h"
#include "support/MachineRoot.h"
#include "support/VersionResourceBuilder.h"

namespace {

using testsupport::MachineRootTest;
using testsupport::VersionResourceBuilder;

class FileInfoTest : public MachineRootTest {
 protected:
  void TearDown() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    MachineRootTest::TearDown();
  }
  static std::vector<uint8_t> Fixture() {
    // Two translations: only the second has a FileVersion; both have a ProductVersion.
    return VersionResourceBuilder::Image(VersionResourceBuilder::Block(
        {{0x0411, 0x04B0, {{u"ProductVersion", u"6.0.1.2"}}},
         {0x0409, 0x04B0, {{u"FileVersion", u"6.0.3.4"}, {u"ProductVersion", u"6.0.5.6"}}}},
        {{0x0411, 0x04B0}, {0x0409, 0x04B0}}));
  }
  void SetTimes(const std::string& rel, int64_t write, int64_t access) {
    struct timespec ts[2] = {{access, 0}, {write, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, HostC(rel).c_str(), ts, 0), 0);
  }
  static CString Md5Of(const std::vector<uint8_t>& b) {
    Md5Context ctx;
    Md5Init(ctx);
    Md5Update(ctx, b.data(), b.size());
    Md5Final(ctx);
    CString hex;
    for (uint8_t x : ctx.digest) hex += Format(u"%02X", x);
    return hex;
  }
};

constexpr int64_t k20240301_120000 = 1709294400;  // 2024-03-01 12:00:00 UTC

TEST_F(FileInfoTest, PeFixtureVersionSizeAndTimes) {
  const auto image = Fixture();
  ASSERT_TRUE(wfs::CreateDirectoryTree(u"C:\\Program Files\\Tovin"));
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\Program Files\\Tovin\\TovService.exe", image));
  // An access time after the file's change time, so reading the file does not move it.
  const int64_t before = std::time(nullptr);
  const int64_t access = before + 3600;
  SetTimes("Program Files/Tovin/TovService.exe", k20240301_120000, access);
  CFileInfo fi;
  ASSERT_TRUE(fi.Load(u"c:\\program files\\tovin\\TOVSERVICE.EXE"));
  EXPECT_EQ(fi.m_path, u"c:\\program files\\tovin\\TOVSERVICE.EXE");
  EXPECT_EQ(fi.m_name, u"TOVSERVICE.EXE");
  EXPECT_EQ(fi.m_size, image.size());
  EXPECT_EQ(fi.m_md5, Md5Of(image));
  EXPECT_EQ(fi.m_fileVersion, u"6.0.3.4");     // the first translation that has one
  EXPECT_EQ(fi.m_productVersion, u"6.0.1.2");  // likewise
  EXPECT_EQ(CFileInfo::GetProductVersion(u"C:\\Program Files\\Tovin\\TovService.exe"), u"6.0.5.6");  // the last
  EXPECT_EQ(fi.m_lastWrite, (_DATE_TIME{2024, 3, 1, 12, 0, 0}));
  _DATE_TIME accessFields{};
  DateUtil::FromTime64(accessFields, access);  // TZ is UTC here
  EXPECT_EQ(fi.m_lastAccess, accessFields);
  // The creation time is when the test made the file.
  struct tm c {};
  c.tm_year = fi.m_created.year - 1900;
  c.tm_mon = fi.m_created.month - 1;
  c.tm_mday = fi.m_created.day;
  c.tm_hour = fi.m_created.hour;
  c.tm_min = fi.m_created.minute;
  c.tm_sec = fi.m_created.second;
  EXPECT_LE(std::llabs(static_cast<long long>(::timegm(&c)) - before), 60);
  EXPECT_EQ(fi.m_file.IsOpen(), false);  // open only while Load runs
}

TEST_F(FileInfoTest, TimesAreTheUtcClockFieldsWhateverTheZone) {
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\f.bin", "abc", 3));
  SetTimes("f.bin", k20240301_120000, k20240301_120000);
  ::setenv("TZ", "JST-9", 1);
  ::tzset();
  CFileInfo fi;
  ASSERT_TRUE(fi.Load(u"C:\\f.bin"));
  EXPECT_EQ(fi.m_lastWrite, (_DATE_TIME{2024, 3, 1, 12, 0, 0}));
}

TEST_F(FileInfoTest, FilesWithoutAVersionAndBadImages) {
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\plain.txt", "hello", 5));
  CFileInfo fi;
  ASSERT_TRUE(fi.Load(u"C:\\plain.txt"));
  EXPECT_EQ(fi.m_fileVersion, u"");
  EXPECT_EQ(fi.m_productVersion, u"");
  EXPECT_EQ(fi.m_size, 5u);
  EXPECT_EQ(fi.m_md5, u"5D41402ABC4B2A76B9719D911017C592");
  EXPECT_EQ(CFileInfo::GetProductVersion(u"C:\\plain.txt"), u"");
  EXPECT_EQ(CFileInfo::GetProductVersion(u"C:\\missing.exe"), u"");

  // A resource whose data lies far outside the file.
  auto image = Fixture();
  pe::PeImage parsed;
  ASSERT_TRUE(parsed.Parse(image));
  const size_t dataEntry = parsed.Sections()[1].pointerToRawData + 72;
  for (int i = 0; i < 4; ++i) image[dataEntry + i] = 0xF0;
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\bad.exe", image));
  CFileInfo bad;
  ASSERT_TRUE(bad.Load(u"C:\\bad.exe"));
  EXPECT_EQ(bad.m_fileVersion, u"");
  EXPECT_EQ(bad.m_size, image.size());
}

TEST_F(FileInfoTest, FoldersAndMissingFilesLeaveTheRecordAlone) {
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\f.bin", "abc", 3));
  CFileInfo fi;
  ASSERT_TRUE(fi.Load(u"C:\\f.bin"));
  ASSERT_TRUE(wfs::CreateDirectory(u"C:\\dir"));
  EXPECT_FALSE(fi.Load(u"C:\\dir"));
  EXPECT_FALSE(fi.Load(u"C:\\missing"));
  EXPECT_FALSE(fi.Load(u""));
  EXPECT_EQ(fi.m_path, u"C:\\f.bin");
  EXPECT_EQ(fi.m_size, 3u);
  CFileInfo fresh;
  EXPECT_EQ(fresh.m_created, DateUtil::kUnsetDate);
  EXPECT_EQ(fresh.m_size, 0u);
  EXPECT_EQ(fresh.m_md5, u"");
}

TEST_F(FileInfoTest, FilesHeldByAnotherProgram) {
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\held.bin", "abc", 3));
  wfs::File holder;
  ASSERT_TRUE(holder.Open(u"C:\\held.bin", wfs::Access::Read, wfs::Disposition::OpenExisting, 0));
  CFileInfo held;
  ASSERT_TRUE(held.Load(u"C:\\held.bin"));  // still a file: the record is made
  EXPECT_EQ(held.m_size, 0u);
  EXPECT_EQ(held.m_lastWrite, DateUtil::kUnsetDate);
  EXPECT_EQ(held.m_md5, u"");
}

TEST_F(FileInfoTest, OurOwnProgramsAndLibrariesAnswerWithTheProjectVersion) {
  struct Case {
    const char* built;  // under the build tree
    const char16_t* name;
  } cases[] = {
      {"/TovService", u"TovService.exe"},
      {"/tools/TovScan/TovScan.dll", u"TovScan.dll"},
      {"/tools/Texlan/Texlan1.dll", u"Texlan1.dll"},
      {"/tools/TovPatch/TovPatch.exe", u"TovPatch.exe"},
  };
  ASSERT_TRUE(wfs::CreateDirectoryTree(u"C:\\Program Files\\Tovin\\Vantrel"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.built);
    const CString path = CString(u"C:\\Program Files\\Tovin\\Vantrel\\") + c.name;
    std::error_code ec;
    std::filesystem::create_hard_link(std::string(TOV_BINARY_DIR) + c.built, wfs::ToHost(path), ec);
    if (ec) std::filesystem::copy_file(std::string(TOV_BINARY_DIR) + c.built, wfs::ToHost(path));
    CFileInfo fi;
    ASSERT_TRUE(fi.Load(path));
    EXPECT_EQ(text::ToUtf8(fi.m_fileVersion), TOV_PROJECT_VERSION);
    EXPECT_EQ(text::ToUtf8(fi.m_productVersion), TOV_PROJECT_VERSION);
    EXPECT_EQ(text::ToUtf8(CFileInfo::GetProductVersion(path)), TOV_PROJECT_VERSION);
    std::vector<uint8_t> block;
    ASSERT_TRUE(pe::GetFileVersionInfo(path, block));
    pe::VersionInfo vi;
    ASSERT_TRUE(vi.Parse(block));
    std::u16string original;
    ASSERT_TRUE(vi.QueryString(u"\\StringFileInfo\\040904b0\\OriginalFilename", original));
    EXPECT_EQ(original, c.name);
    pe::VsFixedFileInfo fixed;
    ASSERT_TRUE(vi.FixedInfo(fixed));
    EXPECT_EQ(Format(u"%u.%u.%u.%u", fixed.productVersionMS >> 16, fixed.productVersionMS & 0xFFFF,
                     fixed.productVersionLS >> 16, fixed.productVersionLS & 0xFFFF),
              text::FromUtf8(TOV_PROJECT_VERSION));
  }
}

}  // namespace
