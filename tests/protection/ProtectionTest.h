#pragma once
// Fixture of the protection tests: a fresh machine root, the program installed
// under C:\Program Files\Tovin\Vantrel, and the process log written as plain
// text into the root so tests can read the lines back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/LogFile.h"
#include "platform/fs/FileSystem.h"
#include "platform/module/Module.h"
#include "support/MachineRoot.h"

namespace testsupport {

inline constexpr char16_t kProgramDir[] = u"C:\\Program Files\\Tovin\\Vantrel";

class ProtectionTest : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ASSERT_TRUE(wfs::CreateDirectoryTree(kProgramDir));
    ASSERT_TRUE(wfs::CreateDirectoryTree(CString(kProgramDir) + u"\\Log"));
    mod::SetModuleFileNameOverride(CString(kProgramDir) + u"\\TovService.exe");
    LogFileSettings s;
    s.path = u"C:\\test.log";
    s.invert = false;
    s.flags = 0;
    ASSERT_TRUE(CLogFile::GetInstance()->Open(s));
  }
  void TearDown() override {
    CLogFile::GetInstance()->Close();
    mod::SetModuleFileNameOverride(u"");
    MachineRootTest::TearDown();
  }
  // Everything logged so far (UTF-8, CR LF line ends).
  std::string LogText() const {
    std::vector<uint8_t> b;
    wfs::ReadAll(u"C:\\test.log", b);
    return std::string(b.begin(), b.end());
  }
  static CString ProgramPath(WStr name) { return CString(kProgramDir) + u"\\" + CString(name); }
  static CString LogDir() { return CString(kProgramDir) + u"\\Log\\"; }
  static std::vector<uint8_t> ReadBytes(WStr path) {
    std::vector<uint8_t> b;
    wfs::ReadAll(path, b);
    return b;
  }
  static bool WriteBytes(WStr path, const std::vector<uint8_t>& b) { return wfs::WriteAtomic(path, b); }
};

}  // namespace testsupport
