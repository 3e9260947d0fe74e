#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs/FileSystem.h"
#include "platform/module/Module.h"
#include "platform/process/Process.h"
#include "support/MachineRoot.h"

namespace {

// Installing over a program file must see what Windows reports as "in use": a
// running program's file and a loaded library refuse an exclusive open for writing.
class InUseTest : public testsupport::MachineRootTest {
 protected:
  static bool OpenExclusive(WStr path) {
    wfs::File f;
    return f.Open(path, wfs::Access::Write, wfs::Disposition::OpenExisting, 0);
  }
};

TEST_F(InUseTest, RunningProgramIsInUseUntilItEnds) {
  std::filesystem::create_directories(HostC("Prog"));
  std::filesystem::copy_file(TOV_BINARY_DIR "/tests/helpers/proc_helper/proc_helper", HostC("Prog/helper.exe"));
  ASSERT_TRUE(OpenExclusive(u"C:\\Prog\\helper.exe"));
  proc::Process p;
  ASSERT_TRUE(proc::Create(u"C:\\Prog\\helper.exe", u"helper.exe sleep", proc::StartOptions{}, &p));
  // posix_spawn returns once the child runs the new image.
  EXPECT_FALSE(OpenExclusive(u"C:\\Prog\\helper.exe"));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SHARING_VIOLATION);
  p.Terminate(1);
  EXPECT_EQ(p.Wait(60000), win::WAIT_OBJECT_0);
  EXPECT_TRUE(OpenExclusive(u"C:\\Prog\\helper.exe"));
}

TEST_F(InUseTest, LoadedLibraryIsInUseUntilTheLastFree) {
  std::filesystem::create_directories(HostC("Prog"));
  std::filesystem::copy_file(TOV_BINARY_DIR "/tests/helpers/ModuleFixture/ModuleFixture.so", HostC("Prog/Fixture.dll"));
  mod::HMODULE a = mod::LoadLibrary(u"C:\\Prog\\Fixture.dll");
  mod::HMODULE b = mod::LoadLibrary(u"C:\\Prog\\Fixture.dll");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(OpenExclusive(u"C:\\Prog\\Fixture.dll"));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SHARING_VIOLATION);
  // Readers that share are not refused.
  wfs::File reader;
  EXPECT_TRUE(reader.Open(u"C:\\Prog\\Fixture.dll", wfs::Access::Read, wfs::Disposition::OpenExisting, wfs::SHARE_READ));
  reader.Close();
  mod::FreeLibrary(a);
  EXPECT_FALSE(OpenExclusive(u"C:\\Prog\\Fixture.dll"));
  mod::FreeLibrary(b);
  EXPECT_TRUE(OpenExclusive(u"C:\\Prog\\Fixture.dll"));
}

}  // namespace
