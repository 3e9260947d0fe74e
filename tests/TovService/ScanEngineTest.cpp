// The test engine "TovScan.dll" loaded as the service loads it, through the engine
// interface only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "SigFile.h"
#include "host/RebootMoveList.h"
#include "host/VtEngine.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/PendingRename.h"
#include "platform/module/Module.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "protection/QuarantineInfoRecord.h"
#include "support/MachineRoot.h"

namespace {

namespace fs = std::filesystem;

// What the scan callback saw: detections, and every object with the status it came with.
struct Hits {
  std::atomic<int> count{0};  // detections
  CString name, path;
  // Starts at -1 so that a reported category of 0, which the handle scan expects, cannot be
  // mistaken for a field that was left unset.
  int category = -1;
  bool skip = false;
  std::vector<std::pair<CString, int>> objects;  // (result path, status), each call
};

// The context is the Hits passed to SetCallback, so it has to outlive the scans made with it. The
// call is logged before the status is looked at, and the record is read only for a detection.
void OnResult(VtScanResult* result, DetectionRecord* record, void* context) {
  auto* h = static_cast<Hits*>(context);
  h->objects.emplace_back(result->path, result->status);
  if (result->status != VT_STATUS_DETECTED) return;
  // Counted before the skip request, so an excluded detection still raises the count. Name, path
  // and category keep the latest detection only.
  ++h->count;
  h->name = record->malwareName;
  h->path = record->path;
  h->category = record->category;
  // The answer goes back through the result itself: with skip set, the scan of an infected file
  // returns 0 instead of VT_SCAN_MALWARE.
  if (h->skip) result->skip = 1;
}

class ScanEngineTest : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    fs::create_directories(HostC("Prog/BD/Sig0"));
    fs::create_directories(HostC("Prog/Quarantine"));
    fs::create_directories(HostC("Data"));
    fs::copy_file(TOV_BINARY_DIR "/tools/TovScan/TovScan.dll", HostC("Prog/TovScan.dll"));
    lib_ = mod::LoadLibrary(u"C:\\Prog\\TovScan.dll");
    // A fatal assertion here ends SetUp and skips the test body, but gtest still runs TearDown,
    // which is why the pointers start as null and are checked there.
    ASSERT_NE(lib_, nullptr);
    // The lookup yields an untyped address, so the compiler cannot check the cast: the PFN types
    // have to match what the library exports.
    create_ = reinterpret_cast<PFN_CreateVtEngine>(mod::GetProcAddress(lib_, VT_EXPORT_CREATE));
    release_ = reinterpret_cast<PFN_ReleaseVtEngine>(mod::GetProcAddress(lib_, VT_EXPORT_RELEASE));
    ASSERT_TRUE(create_ && release_);
    engine_ = create_();
    ASSERT_NE(engine_, nullptr);
    opt_.bdEngineOn = 1;
    // Written with a trailing backslash, while the reload test uses a folder without one. The
    // engine takes both and hands the string back as it was given.
    opt_.bdSigDir = u"C:\\Prog\\BD\\Sig0\\";
  }
  // The engine goes before its library, because release_ and the engine's code live in that
  // library. The registry is reset so that keys set by one test do not reach the next.
  void TearDown() override {
    if (engine_) release_(engine_);
    if (lib_) mod::FreeLibrary(lib_);
    reg::ResetForTests();
    MachineRootTest::TearDown();
  }
  // Writes the standard signatures, making the folder if needed, and returns the bytes written so
  // that a test can compare sizes. The temporary stream closes at the end of its statement, so the
  // file is complete on return.
  std::string WriteSig(const std::string& rel, bool broken = false) {
    std::string data = tovscan::FormatSigFile(tovscan::StandardSignatures());
    // Flips the lowest bit of the middle byte. The length stays the same, so the damage can be
    // noticed only from the content.
    if (broken) data[data.size() / 2] ^= 0x01;
    fs::create_directories(fs::path(HostC(rel)).parent_path());
    std::ofstream(HostC(rel), std::ios::binary) << data;
    return data;
  }
  // Replaces an existing file. The folder has to exist already; SetUp makes Data.
  void Put(const std::string& rel, const std::string& content) {
    std::ofstream(HostC(rel), std::ios::binary) << content;
  }
  // A file that cannot be opened reads as an empty string.
  std::string Get(const std::string& rel) {
    std::ifstream in(HostC(rel), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  mod::HMODULE lib_ = nullptr;
  PFN_CreateVtEngine create_ = nullptr;
  PFN_ReleaseVtEngine release_ = nullptr;
  CVtEngine* engine_ = nullptr;
  VtEngineOption opt_;
};

// One engine goes through no file, a damaged file and a good file in turn, so a failed Initialize
// must leave it fit for another try.
TEST_F(ScanEngineTest, InitializeNeedsAnIntactSignatureFile) {
  EXPECT_FALSE(engine_->Initialize(&opt_));  // none yet
  EXPECT_EQ(engine_->CreateScanner(), nullptr);
  WriteSig("Prog/BD/Sig0/TovScan.sig", true);
  EXPECT_FALSE(engine_->Initialize(&opt_));
  // Overwrites the damaged file under the same name; only the content differs from the attempt
  // before.
  const std::string good = WriteSig("Prog/BD/Sig0/TovScan.sig");
  ASSERT_TRUE(engine_->Initialize(&opt_));
  EXPECT_EQ(engine_->GetSignatureSize(), good.size());
  VtEngineOption got;
  engine_->GetOption(&got);
  EXPECT_EQ(got.bdSigDir, opt_.bdSigDir);

  // A failed reload keeps what is loaded; a good one switches folders.
  VtEngineOption other = opt_;
  // Sig1 does not exist yet, so the first Reload fails. WriteSig then creates it and the same
  // options succeed.
  other.bdSigDir = u"C:\\Prog\\BD\\Sig1";
  EXPECT_FALSE(engine_->Reload(&other));
  EXPECT_EQ(engine_->GetSignatureSize(), good.size());
  WriteSig("Prog/BD/Sig1/TovScan.sig");
  EXPECT_TRUE(engine_->Reload(&other));
  engine_->GetOption(&got);
  EXPECT_EQ(got.bdSigDir, u"C:\\Prog\\BD\\Sig1");
}

TEST_F(ScanEngineTest, DetectsTheTestFileByHandleAndPathButNotACleanFile) {
  WriteSig("Prog/BD/Sig0/TovScan.sig");
  ASSERT_TRUE(engine_->Initialize(&opt_));
  // The line end makes the file 70 bytes, 68 of them the test string, so the pattern need not fill
  // the whole file.
  Put("Data/eicar.com", tovscan::EicarTestString() + "\r\n");
  Put("Data/clean.txt", "nothing to see here");
  CVtScanner* s = engine_->CreateScanner();
  ASSERT_NE(s, nullptr);
  Hits hits;
  s->SetCallback(&OnResult, &hits);

  wfs::File f;
  ASSERT_TRUE(f.Open(u"C:\\Data\\eicar.com", wfs::Access::Read, wfs::Disposition::OpenExisting));
  CString name;
  // The open handle supplies the content and the path argument the name to report, which is the
  // path the callback then sees.
  EXPECT_EQ(s->Scan(f.Fd(), u"C:\\Data\\eicar.com", &name), VT_SCAN_MALWARE);
  EXPECT_EQ(name, u"EICAR-Test-File");
  EXPECT_EQ(hits.count, 1);
  EXPECT_EQ(hits.path, u"C:\\Data\\eicar.com");
  EXPECT_EQ(hits.category, 0);

  EXPECT_EQ(s->ScanFile(u"C:\\Data\\eicar.com", 0), VT_SCAN_MALWARE);
  EXPECT_EQ(s->ScanFileBuffer(u"C:\\Data\\eicar.com", 0), VT_SCAN_MALWARE);
  // One detection by handle, one by path and one from a buffer. The clean and the missing file
  // below must leave the count at 3.
  EXPECT_EQ(hits.count, 3);
  EXPECT_EQ(s->ScanFile(u"C:\\Data\\clean.txt", 0), 0);
  EXPECT_EQ(s->ScanFile(u"C:\\Data\\missing.txt", 0), VT_SCAN_ERROR);
  EXPECT_EQ(hits.count, 3);

  // An excluded detection is not one; a size limit below the file skips it.
  hits.skip = true;
  EXPECT_EQ(s->ScanFile(u"C:\\Data\\eicar.com", 0), 0);
  // Cleared before the limit is tried, so that the 0 below can come only from the size limit: 70
  // bytes against 10.
  hits.skip = false;
  VtScanOption o;
  o.maxFileSize = 10;
  s->SetOptions(&o);
  EXPECT_EQ(s->ScanFile(u"C:\\Data\\eicar.com", 0), 0);
  // Scanners go back to the engine that made them, and before TearDown releases that engine.
  engine_->ReleaseScanner(s);
}

// A file is scanned in pieces: a pattern found across two of them, or behind a hole of
// a sparse file whose length far exceeds what it holds, is still found.
TEST_F(ScanEngineTest, PatternsAreFoundWhereverTheyStandInTheFile) {
  WriteSig("Prog/BD/Sig0/TovScan.sig");
  ASSERT_TRUE(engine_->Initialize(&opt_));
  CVtScanner* s = engine_->CreateScanner();
  ASSERT_NE(s, nullptr);
  const std::string eicar = tovscan::EicarTestString();
  // The offsets are set around a piece length of 65536. At 65536 - 30 = 65506 the first piece
  // holds 30 bytes of the 68-byte string and the next piece the other 38. In the sparse case the
  // string ends on the very last byte of the file.
  const struct {
    const char* name;
    uint64_t at;      // where the test file stands
    uint64_t length;  // of the whole file
  } cases[] = {
      {"at the start", 0, 1000},
      {"across the first piece's end", 65536 - 30, 200000},
      {"at a piece's start", 65536, 200000},
      {"at the end of a sparse 1 GiB file", (uint64_t(1) << 30) - 68, uint64_t(1) << 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = HostC("Data/f.bin");
    // Without this the string written by the previous case would survive, since truncate keeps the
    // bytes already there, and the scan could succeed on the old copy.
    fs::remove(host);
    std::ofstream(host).close();
    // Extends the empty file to its full length without writing data; the hole reads as zeros.
    ASSERT_EQ(::truncate(host.c_str(), static_cast<off_t>(c.length)), 0);
    {
      // Opened for both reading and writing because output alone would cut the file back to length
      // 0. The block closes the stream, so the string is on disk before the scan.
      std::fstream f(host, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(static_cast<std::streamoff>(c.at));
      f << eicar;
    }
    Hits hits;
    // The scanner is shared by the cases but Hits is new in each, so the callback has to be set
    // again before the old pointer is used.
    s->SetCallback(&OnResult, &hits);
    wfs::File f;
    ASSERT_TRUE(f.Open(u"C:\\Data\\f.bin", wfs::Access::Read, wfs::Disposition::OpenExisting));
    EXPECT_EQ(s->Scan(f.Fd(), u"C:\\Data\\f.bin", nullptr), VT_SCAN_MALWARE);
    // Exactly one, so a string that straddles two pieces must not be reported once for each.
    EXPECT_EQ(hits.count, 1);
  }
  // A pattern cut by a piece's end and not completed is no detection.
  const std::string host = HostC("Data/f.bin");
  fs::remove(host);
  {
    std::ofstream out(host, std::ios::binary);
    // The first 30 bytes of the string end exactly at 65536 and the next piece goes on with 'b',
    // so whatever the engine carries over from the first piece must not count as a match.
    out << std::string(65536 - 30, 'a') << eicar.substr(0, 30) << std::string(100, 'b');
  }
  Hits hits;
  s->SetCallback(&OnResult, &hits);
  EXPECT_EQ(s->ScanFile(u"C:\\Data\\f.bin", 0), 0);
  EXPECT_EQ(hits.count, 0);
  engine_->ReleaseScanner(s);
}

// On-demand progress follows the callback: it hears of every object scanned, clean
// ones included, and of each detection once.
TEST_F(ScanEngineTest, EveryScannedObjectReachesTheCallback) {
  WriteSig("Prog/BD/Sig0/TovScan.sig");
  ASSERT_TRUE(engine_->Initialize(&opt_));
  Put("Data/eicar.com", tovscan::EicarTestString());
  Put("Data/clean.txt", "nothing to see here");
  HKEY k = nullptr;
  ASSERT_EQ(win::RegCreateKeyEx(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test", 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr,
                                &k, nullptr),
            win::ERROR_SUCCESS);
  ASSERT_EQ(reg::SetValue(k, u"Good", win::REG_SZ, reg::SzBytes(u"harmless")), win::ERROR_SUCCESS);
  win::RegCloseKey(k);
  // ScanRegistry takes the root key as an integer, hence the cast.
  const auto hklm = reinterpret_cast<uintptr_t>(win::HKEY_LOCAL_MACHINE);
  // The lambdas in the table capture these by reference, so they have to live as long as the
  // table.
  const CString clean = u"C:\\Data\\clean.txt", eicar = u"C:\\Data\\eicar.com";

  // One way of scanning, with the return value and the exact callback calls it must give. A
  // sizeLimit of 0 means no limit, and rows that need neither a limit nor an exclusion leave the
  // last two fields out.
  struct Case {
    const char* what;
    std::function<int(CVtScanner*)> scan;
    int result;
    std::vector<std::pair<CString, int>> objects;
    uint64_t sizeLimit = 0;
    bool skip = false;
  } cases[] = {
      {"clean file by handle",
       [&](CVtScanner* s) {
         wfs::File f;
         f.Open(clean, wfs::Access::Read, wfs::Disposition::OpenExisting);
         return s->Scan(f.Fd(), clean, nullptr);
       },
       0, {{clean, VT_STATUS_CLEAN}}},
      {"clean file by path", [&](CVtScanner* s) { return s->ScanFile(clean, 0); }, 0, {{clean, VT_STATUS_CLEAN}}},
      {"clean file from a buffer", [&](CVtScanner* s) { return s->ScanFileBuffer(clean, 0); }, 0,
       {{clean, VT_STATUS_CLEAN}}},
      {"clean registry value", [&](CVtScanner* s) { return s->ScanRegistry(hklm, u"SOFTWARE\\Test", u"Good", 0, 0); }, 0,
       {{u"SOFTWARE\\Test\\Good", VT_STATUS_CLEAN}}},
      {"detection, once", [&](CVtScanner* s) { return s->ScanFile(eicar, 0); }, VT_SCAN_MALWARE,
       {{eicar, VT_STATUS_DETECTED}}},
      {"excluded detection: no clean report besides", [&](CVtScanner* s) { return s->ScanFile(eicar, 0); }, 0,
       {{eicar, VT_STATUS_DETECTED}}, 0, true},
      {"over the size limit: seen, not read", [&](CVtScanner* s) { return s->ScanFile(eicar, 0); }, 0,
       {{eicar, VT_STATUS_NOTHING}}, 10},
      {"missing file: nothing scanned", [&](CVtScanner* s) { return s->ScanFile(u"C:\\Data\\none", 0); },
       VT_SCAN_ERROR, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new scanner for each row keeps the limit and callback of one row from reaching the next.
    CVtScanner* s = engine_->CreateScanner();
    ASSERT_NE(s, nullptr);
    Hits hits;
    hits.skip = c.skip;
    s->SetCallback(&OnResult, &hits);
    VtScanOption o;
    o.maxFileSize = c.sizeLimit;
    s->SetOptions(&o);
    EXPECT_EQ(c.scan(s), c.result);
    // Compares the whole list, so an extra call, a missing one or a wrong status fails. The
    // excluded detection must show one DETECTED entry and no CLEAN entry after it.
    EXPECT_EQ(hits.objects, c.objects);
    engine_->ReleaseScanner(s);
  }
}

// A value is looked at itself and through the file it names; a service's key (flag 1)
// through the program its ImagePath names.
TEST_F(ScanEngineTest, RegistryItemsLeadToTheFilesTheyName) {
  WriteSig("Prog/BD/Sig0/TovScan.sig");
  ASSERT_TRUE(engine_->Initialize(&opt_));
  for (const char* f : {"Data/with space/bad.exe", "Data/svc.exe", "Windows/system32/drivers/drv.sys"}) {
    fs::create_directories(fs::path(HostC(f)).parent_path());
    std::ofstream(HostC(f), std::ios::binary) << tovscan::EicarTestString();
  }
  std::ofstream(HostC("Data/fine.exe"), std::ios::binary) << "fine";
  // Creates the key, and writes a value only if a name or some text is given; two empty strings
  // leave a key without values. It returns void, as ASSERT_EQ requires, and a failed assertion
  // ends just this lambda.
  auto set = [](const CString& key, const CString& name, const CString& value) {
    HKEY k = nullptr;
    ASSERT_EQ(win::RegCreateKeyEx(win::HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr,
                                  &k, nullptr),
              win::ERROR_SUCCESS);
    if (!name.empty() || !value.empty()) {
      ASSERT_EQ(reg::SetValue(k, name, win::REG_SZ, reg::SzBytes(value)), win::ERROR_SUCCESS);
    }
    win::RegCloseKey(k);
  };
  const CString run = u"SOFTWARE\\Run", svc = u"SYSTEM\\CurrentControlSet\\Services\\";
  set(run, u"Quoted", u"\"C:\\Data\\with space\\bad.exe\" /x");
  set(run, u"Fine", u"C:\\Data\\fine.exe");
  set(run, u"Gone", u"C:\\Data\\gone.exe -a");
  set(svc + u"Svc", u"ImagePath", u"C:\\Data\\svc.exe -k netsvcs");
  set(svc + u"Drv", u"ImagePath", u"\\SystemRoot\\system32\\drivers\\drv.sys");
  set(svc + u"NoImage", u"", u"");
  // With flag 0 the value is named; with flag 1 it stays empty, since ImagePath is used. A named
  // file that is gone, or a service without ImagePath, gives 0, whereas a key that does not exist
  // gives VT_SCAN_ERROR.
  struct Case {
    const char* what;
    CString key, value;
    uint8_t flag;
    int result;
    CString detected;  // "" for none
  } cases[] = {
      {"a quoted command line with blanks", run, u"Quoted", 0, VT_SCAN_MALWARE, u"C:\\Data\\with space\\bad.exe"},
      {"a clean file", run, u"Fine", 0, 0, u""},
      {"a file that is gone: the value alone", run, u"Gone", 0, 0, u""},
      {"a service's program with arguments", svc + u"Svc", u"", 1, VT_SCAN_MALWARE, u"C:\\Data\\svc.exe"},
      {"a driver under the system root", svc + u"Drv", u"", 1, VT_SCAN_MALWARE,
       u"C:\\Windows\\system32\\drivers\\drv.sys"},
      {"a service without a program", svc + u"NoImage", u"", 1, 0, u""},
      {"a service that is not there", svc + u"Missing", u"", 1, VT_SCAN_ERROR, u""},
  };
  const auto root = reinterpret_cast<uintptr_t>(win::HKEY_LOCAL_MACHINE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CVtScanner* s = engine_->CreateScanner();
    ASSERT_NE(s, nullptr);
    Hits hits;
    s->SetCallback(&OnResult, &hits);
    EXPECT_EQ(s->ScanRegistry(root, c.key, c.value, c.flag, 0), c.result);
    EXPECT_EQ(hits.count, c.detected.empty() ? 0 : 1);
    // The detection carries the path of the file, not of the registry item. Where none is
    // expected, hits.path is still empty and equals the empty string in the table.
    EXPECT_TRUE(text::EqualsNoCase(hits.path, c.detected)) << text::ToUtf8(hits.path);
    engine_->ReleaseScanner(s);
  }
}

TEST_F(ScanEngineTest, RegistryValuesAndRunningProgramsAreScanned) {
  WriteSig("Prog/BD/Sig0/TovScan.sig");
  ASSERT_TRUE(engine_->Initialize(&opt_));
  CVtScanner* s = engine_->CreateScanner();
  ASSERT_NE(s, nullptr);
  Hits hits;
  s->SetCallback(&OnResult, &hits);

  HKEY k = nullptr;
  ASSERT_EQ(win::RegCreateKeyEx(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test", 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr,
                                &k, nullptr),
            win::ERROR_SUCCESS);
  ASSERT_EQ(reg::SetValue(k, u"Bad", win::REG_SZ, reg::SzBytes(text::FromUtf8(tovscan::EicarTestString()))),
            win::ERROR_SUCCESS);
  ASSERT_EQ(reg::SetValue(k, u"Good", win::REG_SZ, reg::SzBytes(u"harmless")), win::ERROR_SUCCESS);
  win::RegCloseKey(k);
  const auto root = reinterpret_cast<uintptr_t>(win::HKEY_LOCAL_MACHINE);
  EXPECT_EQ(s->ScanRegistry(root, u"SOFTWARE\\Test", u"Bad", 0, 0), VT_SCAN_MALWARE);
  // A detection in the value itself is reported as key and value name, without the root key.
  EXPECT_EQ(hits.path, u"SOFTWARE\\Test\\Bad");
  EXPECT_EQ(s->ScanRegistry(root, u"SOFTWARE\\Test", u"Good", 0, 0), 0);
  EXPECT_EQ(s->ScanRegistry(root, u"SOFTWARE\\Test", u"Missing", 0, 0), VT_SCAN_ERROR);

  // A running program whose file carries the test string.
  EXPECT_EQ(s->SystemScan(), 0);
  // A real program is needed because it has to run. The string is appended behind its end, where
  // it does not disturb loading, and this is done before the start, as a running program's file
  // cannot be opened for writing.
  fs::copy_file("/bin/sleep", HostC("Data/sleepy.exe"));
  { std::ofstream(HostC("Data/sleepy.exe"), std::ios::binary | std::ios::app) << tovscan::EicarTestString(); }
  fs::permissions(HostC("Data/sleepy.exe"), fs::perms::owner_all);
  proc::Process p;
  // The argument keeps the program asleep for 30 seconds, long enough to be running when
  // SystemScan looks.
  ASSERT_TRUE(proc::Create(u"", u"\"C:\\Data\\sleepy.exe\" 30", {}, &p));
  // The registry value above has already raised the count to 1.
  hits.count = 0;
  EXPECT_EQ(s->SystemScan(), VT_SCAN_MALWARE);
  EXPECT_EQ(hits.count, 1);
  EXPECT_EQ(hits.path, u"C:\\Data\\sleepy.exe");
  // The program is stopped and waited for, so that it does not outlive the test whose files it
  // runs from.
  p.Terminate(1);
  p.Wait(10000);
  engine_->ReleaseScanner(s);
}

// Four threads scan, each with its own scanner, while the main thread reloads the same signatures.
// No callback is set; the return values alone are counted.
TEST_F(ScanEngineTest, ScannersOfSeveralThreadsWorkAtOnceWhileTheEngineReloads) {
  WriteSig("Prog/BD/Sig0/TovScan.sig");
  ASSERT_TRUE(engine_->Initialize(&opt_));
  Put("Data/eicar.com", "prefix " + tovscan::EicarTestString());
  Put("Data/clean.txt", "clean");
  std::atomic<int> detected{0}, clean{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      CVtScanner* s = engine_->CreateScanner();
      // A thread without a scanner adds nothing, so the totals fall short of 200 and the test
      // fails.
      if (!s) return;
      for (int i = 0; i < 50; ++i) {
        if (s->ScanFile(u"C:\\Data\\eicar.com", 0) == VT_SCAN_MALWARE) ++detected;
        if (s->ScanFile(u"C:\\Data\\clean.txt", 0) == 0) ++clean;
      }
      engine_->ReleaseScanner(s);
    });
  for (int i = 0; i < 20; ++i) engine_->Reload(&opt_);
  // The counters are read, and the engine released, only once the threads have finished with both.
  for (auto& t : threads) t.join();
  // 4 threads times 50 rounds; a single scan upset by a reload would make it less.
  EXPECT_EQ(detected, 200);
  EXPECT_EQ(clean, 200);
}

TEST_F(ScanEngineTest, QuarantineAndRestoreRoundTrip) {
  WriteSig("Prog/BD/Sig0/TovScan.sig");
  ASSERT_TRUE(engine_->Initialize(&opt_));
  const std::string content = tovscan::EicarTestString();
  Put("Data/eicar.com", content);
  CVtQuarantiner* q = engine_->CreateVtQuarantiner();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(engine_->CreateVtQuarantiner(), q);  // one per engine

  // The caller chooses both target names: the .aqz file takes the content and the .aqi file the
  // record that says where it came from.
  QuarantineInfoRecord item;
  item.action = TREAT_QUARANTINE;
  item.malwareName = u"EICAR-Test-File";
  item.path = u"C:\\Data\\eicar.com";
  item.aqiPath = u"C:\\Prog\\Quarantine\\2024-03-05_070809_0001.aqi";
  item.aqzPath = u"C:\\Prog\\Quarantine\\2024-03-05_070809_0001.aqz";
  ASSERT_EQ(q->Quarantine(&item), 0);
  EXPECT_FALSE(fs::exists(HostC("Data/eicar.com")));
  const std::string stored = Get("Prog/Quarantine/2024-03-05_070809_0001.aqz");
  // Scrambling changes the bytes but not the length.
  EXPECT_EQ(stored.size(), content.size());
  EXPECT_NE(stored, content);  // scrambled
  // Restoring works from the record read back from disk, not from the one in memory, so what was
  // stored has to be enough by itself.
  QuarantineInfoRecord back;
  ASSERT_TRUE(back.Read(item.aqiPath));
  EXPECT_EQ(back.path, item.path);
  EXPECT_EQ(back.aqzPath, item.aqzPath);

  // Never over an existing item.
  Put("Data/eicar.com", content);
  // Both target files are still there from the first call. The refusal must also leave the stored
  // item intact, since it is restored below.
  EXPECT_EQ(q->Quarantine(&item), -1);
  // Never over a file that came back.
  EXPECT_FALSE(q->Restore(&back));
  // Clears the original place, which is what the refused Restore was waiting for. The successful
  // one then removes both quarantine files.
  fs::remove(HostC("Data/eicar.com"));
  ASSERT_TRUE(q->Restore(&back));
  EXPECT_EQ(Get("Data/eicar.com"), content);
  EXPECT_FALSE(fs::exists(HostC("Prog/Quarantine/2024-03-05_070809_0001.aqz")));
  EXPECT_FALSE(fs::exists(HostC("Prog/Quarantine/2024-03-05_070809_0001.aqi")));
}

TEST_F(ScanEngineTest, FileInUseIsStagedForTheNextStart) {
  WriteSig("Prog/BD/Sig0/TovScan.sig");
  ASSERT_TRUE(engine_->Initialize(&opt_));
  Put("Data/busy.exe", tovscan::EicarTestString());
  wfs::File holder;
  // The last argument is the share mode: 0 shares nothing, so the file cannot be moved while
  // holder is open, which it is until the test ends.
  ASSERT_TRUE(holder.Open(u"C:\\Data\\busy.exe", wfs::Access::Read, wfs::Disposition::OpenExisting, 0));

  QuarantineInfoRecord item;
  item.malwareName = u"EICAR-Test-File";
  item.path = u"C:\\Data\\busy.exe";
  item.aqiPath = u"C:\\Prog\\Quarantine\\2024-03-05_070809_0002.aqi";
  item.aqzPath = u"C:\\Prog\\Quarantine\\2024-03-05_070809_0002.aqz";
  // 1 means staged for the next start, as against 0 for done at once and -1 for refused.
  ASSERT_EQ(engine_->CreateVtQuarantiner()->Quarantine(&item), 1);

  QuarantineInfoRecord pending;
  // Until the move has happened the record stands under a name ending in ~, and its own aqiPath
  // carries that name too.
  ASSERT_TRUE(pending.Read(u"C:\\Prog\\Quarantine\\2024-03-05_070809_0002.aqi~"));
  EXPECT_EQ(pending.aqiPath, u"C:\\Prog\\Quarantine\\2024-03-05_070809_0002.aqi~");
  CRebootMoveList list;
  ASSERT_TRUE(list.LoadFrom(u"C:\\Prog\\Quarantine\\RebootMoveFile.dat"));
  ASSERT_EQ(list.m_paths.size(), 1u);
  // The list names the file as it will be after the queued rename: still in the folder of
  // busy.exe, but under the .aqz name. It has to agree with the target of the rename checked
  // below.
  EXPECT_EQ(list.m_paths[0], u"C:\\Data\\2024-03-05_070809_0002.aqz");
  const auto queued = wfs::PendingRenames();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_TRUE(text::EqualsNoCase(queued[0].to, u"C:\\Data\\2024-03-05_070809_0002.aqz"));
  EXPECT_TRUE(fs::exists(HostC("Data/busy.exe")));  // untouched until the next start
}

}  // namespace
