/*
 * Runs ClientOperation::Apply() against a simulated Windows file system and registry, checking
 * that shortcuts and the uninstall entry can be taken out of sight and brought back unchanged. A
 * test usually creates the items with Install(), chooses hide or restore with SetPolicy(), calls
 * Apply() and compares the result. Hidden items wait below C:\Prog\Temp, and their names are kept
 * in a registry record that RecordNames() reads. The later tests alter Temp or the destinations
 * between the two passes, or plant links there, and check that only unchanged items return and
 * that nothing outside is touched.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TovUpdateService/UpdateHostFixture.h"
#include "common/ProductGuid.h"
#include "common/Registry.h"
#include "common/SysUtil.h"
#include "common/TovUtil.h"
#include "host/ClientOperation.h"
#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "platform/shell/Shell.h"
#include "platform/text/Format.h"

using namespace win;

namespace {

namespace fs = std::filesystem;

class ClientOperationTest : public updtest::UpdateHostFixture {
 protected:
  // The base fixture goes first because HostC() and the simulated file system are needed by what
  // follows. The DLLs must be in Prog before LoadStringDll() runs, and the string table must be
  // loaded before link_ can be read from it.
  void SetUp() override {
    UpdateHostFixture::SetUp();
    machine::SetSetting("os.uilanguage", "en-US");
    for (const char* dll : {"Texlan0.dll", "Texlan1.dll"})
      fs::copy_file(std::string(TOV_BINARY_DIR) + "/tools/Texlan/" + dll, HostC(std::string("Prog/") + dll));
    ASSERT_TRUE(TovUtil::LoadStringDll());
    // The uninstall shortcut's file name comes from the string table, so tests use link_ and never
    // a literal. An empty name would make menu_ + link_ mean the menu folder itself, hence the
    // assertion below.
    link_ = TovUtil::LoadStringFormat(100);
    ASSERT_FALSE(link_.empty());
    // Both folder paths are used by appending a file name directly, so they have to end in a
    // backslash. Code that needs the menu folder's own name cuts that last character off.
    desktop_ = SysUtil::GetFolderPath(shell::csidl::CSIDL_COMMON_DESKTOPDIRECTORY, true);
    menu_ = SysUtil::GetFolderPath(shell::csidl::CSIDL_COMMON_PROGRAMS, true) + u"Vantrel\\";
  }
  void TearDown() override {
    g_hStringTable = nullptr;  // the library stays loaded, as in the service
    UpdateHostFixture::TearDown();
  }
  // Creates the missing parent folders from the part before the last backslash, then replaces the
  // file's content. The path needs a backslash for that split. A failed ASSERT leaves only this
  // helper, not the calling test.
  void WriteWin(const CString& path, const std::string& body) {
    ASSERT_TRUE(wfs::CreateDirectoryTree(path.substr(0, path.rfind(u'\\'))));
    std::ofstream(wfs::ToHost(path), std::ios::binary) << body;
  }
  // Every file under a folder with its content, by path below it.
  static std::map<std::string, std::string> Tree(const CString& folder) {
    std::map<std::string, std::string> out;
    const fs::path root = wfs::ToHost(folder);
    // A missing folder and an empty one both give an empty map, so comparing with an empty map
    // does not prove that the folder is gone.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      std::ifstream in(e.path(), std::ios::binary);
      // Folders get an entry too, so a lost empty folder shows as a difference. The iterator does
      // not descend into links to folders: such a link appears as "<dir>" without its content.
      out[fs::relative(e.path(), root).string()] =
          e.is_directory() ? "<dir>" : std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
  // The pairs used here: (1, 0) hides the desktop link, the menu folder and the uninstall entry;
  // (0, 2) hides just the uninstall shortcut and entry; (0, 0) and (0, 1) restore. Nothing happens
  // until the next Apply().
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
    // The value holds quotes, backslashes and a trailing backslash, so it survives the trip
    // through the .reg file only if export and import escape and unescape alike.
    ASSERT_TRUE(CRegistry::SetStringValue(HKEY_LOCAL_MACHINE, key, u"UninstallString",
                                          u"\"C:\\Prog\\Setup\\un.exe\" /x \\\\srv\\"));
    ASSERT_TRUE(CRegistry::SetDwordValue(HKEY_LOCAL_MACHINE, key, u"NoModify", 1));
  }
  // The names the service recorded as hidden.
  static std::vector<CString> RecordNames() {
    std::vector<CString> names;
    CRegistry key;
    // A record key that cannot be opened counts as no names, so an empty result covers both a
    // removed key and a key without values.
    if (!key.Open(HKEY_LOCAL_MACHINE, ClientOperation::HiddenRecordKey(), KEY_READ)) return names;
    CString name;
    for (DWORD i = 0; key.EnumValue(i, name); ++i) names.push_back(name);
    return names;
  }
  // The counter the platform's atomic write of this process puts into its next
  // temporary name, learnt from the name one such write makes in a watched folder.
  unsigned NextAtomicWriteCounter() {
    const std::string probe = HostC("Probe");
    fs::create_directories(probe);
    // Non-blocking, so that a write producing no event makes read() return -1 and ends in the
    // failure below instead of hanging the test.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(::inotify_add_watch(fd, probe.c_str(), IN_CREATE), 0);
    // The watch must already exist here, because the temporary name is only visible through its
    // creation event.
    EXPECT_TRUE(wfs::WriteAtomic(u"C:\\Probe\\p", "p", 1));
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    const std::string prefix = ".~p." + std::to_string(::getpid()) + ".";
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      const std::string name = e->len ? e->name : "";
      // With process id 42, a created name ".~p.42.7" leaves "7" after the prefix, so 8 is
      // returned as the number the next atomic write will take.
      if (name.rfind(prefix, 0) == 0) return static_cast<unsigned>(std::stoul(name.substr(prefix.size()))) + 1;
      // Events have variable length: the fixed header is followed by e->len bytes of padded name,
      // and both must be skipped to reach the next one.
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    // ASSERT macros cannot be used in a function returning a value, so the failure is recorded and
    // 0 returned.
    ADD_FAILURE() << "no temporary name seen";
    return 0;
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
  // The whole menu folder keeps its layout under Temp\Vantrel, so the tree taken before the hide
  // can be compared directly.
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
  // A finished restore leaves neither files nor subfolders in Temp, and the check after it expects
  // the record to be empty as well.
  EXPECT_EQ(Tree(u"C:\\Prog\\Temp"), (std::map<std::string, std::string>{}));
  EXPECT_TRUE(RecordNames().empty());
}

TEST_F(ClientOperationTest, LimitUninstallHidesOnlyTheUninstallShortcutAndEntry) {
  Install();
  SetPolicy(0, 2);
  ClientOperation::Apply();
  EXPECT_TRUE(fs::exists(wfs::ToHost(menu_ + u"Vantrel.lnk")));
  EXPECT_FALSE(fs::exists(wfs::ToHost(menu_ + link_)));
  // Hidden on its own, the shortcut lies directly in Temp, not in Temp\Vantrel where a hide of the
  // whole menu folder puts it.
  EXPECT_TRUE(fs::exists(wfs::ToHost(u"C:\\Prog\\Temp\\" + link_)));
  EXPECT_FALSE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, ClientOperation::UninstallKey()));

  // A limit of 1 brings both items back just as 0 would; of the values used here only 2 hides
  // them.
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
  // The file in use makes the copy of the menu folder fail partway. The desktop link is copied
  // separately, so one Apply() shows both a failed and a successful move.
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
  // Stands for a reinstall while the entry is hidden: the key exists again with a newer value,
  // which the restore must not overwrite with the exported one.
  ASSERT_TRUE(CRegistry::SetStringValue(HKEY_LOCAL_MACHINE, key, u"UninstallString", u"new"));
  SetPolicy(0, 0);
  ClientOperation::Apply();
  EXPECT_EQ(CRegistry::GetStringValue(HKEY_LOCAL_MACHINE, key, u"UninstallString", u""), u"new");
  // The export stays in Temp because it was not imported.
  EXPECT_TRUE(fs::exists(HostC("Prog/Temp/QuarUninstallReg.reg")));
}

}  // namespace

namespace {

// %s takes the product GUID, so the section names the real uninstall key. Four backslashes in this
// literal are two in the file, which the .reg format reads as one.
const char16_t kEvilReg[] =
    u"Windows Registry Editor Version 5.00\r\n\r\n"
    u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\%s]\r\n"
    u"\"UninstallString\"=\"C:\\\\Users\\\\Public\\\\evil.exe\"\r\n";

// Files a user put into Temp while nothing was hidden: none of them is put back.
TEST_F(ClientOperationTest, WhatUsersPutIntoTempIsNeverRestored) {
  // No hide has run in this test, so these names match what a hide would leave but have no record
  // behind them.
  WriteWin(u"C:\\Prog\\Temp\\Vantrel.lnk", "planted desktop link");
  WriteWin(u"C:\\Prog\\Temp\\Vantrel\\Evil.lnk", "planted menu link");
  WriteWin(u"C:\\Prog\\Temp\\" + link_, "planted uninstall link");
  WriteWin(ClientOperation::UninstallRegFile(), text::ToUtf8(Format(kEvilReg, CString(kProductGuid))));
  SetPolicy(0, 0);
  ClientOperation::Apply();
  EXPECT_FALSE(fs::exists(wfs::ToHost(desktop_ + u"Vantrel.lnk")));
  EXPECT_FALSE(fs::exists(wfs::ToHost(menu_)));
  EXPECT_FALSE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, ClientOperation::UninstallKey()));
}

// What was hidden and changed in Temp afterwards stays out; the rest comes back.
TEST_F(ClientOperationTest, HiddenItemsChangedInTempAreNotRestored) {
  Install();
  SetPolicy(1, 0);
  ClientOperation::Apply();
  const std::string temp = HostC("Prog/Temp/");
  // Same content as hidden, but behind a link to a file only the service may read.
  WriteWin(u"C:\\Secret\\menu.lnk", "menu link");
  ASSERT_EQ(::chmod(HostC("Secret/menu.lnk").c_str(), 0600), 0);
  // create_symlink() fails on an existing name, so the hidden copy has to go first.
  fs::remove(temp + "Vantrel/Vantrel.lnk");
  fs::create_symlink(HostC("Secret/menu.lnk"), temp + "Vantrel/Vantrel.lnk");
  WriteWin(u"C:\\Prog\\Temp\\Vantrel.lnk", "changed desktop link");
  WriteWin(u"C:\\Prog\\Temp\\Vantrel\\Extra.lnk", "added menu link");
  WriteWin(ClientOperation::UninstallRegFile(), text::ToUtf8(Format(kEvilReg, CString(kProductGuid))));

  SetPolicy(0, 0);
  ClientOperation::Apply();
  EXPECT_FALSE(fs::exists(wfs::ToHost(desktop_ + u"Vantrel.lnk")));
  EXPECT_FALSE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, ClientOperation::UninstallKey()));
  // Vantrel.lnk, now a link, and the added Extra.lnk are missing, while the two untouched files
  // return: the folder is judged file by file, not as a whole.
  EXPECT_EQ(Tree(menu_), (std::map<std::string, std::string>{
                             {"Docs", "<dir>"}, {"Docs/readme.txt", "read me"}, {text::ToUtf8(link_), "uninstall link"}}));
  EXPECT_NE(Log().find("in Temp is not what was hidden, not restored"), std::string::npos);
  // Nothing of it is tried again.
  EXPECT_TRUE(RecordNames().empty());
}

// Links planted where the items go back are replaced, never written through.
TEST_F(ClientOperationTest, RestoreNeverWritesThroughALink) {
  Install();
  SetPolicy(1, 0);
  ClientOperation::Apply();
  WriteWin(u"C:\\Secret\\victim.txt", "root only");
  ASSERT_TRUE(wfs::CreateDirectoryTree(u"C:\\Secret\\dir"));
  fs::create_symlink(HostC("Secret/victim.txt"), wfs::ToHost(desktop_) + "/Vantrel.lnk");
  // Without its trailing backslash the path names the menu folder itself. The hide removed that
  // folder, so the name is free for the link.
  fs::create_symlink(HostC("Secret/dir"), wfs::ToHost(menu_.substr(0, menu_.size() - 1)));
  SetPolicy(0, 0);
  ClientOperation::Apply();
  // Menu files restored through the folder link would appear under "dir", and the desktop link's
  // content would replace "root only".
  EXPECT_EQ(Tree(u"C:\\Secret"), (std::map<std::string, std::string>{{"dir", "<dir>"}, {"victim.txt", "root only"}}));
  EXPECT_FALSE(fs::is_symlink(wfs::ToHost(desktop_) + "/Vantrel.lnk"));
  EXPECT_EQ(Tree(desktop_), (std::map<std::string, std::string>{{"Vantrel.lnk", "desktop link"}}));
  EXPECT_FALSE(fs::is_symlink(wfs::ToHost(menu_.substr(0, menu_.size() - 1))));
  EXPECT_EQ(Tree(menu_).size(), 4u);  // Vantrel.lnk, the uninstall link, Docs and its file
}

// Temp is open to users: a folder or name there replaced by a link to a place only
// the service may reach, before the hide or before the restore. Nothing outside Temp
// is written, read into what is put back, or deleted; where the link is only replaced
// by the new file the round trip stays whole.
TEST_F(ClientOperationTest, LinksPlantedInTempNeverLeadOutOfIt) {
  // One planted link per row. beforeHide rows expect a complete round trip; the others expect the
  // replaced item to be refused on restore.
  struct Row {
    const char* what;
    bool beforeHide;
    DWORD limitUninstall;
    std::string at;      // below Temp, host form; empty: the uninstall shortcut's name
    const char* target;  // below Secret; nullptr: nothing planted
    std::vector<CString> notBack;  // what must not be put back through the link
    bool atPlatformTemps = false;  // at the names the platform's own atomic write would use next
  };
  const std::vector<Row> rows = {
      {"nothing planted", true, 0, "", nullptr, {}},
      {"hidden file's name", true, 2, "", "victim.txt", {}},
      {"hidden folder", true, 0, "Vantrel", "dir", {}},
      {"folder inside the hidden folder", true, 0, "Vantrel/Docs", "dir", {}},
      {"registry file's name", true, 0, "QuarUninstallReg.reg", "victim.txt", {}},
      {"registry file's temporary name", true, 0, "QuarUninstallReg.reg", "victim.txt", {}, true},
      {"hidden file read back", false, 0, "Vantrel.lnk", "desktop.lnk", {desktop_ + u"Vantrel.lnk"}},
      {"hidden folder read back", false, 0, "Vantrel", "menu",
       {menu_ + u"Vantrel.lnk", menu_ + link_, menu_ + u"Docs\\readme.txt"}},
      {"folder inside read back", false, 0, "Vantrel/Docs", "docs", {menu_ + u"Docs\\readme.txt"}},
      {"registry file read back", false, 0, "QuarUninstallReg.reg", "evil.reg", {}},
  };
  const std::string temp = HostC("Prog/Temp/");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // All rows share one fixture, so the files, Temp, the menu and the hidden record of the
    // previous row are cleared before Install() builds a fresh state.
    fs::remove_all(HostC("Secret"));
    fs::remove_all(temp);
    fs::remove_all(wfs::ToHost(menu_));
    CRegistry::DeleteKeyTree(HKEY_LOCAL_MACHINE, ClientOperation::HiddenRecordKey(), true);
    Install();
    const auto desktopBefore = Tree(desktop_);
    const auto menuBefore = Tree(menu_);
    WriteWin(u"C:\\Secret\\victim.txt", "root only");
    ASSERT_TRUE(wfs::CreateDirectoryTree(u"C:\\Secret\\dir"));
    ASSERT_EQ(::chmod(HostC("Secret").c_str(), 0700), 0);
    const std::string at = temp + (row.at.empty() ? text::ToUtf8(link_) : row.at);
    auto plant = [&] {
      const std::string target = HostC("Secret/") + row.target;
      if (row.atPlatformTemps) {
        fs::create_directories(temp);
        const unsigned next = NextAtomicWriteCounter();
        // The hide may make other atomic writes before the registry file's, so a run of sixteen
        // numbers is covered: with next = 8, the names ending in 8 to 23.
        for (unsigned n = next; n < next + 16; ++n)
          fs::create_symlink(target, temp + ".~" + row.at + "." + std::to_string(::getpid()) + "." + std::to_string(n));
        return;
      }
      fs::create_directories(fs::path(at).parent_path());
      // After a hide, a copy of what was hidden: a read through the link would pass
      // the MD5 check.
      if (!row.beforeHide) fs::copy(at, target, fs::copy_options::recursive);
      // remove_all() deletes a link itself and not its target, and the name must be free before
      // the new link is made.
      fs::remove_all(at);
      fs::create_symlink(target, at);
    };
    // The control row has no target, and plant() would build a string from that null pointer, so
    // it must be skipped.
    if (row.beforeHide && row.target) plant();
    auto secret = Tree(u"C:\\Secret");
    // A limit of 2 is tested with ClientOperation at 0, so that the uninstall shortcut is hidden
    // by its own path and not along with the menu folder.
    SetPolicy(row.limitUninstall == 2 ? 0 : 1, row.limitUninstall);
    ClientOperation::Apply();
    EXPECT_EQ(Tree(u"C:\\Secret"), secret);
    if (!row.beforeHide) {
      plant();
      // Planting after the hide copies the hidden item into Secret, so the expected state has to
      // be taken again before the restore.
      secret = Tree(u"C:\\Secret");
    }
    // The log grows over all rows. Searching from this offset keeps an earlier row's message from
    // satisfying the check at the end.
    const size_t logFrom = Log().size();
    SetPolicy(0, 0);
    ClientOperation::Apply();
    EXPECT_EQ(Tree(u"C:\\Secret"), secret);
    if (row.beforeHide) {
      EXPECT_EQ(Tree(desktop_), desktopBefore);
      EXPECT_EQ(Tree(menu_), menuBefore);
      EXPECT_TRUE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, ClientOperation::UninstallKey()));
      continue;
    }
    for (const CString& path : row.notBack) EXPECT_FALSE(fs::exists(wfs::ToHost(path))) << text::ToUtf8(path);
    // The registry file restores a key and not a path, so its row has an empty notBack and is
    // checked here.
    if (row.at == "QuarUninstallReg.reg")
      EXPECT_FALSE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, ClientOperation::UninstallKey()));
    EXPECT_NE(Log().find("in Temp is not what was hidden, not restored", logFrom), std::string::npos);
  }
}

// An import that fails keeps the file and its record; the next pass brings the entry back.
TEST_F(ClientOperationTest, AFailedImportIsTriedAgainOnTheNextPass) {
  Install();
  SetPolicy(1, 0);
  ClientOperation::Apply();
  const CString parent = u"MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  KeyAcl readOnly;
  // A protected list takes no entries from the parent key, and its single entry grants everyone
  // read access only. The import therefore cannot create the product's key below Uninstall.
  readOnly.present = true;
  readOnly.protectedDacl = true;
  readOnly.aces.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, KEY_READ, "S-1-1-0"});
  ASSERT_EQ(SetNamedKeyAcl(parent, readOnly), ERROR_SUCCESS);
  SetPolicy(0, 0);
  ClientOperation::Apply();
  EXPECT_FALSE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, ClientOperation::UninstallKey()));
  // The export has to outlive the failed import, being the only remaining copy of the entry.
  EXPECT_TRUE(fs::exists(HostC("Prog/Temp/QuarUninstallReg.reg")));

  // A default KeyAcl lifts the restriction. The policy is still (0, 0), so the next Apply()
  // retries the restore without another SetPolicy().
  ASSERT_EQ(SetNamedKeyAcl(parent, KeyAcl{}), ERROR_SUCCESS);
  ClientOperation::Apply();
  EXPECT_EQ(CRegistry::GetStringValue(HKEY_LOCAL_MACHINE, ClientOperation::UninstallKey(), u"UninstallString", u""),
            u"\"C:\\Prog\\Setup\\un.exe\" /x \\\\srv\\");
  EXPECT_FALSE(fs::exists(HostC("Prog/Temp/QuarUninstallReg.reg")));
  EXPECT_TRUE(RecordNames().empty());
}

}  // namespace
