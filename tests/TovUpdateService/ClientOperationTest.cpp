#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "TovUpdateService/UpdateHostFixture.h"
#include "common/Registry.h"
#include "common/SysUtil.h"
#include "common/TovUtil.h"
#include "host/ClientOperation.h"
#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "platform/shell/Shell.h"

using namespace win;

namespace {

namespace fs = std::filesystem;

class ClientOperationTest : public updtest::UpdateHostFixture {
 protected:
  void SetUp() override {
    UpdateHostFixture::SetUp();
    machine::SetSetting("os.uilanguage", "en-US");
    for (const char* dll : {"Texlan0.dll", "Texlan1.dll"})
      fs::copy_file(std::string(TOV_BINARY_DIR) + "/tools/Texlan/" + dll, HostC(std::string("Prog/") + dll));
    ASSERT_TRUE(TovUtil::LoadStringDll());
    link_ = TovUtil::LoadStringFormat(100);
    ASSERT_FALSE(link_.empty());
    desktop_ = SysUtil::GetFolderPath(shell::csidl::CSIDL_COMMON_DESKTOPDIRECTORY, true);
    menu_ = SysUtil::GetFolderPath(shell::csidl::CSIDL_COMMON_PROGRAMS, true) + u"Vantrel\\";
  }
  void TearDown() override {
    TovUtil::FreeStringDll();
    UpdateHostFixture::TearDown();
  }
  void WriteWin(const CString& path, const std::string& body) {
    ASSERT_TRUE(wfs::CreateDirectoryTree(path.substr(0, path.rfind(u'\\'))));
    std::ofstream(wfs::ToHost(path), std::ios::binary) << body;
  }
  // Every file under a folder with its content, by path below it.
  static std::map<std::string, std::string> Tree(const CString& folder) {
    std::map<std::string, std::string> out;
    const fs::path root = wfs::ToHost(folder);
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      std::ifstream in(e.path(), std::ios::binary);
      out[fs::relative(e.path(), root).string()] =
          e.is_directory() ? "<dir>" : std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
  static void SetPolicy(DWORD clientOperation, DWORD limitUninstall) {
    ASSERT_TRUE(CRegistry::SetDwordValue(CRegSettings::kKeyPath, u"ClientOperation", clientOperation));
    ASSERT_TRUE(CRegistry::SetDwordValue(CRegSettings::kKeyPath, u"ConfigLimitUninstall", limitUninstall));
  }
  void Install() {
    WriteWin(desktop_ + u"Vantrel.lnk", "desktop link");
    WriteWin(menu_ + u"Vantrel.lnk", "menu link");
    WriteWin(menu_ + link_, "uninstall link");
    WriteWin(menu_ + u"Docs\\readme.txt", "read me");
    const CString key = ClientOperation::UninstallKey();
    ASSERT_TRUE(CRegistry::SetStringValue(HKEY_LOCAL_MACHINE, key, u"UninstallString",
                                          u"\"C:\\Prog\\Setup\\un.exe\" /x \\\\srv\\"));
    ASSERT_TRUE(CRegistry::SetDwordValue(HKEY_LOCAL_MACHINE, key, u"NoModify", 1));
  }
  CString link_, desktop_, menu_;
};

TEST_F(ClientOperationTest, HideThenRestoreReturnsEverythingExactly) {
  Install();
  const auto desktopBefore = Tree(desktop_);
  const auto menuBefore = Tree(menu_);
  const CString key = ClientOperation::UninstallKey();

  SetPolicy(1, 0);
  ClientOperation::Apply();
  EXPECT_FALSE(fs::exists(wfs::ToHost(desktop_ + u"Vantrel.lnk")));
  EXPECT_FALSE(fs::exists(wfs::ToHost(menu_)));
  EXPECT_FALSE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, key));
  EXPECT_TRUE(fs::exists(HostC("Prog/Temp/QuarUninstallReg.reg")));
  EXPECT_EQ(Tree(u"C:\\Prog\\Temp\\Vantrel"), menuBefore);
  ClientOperation::Apply();  // a second hide finds nothing left to move
  EXPECT_EQ(Tree(u"C:\\Prog\\Temp\\Vantrel"), menuBefore);

  SetPolicy(0, 0);
  ClientOperation::Apply();
  EXPECT_EQ(Tree(desktop_), desktopBefore);
  EXPECT_EQ(Tree(menu_), menuBefore);
  EXPECT_EQ(CRegistry::GetStringValue(HKEY_LOCAL_MACHINE, key, u"UninstallString", u""),
            u"\"C:\\Prog\\Setup\\un.exe\" /x \\\\srv\\");
  EXPECT_EQ(CRegistry::GetDwordValue(HKEY_LOCAL_MACHINE, key, u"NoModify", 0), 1u);
  EXPECT_EQ(Tree(u"C:\\Prog\\Temp"), (std::map<std::string, std::string>{}));
}

TEST_F(ClientOperationTest, LimitUninstallHidesOnlyTheUninstallShortcutAndEntry) {
  Install();
  SetPolicy(0, 2);
  ClientOperation::Apply();
  EXPECT_TRUE(fs::exists(wfs::ToHost(menu_ + u"Vantrel.lnk")));
  EXPECT_FALSE(fs::exists(wfs::ToHost(menu_ + link_)));
  EXPECT_TRUE(fs::exists(wfs::ToHost(u"C:\\Prog\\Temp\\" + link_)));
  EXPECT_FALSE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, ClientOperation::UninstallKey()));

  SetPolicy(0, 1);
  ClientOperation::Apply();
  EXPECT_TRUE(fs::exists(wfs::ToHost(menu_ + link_)));
  EXPECT_TRUE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, ClientOperation::UninstallKey()));
}

TEST_F(ClientOperationTest, NothingIsDeletedWhoseCopyFailed) {
  Install();
  const CString key = ClientOperation::UninstallKey();
  // A folder where the .reg file must go: the export cannot be written.
  ASSERT_TRUE(wfs::CreateDirectoryTree(ClientOperation::UninstallRegFile()));
  wfs::InjectInUse(menu_ + u"Docs\\readme.txt", true);
  SetPolicy(1, 0);
  ClientOperation::Apply();
  wfs::InjectInUse(menu_ + u"Docs\\readme.txt", false);
  EXPECT_TRUE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, key));
  EXPECT_NE(Log().find("Error!! : RegisterExport.ExportRegistry() NG"), std::string::npos);
  EXPECT_TRUE(fs::exists(wfs::ToHost(menu_ + u"Docs\\readme.txt")));
  EXPECT_TRUE(fs::exists(wfs::ToHost(menu_ + u"Vantrel.lnk")));  // the folder was not emptied
  EXPECT_FALSE(fs::exists(wfs::ToHost(desktop_ + u"Vantrel.lnk")));  // its copy was whole
}

TEST_F(ClientOperationTest, RestoreKeepsAnEntryAnInstallerRecreated) {
  Install();
  SetPolicy(1, 0);
  ClientOperation::Apply();
  const CString key = ClientOperation::UninstallKey();
  ASSERT_TRUE(CRegistry::SetStringValue(HKEY_LOCAL_MACHINE, key, u"UninstallString", u"new"));
  SetPolicy(0, 0);
  ClientOperation::Apply();
  EXPECT_EQ(CRegistry::GetStringValue(HKEY_LOCAL_MACHINE, key, u"UninstallString", u""), u"new");
  EXPECT_TRUE(fs::exists(HostC("Prog/Temp/QuarUninstallReg.reg")));
}

}  // namespace
