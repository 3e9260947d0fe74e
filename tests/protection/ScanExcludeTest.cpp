#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "Bytes.h"
#include "ProtectionTest.h"
#include "SignedFixtures.h"
#include "common/RegSettings.h"
#include "common/SysUtil.h"
#include "platform/machine/Machine.h"
#include "protection/ExclusionListFile.h"
#include "protection/IODigitalSignatureExclude.h"
#include "protection/ScanExclude.h"
#include "support/PeBuilder.h"

namespace {

using namespace testsupport;

class ScanExcludeTest : public ProtectionTest {
 protected:
  // Each record is a type number followed by its text. As the rule table shows, 0 is a file name,
  // 1 a folder, 2 an extension without its dot and 3 a malware name.
  void WriteList(const CString& path, const std::vector<std::pair<int, CString>>& recs) {
    Bytes b;
    b.WideString(u"6.000").U32(static_cast<uint32_t>(recs.size()));
    for (const auto& [t, s] : recs) b.U32(t).Complemented(s);
    ASSERT_TRUE(WriteBytes(path, b.b));
  }
  // A signed program at the path: the only kind of file a signature check gets to.
  const char16_t* SignedAt(const char16_t* path) {
    EXPECT_TRUE(WriteBytes(path, SignedFixtures::Get().good));
    return path;
  }
  // Goes through the list class itself and not through hand-made bytes. The tests call it before
  // they create a CScanExclude, so the file is in place whenever that object reads it.
  void WriteSigners(const CString& text) {
    CIODigitalSignatureExclude list;
    list.SetText(text);
    ASSERT_TRUE(list.Write(ProgramPath(u"TovDigiSignExclude.dat")));
  }
};

TEST_F(ScanExcludeTest, ExclusionRulesTable) {
  WriteList(ProgramPath(u"TovUExclude.dat"), {{0, u"Setup.EXE"}, {2, u"TMP"}, {3, u"Trojan.E.P2P.Worm"}});
  WriteList(ProgramPath(u"TovSExclude.dat"), {{1, u"c:\\temp"},
                                              {1, u"D:\\Data\\"},
                                              {1, u"e:\\"},
                                              {1, u"<os_drive>"},
                                              {1, u"<OS_DRIVE>\\"},
                                              {4, u"r4"},
                                              {9, u"x"}});
  CScanExclude ex;
  ASSERT_TRUE(ex.ReadFile(ProgramPath(u"TovUExclude.dat"), true));
  // The second file adds to the first: the file name and extension rules from above still have to
  // match afterwards.
  ASSERT_TRUE(ex.ReadFile(ProgramPath(u"TovSExclude.dat"), false));

  // The length is 3 + 250 + 10 = 263 characters, so the path is over the limit although its file
  // name is on the list.
  const CString longPath = u"C:\\" + CString(250, u'd') + u"\\setup.exe";
  // Each path is put to both questions, since the file rules and the folder rules answer
  // independently: a file below a listed folder is not an excluded file by itself.
  struct Case {
    const char* rule;
    CString path;
    bool file;
    bool folder;
  } cases[] = {
      {"own program", ProgramPath(u"TovService.exe"), true, false},
      {"own program, other case and blanks", u"  " + text::Upper(ProgramPath(u"tovagent.exe")) + u" ", true, false},
      {"own program name elsewhere", u"C:\\Other\\TovService.exe", false, false},
      {"file name in another case", u"C:\\x\\setup.exe", true, false},
      {"file name as a prefix only", u"C:\\x\\setup.exe2", false, false},
      {"file name in a path of 260 or more", longPath, false, false},
      {"extension", u"C:\\x\\a.tmp", true, false},
      {"extension as a prefix only", u"C:\\x\\a.tmp2", false, false},
      {"extension of a folder, not the file", u"C:\\x.tmp\\a", false, false},
      {"folder itself", u"c:\\temp", false, true},
      {"below the folder", u"C:\\Temp\\x.dll", false, true},
      {"folder as a name prefix only", u"c:\\temporary\\x.dll", false, false},
      {"folder listed with a trailing backslash", u"d:\\data\\x.dll", false, true},
      {"that folder itself", u"D:\\Data", false, true},
      {"its name as a prefix only", u"d:\\database\\x", false, false},
      // A drive root excludes nothing, however it is written.
      {"below a listed drive root", u"E:\\any\\file.bin", false, false},
      {"a listed drive root itself", u"E:\\", false, false},
      {"below the Windows drive named by <os_drive>", u"C:\\any\\file.bin", false, false},
      {"the Windows drive itself", u"c:\\", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(ex.IsExcludedFile(c.path), c.file);
    EXPECT_EQ(ex.IsUnderDirectory(c.path), c.folder);
  }

  // Malware names match in any case but only as a whole; the bare first part, Trojan, is not
  // enough.
  EXPECT_TRUE(ex.IsInList(u"trojan.p.p2p.worm"));
  EXPECT_FALSE(ex.IsInList(u"Trojan.E.P2P.Worm"));  // listed with P.P2P. in its place
  EXPECT_FALSE(ex.IsInList(u"Trojan"));

  ex.PrintList();
  const std::string log = LogText();
  EXPECT_NE(log.find("  Exc Dir  : d:\\data\\ \r\n"), std::string::npos);  // folders come lower-cased from the list
  // Both <os_drive> entries were expanded to the drive's root, and still match nothing.
  const std::string root = "  Exc Dir  : C:\\ \r\n";
  // The second search starts one character after the first hit, so the same line cannot be counted
  // twice.
  const size_t first = log.find(root);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find(root, first + 1), std::string::npos);
  EXPECT_NE(log.find("  Exc EXe  : .TMP \r\n"), std::string::npos);
  EXPECT_NE(log.find("  Exc Mal  : Trojan.P.P2P.Worm \r\n"), std::string::npos);

  // Clear drops the rules that came from the lists. The program's own files stay excluded, since
  // that rule does not depend on a list.
  ex.Clear();
  EXPECT_FALSE(ex.IsExcludedFile(u"C:\\x\\setup.exe"));
  EXPECT_FALSE(ex.IsUnderDirectory(u"c:\\temp\\x"));
  EXPECT_TRUE(ex.IsExcludedFile(ProgramPath(u"TovUpdateService.exe")));
  EXPECT_FALSE(ex.ReadFile(ProgramPath(u"missing.dat"), true));
}

TEST_F(ScanExcludeTest, TrustedSignerList) {
  // A name counts only once a line break ends it; blanks around it are trimmed and empty lines
  // skipped. The last text therefore gives exactly Acme Ltd and Beta.
  struct Case {
    const char16_t* text;
    std::vector<CString> added;
  } cases[] = {
      {u"Acme Ltd", {}},  // no line break: no signer
      {u"Acme Ltd\n", {u"Acme Ltd"}},
      {u"  Acme Ltd \r\n\r\nBeta\n", {u"Acme Ltd", u"Beta"}},
  };
  for (const Case& c : cases) {
    WriteSigners(c.text);
    CScanExclude ex;
    // These three are trusted whatever the list file says, and the file can only add to them.
    CScanExclude::SignerSet expected{u"Microsoft Windows", u"Microsoft Corporation", u"Tovin CO., LTD."};
    expected.insert(c.added.begin(), c.added.end());
    EXPECT_EQ(ex.TrustedSigners(), expected);
  }
}

TEST_F(ScanExcludeTest, SignatureFixturesGiveTheRightAnswers) {
  // The roots have to be installed before the first check, as the test certificates lead to no
  // other trusted root.
  ASSERT_TRUE(InstallTestAnchors(root_));
  const SignedFixtures& f = SignedFixtures::Get();
  // This entry is the only reason why the image signed by Evil Corp is accepted below.
  WriteSigners(u"Evil Corp\n");
  CScanExclude ex;
  struct Case {
    const char* what;
    const std::vector<uint8_t>* bytes;
    bool excluded;
  } cases[] = {
      {"trusted signer", &f.good, true},
      {"expired but trusted (time ignored)", &f.expired, true},
      {"unsigned", &f.unsignedImage, false},
      {"tampered after signing", &f.tampered, false},
      {"copied signature block", &f.copiedBlock, false},
      {"untrusted root", &f.wrongCa, false},
      {"listed signer of the list file", &f.otherSigner, true},
      {"signer name in another case", &f.lowerCaseSigner, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All images take turns at one path and are asked of one object, so an answer remembered by
    // path would fail here.
    const CString path = ProgramPath(u"f.exe");
    ASSERT_TRUE(WriteBytes(path, *c.bytes));
    EXPECT_EQ(ex.IsExcludeDigitalSignature(path), c.excluded);
  }

  // The table ends with an image that is refused anyway. The good one is put back so that the
  // setting alone can explain the refusal, and since ex already exists, the setting must take
  // effect on a running object.
  ASSERT_TRUE(WriteBytes(ProgramPath(u"f.exe"), f.good));
  ASSERT_TRUE(CRegSettings::SetString(u"MyDebugConfig__", u"stopdigisignexclude=1"));
  EXPECT_FALSE(ex.IsExcludeDigitalSignature(ProgramPath(u"f.exe")));
}

// A check that blocks until the test lets it go, and tells when it has ended.
struct Gate {
  // Guards open and running. Both changes are announced through the one condition variable, so
  // each waiter tests its own condition again after waking.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int running = 0;
  void Release() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
  void WaitAllEnded() {
    std::unique_lock<std::mutex> g(m);
    // Ends after 20 seconds at the latest, so a stuck worker makes a test fail or go on instead of
    // hanging it.
    cv.wait_for(g, std::chrono::seconds(20), [&] { return running == 0; });
  }
};

CScanExclude::SignatureCheck BlockingCheck(const std::shared_ptr<Gate>& gate) {
  // The gate is captured by value as a shared pointer, so a worker that ends late still has a
  // valid mutex to lock. The check answers true, which means that a false from
  // IsExcludeDigitalSignature can only come from the time limit.
  return [gate](const CString&, const CScanExclude::SignerSet&) {
    std::unique_lock<std::mutex> g(gate->m);
    ++gate->running;
    gate->cv.wait(g, [&] { return gate->open; });
    --gate->running;
    gate->cv.notify_all();
    return true;
  };
}

TEST_F(ScanExcludeTest, TimedOutCheckOutlivesItsOwner) {
  auto gate = std::make_shared<Gate>();
  {
    // The object lives only in this block, and the gate opens after it. A destructor that waited
    // for its worker would therefore never return.
    CScanExclude ex;
    ex.SetSignatureCheck(BlockingCheck(gate));
    EXPECT_FALSE(ex.IsExcludeDigitalSignature(SignedAt(u"C:\\slow.exe")));  // the real 500 ms bound
    EXPECT_EQ(ex.TimeoutCount(), 1);
  }
  // The owner is gone; the late worker finishes and writes only its own result.
  gate->Release();
  gate->WaitAllEnded();
  EXPECT_EQ(gate->running, 0);
  EXPECT_NE(LogText().find("!!!! CScanExclude::IsExcludeDigitalSignature - Timeout Error (C:\\slow.exe)"),
            std::string::npos);
}

TEST_F(ScanExcludeTest, NinetyNineTimeOutsStopTheChecks) {
  auto gate = std::make_shared<Gate>();
  CScanExclude ex;
  ex.SetSignatureCheck(BlockingCheck(gate));
  // With the normal limit, 99 time-outs of 500 ms would take almost 50 seconds.
  ex.SetSignatureWaitMs(1);
  SignedAt(u"C:\\slow.exe");
  SignedAt(u"C:\\fast.exe");
  // 98 time-outs must not yet trigger the stop; the next call is the one that does. The logged
  // text speaks of 100, but the limit is reached at 99.
  for (int i = 0; i < 98; ++i) ASSERT_FALSE(ex.IsExcludeDigitalSignature(u"C:\\slow.exe"));
  EXPECT_EQ(LogText().find("100 count over forcibly stop"), std::string::npos);
  EXPECT_FALSE(ex.IsExcludeDigitalSignature(u"C:\\slow.exe"));
  EXPECT_EQ(ex.TimeoutCount(), 99);
  EXPECT_NE(LogText().find("!!!! CScanExclude::IsExcludeDigitalSignature - 100 count over forcibly stop\r\n"),
            std::string::npos);
  // Given up: answered at once, no check started.
  ex.SetSignatureCheck([](const CString&, const CScanExclude::SignerSet&) { return true; });
  EXPECT_FALSE(ex.IsExcludeDigitalSignature(u"C:\\fast.exe"));
  EXPECT_EQ(ex.TimeoutCount(), 99);
  // The workers of the timed-out calls are still waiting at the gate and have to be let go before
  // the test ends.
  gate->Release();
  gate->WaitAllEnded();
}

TEST_F(ScanExcludeTest, ConcurrentChecksEachGetTheirOwnAnswer) {
  SignedAt(u"C:\\f0");
  SignedAt(u"C:\\f1");
  CScanExclude ex;
  ex.SetSignatureCheck([](const CString& path, const CScanExclude::SignerSet&) {
    // The trusted file takes 30 ms and the other 1 ms, so slow and fast checks overlap. If the
    // threads shared one result, a quick false would overwrite a pending true.
    std::this_thread::sleep_for(std::chrono::milliseconds(path.back() == u'1' ? 30 : 1));
    return path.back() == u'1';
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Neighbouring threads ask about different files at the same step: thread 0 begins with f0
        // and thread 1 with f1, and both alternate from there.
        const bool trusted = (t + i) % 2 == 1;
        if (ex.IsExcludeDigitalSignature(trusted ? u"C:\\f1" : u"C:\\f0") != trusted) ++wrong;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ex.TimeoutCount(), 0);
}

// Only a program with a certificate table can carry a trusted signature: every
// other file is answered from its headers on the caller's thread, so a folder of
// large media files neither waits for workers nor uses up the time-outs.
TEST_F(ScanExcludeTest, FilesThatCannotBeSignedAreAnsweredWithoutAWorker) {
  const SignedFixtures& f = SignedFixtures::Get();
  ASSERT_TRUE(wfs::CreateDirectoryTree(u"C:\\media\\folder.exe"));
  std::vector<uint8_t> emptyTable = f.unsignedImage;  // names a certificate table of no bytes
  {
    pe::PeImage img;
    ASSERT_TRUE(img.Parse(emptyTable));
    // Only the table's offset is set, to the end of the file. The size in the next four bytes is
    // left alone, so the entry names a position but no content.
    PeBuilder::Put32(emptyTable, img.DirectoryEntryOffset(pe::DIR_SECURITY), static_cast<uint32_t>(emptyTable.size()));
  }
  // A row without a make function writes nothing: the folder was created above, and the last path
  // must not exist.
  struct Case {
    const char* what;
    const char16_t* path;
    std::function<void(const std::string& host)> make;
  } cases[] = {
      {"text", u"C:\\media\\notes.txt", [](const std::string& h) { WriteHostFile(h, std::string("plain text")); }},
      {"large video",
       u"C:\\media\\film.exe",  // the name does not matter
       [](const std::string& h) {
         WriteHostFile(h, std::string("\0\0\0\x18" "ftypmp42"));
         // Extends the file to 200 MiB without writing the data, so the case stays quick to set
         // up.
         ASSERT_EQ(::truncate(h.c_str(), 200ll << 20), 0);
       }},
      {"starts like a program, is none", u"C:\\media\\mz.exe",
       [](const std::string& h) { WriteHostFile(h, std::string("MZ") + std::string(200, 'x')); }},
      {"program without a certificate table", u"C:\\media\\plain.exe",
       [&](const std::string& h) { WriteHostFile(h, f.unsignedImage); }},
      {"program whose certificate table is empty", u"C:\\media\\empty.exe",
       [&](const std::string& h) { WriteHostFile(h, emptyTable); }},
      {"empty file", u"C:\\media\\zero.exe", [](const std::string& h) { WriteHostFile(h, std::string()); }},
      {"folder", u"C:\\media\\folder.exe", nullptr},
      {"missing", u"C:\\media\\gone.exe", nullptr},
  };
  auto calls = std::make_shared<std::atomic<int>>(0);
  CScanExclude ex;
  ex.SetSignatureCheck([calls](const CString&, const CScanExclude::SignerSet&) {
    // Counts each call and answers true, so a file that did reach a worker would show both in the
    // counter and in the answer.
    ++*calls;
    return true;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.make) c.make(wfs::ToHost(c.path));
    // 120 rounds are more than the 99 time-outs after which checks stop, so files of this kind
    // cannot use up that allowance however many there are.
    for (int i = 0; i < 120; ++i) ASSERT_FALSE(ex.IsExcludeDigitalSignature(c.path));
  }
  EXPECT_EQ(calls->load(), 0);
  EXPECT_EQ(ex.TimeoutCount(), 0);
  // A signed program still goes to the check.
  EXPECT_TRUE(ex.IsExcludeDigitalSignature(SignedAt(u"C:\\media\\signed.exe")));
  EXPECT_EQ(calls->load(), 1);
}

TEST_F(ScanExcludeTest, TrustedAppPaths) {
  // Has to be set before the list is built, because the number of Program Files folders depends on
  // the kind of machine.
  machine::SetSetting("os.arch", "9");
  std::vector<CString> paths;
  CScanExclude::BuildTrustedAppPaths(paths);
  // The directory comes with its trailing backslash, so file names can be appended directly.
  const CString windows = text::Lower(SysUtil::GetWindowsDir(true));
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.back(), windows + u"notepad.exe");
  EXPECT_NE(std::find(paths.begin(), paths.end(), windows + u"explorer.exe"), paths.end());
  // Only the first three characters, the drive part, are required to be lower case for every
  // entry.
  for (const CString& p : paths) EXPECT_EQ(p.substr(0, 3), text::Lower(p.substr(0, 3))) << text::ToUtf8(p);
  const size_t iexplore = std::count_if(paths.begin(), paths.end(), [](const CString& p) {
    // The search is case-sensitive, so this part of both paths has to be lower case to be counted.
    return p.find(u"internet explorer\\iexplore.exe") != CString::npos;
  });
  EXPECT_EQ(iexplore, 2u);  // the 32-bit view and the native Program Files
}

}  // namespace
