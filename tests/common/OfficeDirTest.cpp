/*
 * Registers a made-up Excel automation server and checks the folder that
 * SysUtil::GetMicrosoftOfficeDir reports for it.
 */
#include <gtest/gtest.h>

#include "common/Registry.h"
#include "common/SysUtil.h"
#include "platform/fs/FileSystem.h"
#include "support/MachineRoot.h"

namespace {

class OfficeDirTest : public testsupport::MachineRootTest {
 protected:
  // Overwrites the values of an earlier call, so a test can register a second command line.
  // ASSERT_TRUE only leaves this function on failure; the calling test goes on.
  static void Register(const CString& localServer) {
    ASSERT_TRUE(CRegistry::SetStringValue(win::HKEY_CLASSES_ROOT, u"Excel.Application\\CurVer", u"",
                                          u"Excel.Application.16"));
    ASSERT_TRUE(CRegistry::SetStringValue(win::HKEY_CLASSES_ROOT, u"Excel.Application\\CLSID", u"",
                                          u"{00024500-0000-0000-C000-000000000046}"));
    ASSERT_TRUE(CRegistry::SetStringValue(win::HKEY_CLASSES_ROOT,
                                          u"CLSID\\{00024500-0000-0000-C000-000000000046}\\LocalServer32", u"",
                                          localServer));
  }
};

TEST_F(OfficeDirTest, LongFormOfTheServersFolder) {
  ASSERT_TRUE(wfs::CreateDirectoryTree(u"C:\\Program Files\\Office"));
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\Program Files\\Office\\EXCEL.EXE", "x", 1));
  // Short folder name, different case and an argument: the answer must still be the long name as
  // created, without the argument and with a closing backslash.
  Register(u"C:\\PROGRA~1\\OFFICE\\EXCEL.EXE /automation");
  EXPECT_EQ(SysUtil::GetMicrosoftOfficeDir(), u"C:\\Program Files\\Office\\");
  // The space in "Program Files" must not be taken for the start of the arguments.
  Register(u"C:\\Program Files\\Office\\EXCEL.EXE");
  EXPECT_EQ(SysUtil::GetMicrosoftOfficeDir(), u"C:\\Program Files\\Office\\");
}

TEST_F(OfficeDirTest, NothingRegisteredOrMissingProgram) {
  EXPECT_EQ(SysUtil::GetMicrosoftOfficeDir(), u"");
  Register(u"C:\\PROGRA~1\\OFFICE\\EXCEL.EXE /automation");  // no such file
  EXPECT_EQ(SysUtil::GetMicrosoftOfficeDir(), u"");
}

}  // namespace
