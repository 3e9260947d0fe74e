// Boot-time maintenance at the service's start: a file the engine could only stage
// while it was in use enters quarantine, the quarantine folder is tidied, and
// nothing else is touched.
#include <gtest/gtest.h>

#include <fstream>

#include "HostRig.h"
#include "app/TovService/host/VtEngine.h"
#include "platform/archive/Archive.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/PendingRename.h"
#include "platform/module/Module.h"
#include "protection/QuarantineInfoRecord.h"

namespace {

namespace fs = std::filesystem;
using hostrig::HostRig;
using hostrig::kProg;

class BootMaintenanceE2E : public HostRig {
 protected:
  std::u16string Q(const std::u16string& name) { return kProg + u"Quarantine\\" + name; }
  std::string HostQ(const std::string& name) { return HostProg("Quarantine/" + name); }
  void Put(const std::string& host, const std::string& content) { std::ofstream(host, std::ios::binary) << content; }
  std::string Get(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // A complete item: its record, and content unless told otherwise.
  void Item(const std::string& base, int action, bool withContent) {
    QuarantineInfoRecord r;
    r.action = action;
    r.malwareName = u"Test-Malware";
    r.path = u"C:\\Data\\" + text::FromUtf8(base) + u".exe";
    r.aqiPath = Q(text::FromUtf8(base) + u".aqi");
    r.aqzPath = Q(text::FromUtf8(base) + u".aqz");
    ASSERT_TRUE(r.Write());
    if (withContent) Put(HostQ(base + ".aqz"), "scrambled " + base);
  }
  // The record of a staged file's item beside it in the staging folder.
  void Staged(const std::string& base, const char16_t* kind, const std::u16string& path) {
    QuarantineInfoRecord r;
    r.action = TREAT_QUARANTINE;
    r.malwareName = u"Test-Malware";
    r.path = path;
    r.aqiPath = Q(text::FromUtf8(base) + u".aqi");
    r.aqzPath = Q(text::FromUtf8(base) + u".aqz");
    CArchive ar;
    ASSERT_TRUE(r.Serialize(ar));
    ASSERT_TRUE(ar.StoreToFile(kProg + u"QuarStage\\" + text::FromUtf8(base) + kind));
  }
};

TEST_F(BootMaintenanceE2E, StagedFileEntersQuarantineAndTheFolderIsTidied) {
  ASSERT_TRUE(RegisterService());
  fs::create_directories(HostC("Data"));
  const std::string content = "payload of a file that was in use";
  Put(HostC("Data/busy.exe"), content);
  Put(HostC("Data/keep.txt"), "not ours");

  // The engine quarantines a file in use: it can only stage it for the next start.
  {
    mod::HMODULE lib = mod::LoadLibrary(kProg + u"TovScan.dll");
    ASSERT_NE(lib, nullptr);
    auto create = reinterpret_cast<PFN_CreateVtEngine>(mod::GetProcAddress(lib, VT_EXPORT_CREATE));
    auto release = reinterpret_cast<PFN_ReleaseVtEngine>(mod::GetProcAddress(lib, VT_EXPORT_RELEASE));
    CVtEngine* engine = create();
    VtEngineOption opt;
    opt.bdEngineOn = 1;
    opt.bdSigDir = kProg + u"BD\\Sig0\\";
    ASSERT_TRUE(engine->Initialize(&opt));
    wfs::File holder;
    ASSERT_TRUE(holder.Open(u"C:\\Data\\busy.exe", wfs::Access::Read, wfs::Disposition::OpenExisting, 0));
    QuarantineInfoRecord item;
    item.action = TREAT_QUARANTINE;
    item.malwareName = u"EICAR-Test-File";
    item.path = u"C:\\Data\\busy.exe";
    item.aqiPath = Q(u"2024-01-02_030405_0001.aqi");
    item.aqzPath = Q(u"2024-01-02_030405_0001.aqz");
    ASSERT_EQ(engine->CreateVtQuarantiner()->Quarantine(&item), 1);
    release(engine);
    mod::FreeLibrary(lib);
  }
  ASSERT_EQ(wfs::PendingRenames().size(), 1u);

  // What else lies in the quarantine folder.
  Item("2023-01-01_000000_0001", TREAT_QUARANTINE, true);   // complete: stays
  Item("2023-01-01_000000_0002", TREAT_LOG_ONLY, true);     // log only: stays with its content
  Item("2023-01-01_000000_0003", TREAT_QUARANTINE, false);  // content gone: record goes (Trash2)
  Put(HostQ("2023-01-01_000000_0004.aqz"), "orphan");        // nobody's content (Trash3)
  Put(HostQ("2023-01-01_000000_0005.aqi"), "not a record");  // unreadable: stays
  Put(HostQ("notes.txt"), "x");                              // Trash1
  fs::create_directories(HostQ("sub/deeper"));               // Trash0
  Put(HostQ("sub/deeper/f"), "x");
  // An interrupted write's temporaries, the raw bytes among them: Trash1 as well.
  Put(HostQ(".~2023-01-01_000000_0006.aqz.tmp.99.0"), "raw content");
  Put(HostQ(".~2023-01-01_000000_0006.aqi.99.1"), "half a record");
  // A file staged for a quarantine that never finished (its file never left its place),
  // one staged for a restore cut short after the engine took the item apart (it goes
  // to its place), and the owner records of an item that is there and of one that is gone.
  fs::create_directories(HostProg("QuarStage"));
  Put(HostProg("QuarStage/2023-01-01_000000_0007.src"), "staged");
  Put(HostC("Data/staged.exe"), "staged");
  Staged("2023-01-01_000000_0007", u".src.rec", u"C:\\Data\\staged.exe");
  Put(HostProg("QuarStage/2023-01-01_000000_0009.rst"), "restored");
  Staged("2023-01-01_000000_0009", u".rst.rec", u"C:\\Data\\restored.exe");
  const std::u16string owners = hostrig::kProductKey + u"\\QuarantineOwner";
  const BYTE owner[12] = {};
  ASSERT_TRUE(CRegistry::SetValue(win::HKEY_LOCAL_MACHINE, owners, u"2023-01-01_000000_0001.aqi", win::REG_BINARY,
                                  owner, sizeof owner));
  ASSERT_TRUE(CRegistry::SetValue(win::HKEY_LOCAL_MACHINE, owners, u"2023-01-01_000000_0008.aqi", win::REG_BINARY,
                                  owner, sizeof owner));

  // The machine starts again: its queued move runs before the service starts, and
  // the service's boot-time maintenance takes the staged file into quarantine.
  int code = -1;
  EXPECT_EQ(hostrig::BootMachine(&code), "reboot operations: 1 of 1 carried out\nstarted TovService\n");
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(wfs::PendingRenames().empty());
  ASSERT_TRUE(WaitForLogLine("** Boot Func end "));

  // The staged file entered quarantine: scrambled content, final record, nothing pending.
  EXPECT_FALSE(fs::exists(HostC("Data/2024-01-02_030405_0001.aqz")));
  EXPECT_FALSE(fs::exists(HostC("Data/busy.exe")));
  EXPECT_FALSE(fs::exists(HostQ("2024-01-02_030405_0001.aqi~")));
  EXPECT_FALSE(fs::exists(HostQ("RebootMoveFile.dat")));
  const std::string stored = Get(HostQ("2024-01-02_030405_0001.aqz"));
  EXPECT_EQ(stored.size(), content.size());
  EXPECT_NE(stored, content);
  QuarantineInfoRecord final;
  ASSERT_TRUE(final.Read(Q(u"2024-01-02_030405_0001.aqi")));
  EXPECT_EQ(final.aqiPath, Q(u"2024-01-02_030405_0001.aqi"));
  EXPECT_EQ(final.path, u"C:\\Data\\busy.exe");

  // Tidied as the maintenance says, and no more.
  EXPECT_TRUE(fs::exists(HostQ("2023-01-01_000000_0001.aqi")));
  EXPECT_TRUE(fs::exists(HostQ("2023-01-01_000000_0001.aqz")));
  EXPECT_TRUE(fs::exists(HostQ("2023-01-01_000000_0002.aqi")));
  EXPECT_TRUE(fs::exists(HostQ("2023-01-01_000000_0002.aqz")));
  EXPECT_FALSE(fs::exists(HostQ("2023-01-01_000000_0003.aqi")));
  EXPECT_FALSE(fs::exists(HostQ("2023-01-01_000000_0004.aqz")));
  EXPECT_TRUE(fs::exists(HostQ("2023-01-01_000000_0005.aqi")));
  EXPECT_FALSE(fs::exists(HostQ("notes.txt")));
  EXPECT_FALSE(fs::exists(HostQ("sub")));
  EXPECT_FALSE(fs::exists(HostQ(".~2023-01-01_000000_0006.aqz.tmp.99.0")));
  EXPECT_FALSE(fs::exists(HostQ(".~2023-01-01_000000_0006.aqi.99.1")));
  EXPECT_FALSE(fs::exists(HostProg("QuarStage/2023-01-01_000000_0007.src")));
  EXPECT_EQ(Get(HostC("Data/staged.exe")), "staged");
  EXPECT_EQ(Get(HostC("Data/restored.exe")), "restored");
  EXPECT_TRUE(fs::is_empty(HostProg("QuarStage")));
  EXPECT_TRUE(CRegistry::ValueExists(owners, u"2023-01-01_000000_0001.aqi"));
  EXPECT_FALSE(CRegistry::ValueExists(owners, u"2023-01-01_000000_0008.aqi"));
  EXPECT_EQ(Get(HostC("Data/keep.txt")), "not ours");

  const auto lines = LogLines();
  EXPECT_TRUE(InOrder(lines, {"** Boot Quarantine Start ",
                              "  --- Boot Move File List --------------------------------",
                              "  C:\\Data\\2024-01-02_030405_0001.aqz ",
                              "** Boot Quarantine end ",
                              "** Cheak Quarantine File start ",
                              "  Delete Trash0 : " + text::ToUtf8(Q(u"sub")) + " ",
                              "** Cheak Quarantine File end "}));
  for (const char* l : {"  Delete Trash1 : ", "  Delete Trash2 : ", "  Delete Trash3 : "}) {
    bool found = false;
    for (const auto& x : lines) found |= x.rfind(l, 0) == 0;
    EXPECT_TRUE(found) << l;
  }
}

}  // namespace
