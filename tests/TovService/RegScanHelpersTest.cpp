#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/Registry.h"
#include "ondemand/RegScanHelpers.h"
#include "platform/registry/Registry.h"
#include "support/MachineRoot.h"

using namespace win;

namespace {

constexpr const char16_t* kKey = u"SOFTWARE\\ScanHelperTest";

class RegScanHelpersTest : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    for (const char* f : {"Windows/system32/drivers/evil.sys", "Windows/system32/bad.exe", "Windows/mal.exe",
                          "Program Files/My App/app.exe", "top.exe"}) {
      std::filesystem::create_directories(std::filesystem::path(HostC(f)).parent_path());
      std::ofstream(HostC(f)) << "x";
    }
    std::filesystem::create_directories(HostC("Windows/folder.exe"));
  }
  void TearDown() override {
    reg::ResetForTests();
    MachineRootTest::TearDown();
  }
};

TEST(RegScanHelpers, RootNames) {
  const std::pair<HKEY, const char16_t*> cases[] = {
      {HKEY_CLASSES_ROOT, u"HCR"}, {HKEY_CURRENT_USER, u"HCU"},   {HKEY_LOCAL_MACHINE, u"HLM"},
      {HKEY_USERS, u"HU"},         {HKEY_CURRENT_CONFIG, u"HCC"}, {HKEY_PERFORMANCE_DATA, u""},
  };
  for (const auto& [root, name] : cases) EXPECT_EQ(GetRegRootName(root), CString(name));
}

TEST_F(RegScanHelpersTest, ListsAppendInOrderWithoutDoublingTheSeparator) {
  CRegistry::SetStringValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ScanHelperTest\\b", u"", u"x");
  CRegistry::SetStringValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ScanHelperTest\\A", u"", u"x");
  CRegistry::SetStringValue(HKEY_LOCAL_MACHINE, kKey, u"second", u"x");
  CRegistry::SetStringValue(HKEY_LOCAL_MACHINE, kKey, u"", u"x");
  std::vector<CString> keys = {u"kept"};
  ASSERT_TRUE(ListSubKeyPaths(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ScanHelperTest\\", keys));
  EXPECT_EQ(keys, (std::vector<CString>{u"kept", u"SOFTWARE\\ScanHelperTest\\A", u"SOFTWARE\\ScanHelperTest\\b"}));
  std::vector<CString> values;
  ASSERT_TRUE(ListValueNames(HKEY_LOCAL_MACHINE, kKey, values));
  EXPECT_EQ(values, (std::vector<CString>{u"second", u""}));
  EXPECT_FALSE(ListSubKeyPaths(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Missing", keys));
  EXPECT_FALSE(ListValueNames(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Missing", values));
  EXPECT_EQ(GetRegValueType(kKey, u"second"), static_cast<int>(REG_SZ));
  EXPECT_EQ(GetRegValueType(kKey, u"none"), -1);
  EXPECT_EQ(GetRegValueType(u"SOFTWARE\\Missing", u""), -1);
}

TEST_F(RegScanHelpersTest, RegisteredFilePathResolvesCommandLinesAndPrefixes) {
  struct Case {
    const char* what;
    DWORD type;
    const char16_t* data;
    const char16_t* path;  // "" when none
  };
  const Case cases[] = {
      {"quoted with blanks", REG_SZ, u"\"C:\\Program Files\\My App\\app.exe\" -s",
       u"C:\\Program Files\\My App\\app.exe"},
      {"unquoted program part", REG_EXPAND_SZ, u"C:\\Windows\\mal.exe /run", u"C:\\Windows\\mal.exe"},
      {"native prefix", REG_SZ, u"\\??\\C:\\Windows\\mal.exe", u"C:\\Windows\\mal.exe"},
      {"kernel SystemRoot", REG_EXPAND_SZ, u"\\SystemRoot\\system32\\drivers\\evil.sys",
       u"C:\\Windows\\system32\\drivers\\evil.sys"},
      {"SystemRoot variable", REG_EXPAND_SZ, u"%SystemRoot%\\system32\\bad.exe", u"C:\\Windows\\system32\\bad.exe"},
      {"SYSTEM variable", REG_EXPAND_SZ, u"%SYSTEM%\\bad.exe", u"C:\\Windows\\system32\\bad.exe"},
      {"prefixes are case-sensitive", REG_EXPAND_SZ, u"%systemroot%\\mal.exe", u""},
      {"bare driver name", REG_SZ, u"evil.sys", u"C:\\Windows\\system32\\drivers\\evil.sys"},
      {"system drive root", REG_SZ, u"top.exe", u"C:\\top.exe"},
      {"relative to the system folder", REG_SZ, u"system32\\bad.exe", u"C:\\Windows\\system32\\bad.exe"},
      {"missing file", REG_SZ, u"C:\\Windows\\gone.exe", u""},
      {"a folder", REG_SZ, u"folder.exe", u""},
      {"empty text", REG_SZ, u"", u""},
      {"not a string", REG_MULTI_SZ, u"C:\\top.exe", u""},
  };
  for (const auto& c : cases) {
    const auto bytes = reg::SzBytes(c.data);
    ASSERT_TRUE(CRegistry::SetValue(HKEY_LOCAL_MACHINE, kKey, u"v", c.type, bytes.data(),
                                    static_cast<DWORD>(bytes.size())));
    CString path = u"untouched";
    const bool ok = GetRegisteredFilePath(kKey, u"v", path);
    EXPECT_EQ(ok, *c.path != 0) << c.what;
    if (ok) {
      EXPECT_EQ(path, CString(c.path)) << c.what;
    }
  }
  CString path;
  EXPECT_FALSE(GetRegisteredFilePath(u"SOFTWARE\\Missing", u"v", path));
}

TEST_F(RegScanHelpersTest, KeyRepairGivesSystemBackAKeyThatDeniesIt) {
  const CString other = u"S-1-5-21-1-2-3-1001";
  struct Case {
    const char* what;
    KeyAcl acl;
    bool firstOpenFails;
  };
  const Case cases[] = {
      {"deny SYSTEM",
       {true, false,
        {{ACCESS_DENIED_ACE_TYPE, 0, KEY_ALL_ACCESS, "S-1-5-18"},
         {ACCESS_ALLOWED_ACE_TYPE, 0, KEY_READ, "S-1-5-21-1-2-3-1001"}}},
       true},
      {"deny Everyone after an allow",
       {true, false,
        {{ACCESS_ALLOWED_ACE_TYPE, 0, KEY_READ, "S-1-5-21-1-2-3-1001"},
         {ACCESS_DENIED_ACE_TYPE, 3, KEY_QUERY_VALUE, "S-1-1-0"},
         {ACCESS_DENIED_ACE_TYPE, 0, KEY_ALL_ACCESS, "S-1-5-32-544"}}},
       true},
      {"empty list grants nothing", {true, false, {}}, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(CRegistry::SetStringValue(HKEY_LOCAL_MACHINE, kKey, u"v", u"x"));
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &h), 0);
    ASSERT_EQ(RegSetKeyAcl(h, c.acl), 0) << c.what;
    RegCloseKey(h);
    h = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &h) != 0, c.firstOpenFails) << c.what;
    if (h) RegCloseKey(h);

    h = nullptr;
    ASSERT_EQ(OpenKeyWithRepair(kKey, h), 0) << c.what;
    ASSERT_NE(h, nullptr);
    RegCloseKey(h);

    KeyAcl after;
    ASSERT_EQ(GetNamedKeyAcl(u"MACHINE\\SOFTWARE\\ScanHelperTest", after), 0);
    EXPECT_TRUE(after.protectedDacl) << c.what;
    for (const auto& ace : after.aces) EXPECT_NE(ace.type, ACCESS_DENIED_ACE_TYPE) << c.what;
    auto has = [&](const char* sid, DWORD mask) {
      return std::count(after.aces.begin(), after.aces.end(), Ace{ACCESS_ALLOWED_ACE_TYPE, 3, mask, sid}) == 1;
    };
    EXPECT_TRUE(has("S-1-5-32-544", KEY_ALL_ACCESS)) << c.what;
    EXPECT_TRUE(has("S-1-5-18", KEY_ALL_ACCESS)) << c.what;
    EXPECT_TRUE(has("S-1-5-32-545", KEY_READ)) << c.what;
    // Entries of other accounts survive the repair.
    const bool hadOther = std::any_of(c.acl.aces.begin(), c.acl.aces.end(),
                                      [&](const Ace& a) { return a.sid == text::ToUtf8(other); });
    EXPECT_EQ(std::count_if(after.aces.begin(), after.aces.end(),
                            [&](const Ace& a) { return a.sid == text::ToUtf8(other); }),
              hadOther ? 1 : 0)
        << c.what;
    ASSERT_TRUE(CRegistry::DeleteKeyTree(HKEY_LOCAL_MACHINE, kKey, false));
  }
}

TEST_F(RegScanHelpersTest, RepairFailsWithoutAListOrKey) {
  ASSERT_TRUE(CRegistry::SetStringValue(HKEY_LOCAL_MACHINE, kKey, u"v", u"x"));
  EXPECT_FALSE(RepairMachineKeyAcl(kKey));  // no list of its own: nothing to repair
  EXPECT_FALSE(RepairMachineKeyAcl(u"SOFTWARE\\Missing"));
  HKEY h = nullptr;
  EXPECT_NE(OpenKeyWithRepair(u"SOFTWARE\\Missing", h), 0);
  EXPECT_EQ(OpenKeyWithRepair(kKey, h), 0);
  RegCloseKey(h);
}

}  // namespace
