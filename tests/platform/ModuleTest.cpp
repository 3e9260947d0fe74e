/*
 * Checks that libraries load by Windows path, that exports and string table entries are read from
 * them, and that the running program's own path is reported. A test copies a built .so into the
 * test's machine root under a .dll name, loads it through its C: path and uses the handle until
 * FreeLibrary. Failures are judged by the null or zero result and mostly by the last error too.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs/FileSystem.h"
#include "platform/module/Module.h"
#include "support/MachineRoot.h"

namespace {

class ModuleTest : public testsupport::MachineRootTest {};

TEST_F(ModuleTest, LoadsLibraryByWindowsPathAndBindsExports) {
  std::filesystem::create_directories(HostC("Prog"));
  std::filesystem::copy_file(TOV_BINARY_DIR "/tests/helpers/ModuleFixture/ModuleFixture.so", HostC("Prog/Fixture.dll"));
  // The case differs from Prog/Fixture.dll on disk, so this passes only if the look-up ignores
  // case.
  mod::HMODULE h = mod::LoadLibrary(u"c:\\prog\\FIXTURE.DLL");
  ASSERT_NE(h, nullptr);
  auto fn = reinterpret_cast<int (*)()>(mod::GetProcAddress(h, "TovModuleFixtureAnswer"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42);
  EXPECT_EQ(mod::GetProcAddress(h, "NoSuchExport"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(mod::FreeLibrary(h));
}

TEST_F(ModuleTest, MissingOrInvalidLibraryFailsWithModNotFound) {
  EXPECT_EQ(mod::LoadLibrary(u"C:\\Prog\\Missing.dll"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_MOD_NOT_FOUND);
  // Until here the folder itself was absent; now a file exists but is no library, and the error
  // must be the same.
  ASSERT_TRUE(wfs::CreateDirectoryTree(u"C:\\Prog"));
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\Prog\\Broken.dll", "not a library", 13));
  EXPECT_EQ(mod::LoadLibrary(u"C:\\Prog\\Broken.dll"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(mod::LoadLibrary(u"C:\\Prog"), nullptr);
}

TEST_F(ModuleTest, ModuleFileNameMapsBackThroughMountsAndCanBeOverridden) {
  const CString self = mod::GetModuleFileName();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(wfs::ToHost(self), std::filesystem::canonical("/proc/self/exe").string());
  mod::SetModuleFileNameOverride(u"C:\\Program Files\\X\\TovService.exe");
  EXPECT_EQ(mod::GetModuleFileName(), u"C:\\Program Files\\X\\TovService.exe");
  EXPECT_EQ(mod::GetModuleFolder(), u"C:\\Program Files\\X\\");
  // An empty override brings the real path back.
  mod::SetModuleFileNameOverride(u"");
  EXPECT_EQ(mod::GetModuleFileName(), self);
}

}  // namespace

namespace {

class StringTableTest : public testsupport::MachineRootTest {};

TEST_F(StringTableTest, LoadStringCopiesAndCuts) {
  std::filesystem::create_directories(HostC("Prog"));
  std::filesystem::copy_file(TOV_BINARY_DIR "/tests/helpers/StringTableFixture/StringTableFixture.so",
                             HostC("Prog/Strings.dll"));
  mod::HMODULE h = mod::LoadLibrary(u"C:\\Prog\\Strings.dll");
  ASSERT_NE(h, nullptr);
  char16_t buf[64];
  EXPECT_EQ(mod::LoadString(h, 3000, buf, 64), 11);
  EXPECT_EQ(std::u16string(buf), u"Cookie scan");
  // The size counts the terminator: 7 leaves room for 6 characters, and the result is the cut
  // length, not 11.
  EXPECT_EQ(mod::LoadString(h, 3000, buf, 7), 6);
  EXPECT_EQ(std::u16string(buf), u"Cookie");
  EXPECT_EQ(mod::LoadString(h, 3001, buf, 64), 0);
  EXPECT_EQ(win::GetLastError(), mod::ERROR_RESOURCE_NAME_NOT_FOUND);
  // The buffer still held "Cookie", so a missing id must also empty it.
  EXPECT_EQ(buf[0], 0);
  EXPECT_TRUE(mod::FreeLibrary(h));
  // A library without a table has no strings.
  std::filesystem::copy_file(TOV_BINARY_DIR "/tests/helpers/ModuleFixture/ModuleFixture.so", HostC("Prog/None.dll"));
  h = mod::LoadLibrary(u"C:\\Prog\\None.dll");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(mod::LoadString(h, 100, buf, 64), 0);
  mod::FreeLibrary(h);
}

}  // namespace
