/*
 * Follows a saved log from the upload request sent over the update service's pipe to the cache
 * file that lists logs still waiting. SendLogUpdateRequest returns true only if the service
 * answers that it holds the log. If the service can't be reached, the log's name goes into the
 * cache; if the request was delivered but not answered, the caller keeps the log and nothing is
 * listed. The remaining tests work on the cache through AddToLogBuf, ReadLogBuf and
 * RemoveFromLogBuf, which must cope with deleted logs, foreign rows, a busy file and several
 * writers at once.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ProtectionTest.h"
#include "common/PipeServer.h"
#include "protection/LogUpdateRequest.h"

namespace {

using namespace testsupport;

// The update service's pipe, as far as the upload request needs it.
class StandInUpdateService : public CPipeServer {
 public:
  StandInUpdateService() {
    m_waits.nRecvThreadMs = 500;
    m_waits.nDispatchThreadMs = 1000;
    m_waits.nListenerMs = 2000;
  }
  // Stops here and not in the base destructor, because OnReceive uses the mutex and the message
  // list of this class, and those are destroyed before the base destructor runs.
  ~StandInUpdateService() override { Stop(); }
  bool Start() {
    PipeConfig c;
    c.nMaxConnections = 4;
    c.nInBufferSize = c.nOutBufferSize = 1024;
    c.strPipeName = kUpdateServicePipeName;
    return CPipeServer::Start(c);
  }
  // Records each message; answers a request that it holds the log, or (silent)
  // ends the connection unanswered, as a service killed in between would.
  int OnReceive(int id, const PipeMessage& msg) override {
    // Not recorded, so such a message never counts towards WaitFor.
    if (msg.Id() == -1) return -1;
    {
      // The inner block frees the mutex before the waiting test is woken and before anything is
      // sent.
      std::lock_guard<std::mutex> g(m);
      messages.emplace_back(msg.Data(), msg.Data() + msg.Size());
    }
    // Comes before the silent check, so a test can wait for a request that will get no answer.
    cv.notify_all();
    if (silent) return -1;
    const auto answer = LogUpdateRequest::EncodeHeld();
    SendTo(answer.data(), id);
    return 0;
  }
  // Set it before Start(), since OnReceive reads it without taking the mutex.
  bool silent = false;
  // Waits for at least n messages and gives up with false after ten seconds. The condition is
  // tested before sleeping, so a message that arrived earlier isn't missed. A test that wants
  // exactly n checks the size as well.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return messages.size() >= n; });
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> messages;
};

class LogUpdateRequestTest : public ProtectionTest {
 protected:
  CString Cache() const { return LogDir() + kLogBufName; }
  // The file has to exist, because a log that is missing is neither sent nor listed.
  CString MakeLog(const char16_t* name) {
    const CString p = LogDir() + name;
    EXPECT_TRUE(WriteBytes(p, {1, 2, 3}));
    return p;
  }
  // Returns the raw bytes, so comparisons also cover the separators: a CR LF between names and
  // none after the last.
  std::string CacheText() const {
    const std::vector<uint8_t> b = ReadBytes(Cache());
    return std::string(b.begin(), b.end());
  }
};

TEST_F(LogUpdateRequestTest, RequestMessageLayout) {
  std::vector<uint8_t> msg;
  ASSERT_TRUE(LogUpdateRequest::Encode(u"C:\\L\\a\u00E9.log", msg));
  // 8 bytes of header and 260 UTF-16 units: 8 + 2 * 260 = 528. The header repeats this size as
  // 0x0210, low byte first.
  ASSERT_EQ(msg.size(), 528u);
  EXPECT_EQ(std::vector<uint8_t>(msg.begin(), msg.begin() + 12),
            (std::vector<uint8_t>{4, 0, 0, 0, 0x10, 0x02, 0, 0, 'C', 0, ':', 0}));
  // The accented letter is character 6 of the path, so it sits at byte 8 + 12 = 20 as one
  // little-endian unit.
  EXPECT_EQ(msg[8 + 2 * 6], 0xE9);
  EXPECT_EQ(msg[8 + 2 * 6 + 1], 0x00);
  // The path has 11 characters and ends at byte 30. Everything behind it must be zero, so no
  // leftover memory goes out with the message.
  for (size_t i = 8 + 2 * 11; i < msg.size(); ++i) ASSERT_EQ(msg[i], 0) << i;
  CString back;
  ASSERT_TRUE(LogUpdateRequest::Decode(msg.data(), msg.size(), back));
  EXPECT_EQ(back, u"C:\\L\\a\u00E9.log");

  // 259 characters and the terminating zero just fill the 260 units. One more leaves no room for
  // the zero and is refused, not cut short.
  EXPECT_TRUE(LogUpdateRequest::Encode(CString(259, u'x'), msg));
  EXPECT_FALSE(LogUpdateRequest::Encode(CString(260, u'x'), msg));
  EXPECT_FALSE(LogUpdateRequest::Encode(u"", msg));
  std::vector<uint8_t> wrongId = msg;
  ASSERT_TRUE(LogUpdateRequest::Encode(u"C:\\x", msg));
  wrongId = msg;
  wrongId[0] = 5;
  EXPECT_FALSE(LogUpdateRequest::Decode(wrongId.data(), wrongId.size(), back));
  // Claims only 100 of the 528 bytes; a partial message is refused even though its header is
  // intact.
  EXPECT_FALSE(LogUpdateRequest::Decode(msg.data(), 100, back));
}

TEST_F(LogUpdateRequestTest, SavedBatchReachesTheUpdateServiceOrWaitsInTheCache) {
  const CString first = MakeLog(u"2024-03-05_070809.log");
  {
    // Lives only inside this block. Leaving it stops the service, which the second half of the
    // test relies on.
    StandInUpdateService service;
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(SendLogUpdateRequest(first));
    ASSERT_TRUE(service.WaitFor(1));
    ASSERT_EQ(service.messages.size(), 1u);
    ASSERT_EQ(service.messages[0].size(), 528u);
    CString path;
    ASSERT_TRUE(LogUpdateRequest::Decode(service.messages[0].data(), 528, path));
    EXPECT_EQ(path, first);
  }
  EXPECT_FALSE(wfs::Exists(Cache()));

  // With the update service stopped the name waits in the cache.
  const CString second = MakeLog(u"2024-03-05_070810.log");
  const CString third = MakeLog(u"2024-03-05_070811.log");
  // False although the name is safely listed: the result tells whether the service took the log,
  // not whether it was saved for later.
  EXPECT_FALSE(SendLogUpdateRequest(second));
  EXPECT_FALSE(SendLogUpdateRequest(third));
  EXPECT_EQ(CacheText(), "2024-03-05_070810.log\r\n2024-03-05_070811.log");
  EXPECT_NE(LogText().find("Send log update request NG (add cache file) \r\n"), std::string::npos);

  // The update service takes the listed logs; a failed upload loses none of them.
  std::vector<CString> logs;
  ASSERT_TRUE(ReadLogBuf(Cache(), logs));
  EXPECT_EQ(logs, (std::vector<CString>{second, third}));
  // Reading a second time gives the same two logs, so ReadLogBuf takes nothing out of the cache.
  ASSERT_TRUE(ReadLogBuf(Cache(), logs));
  EXPECT_EQ(logs.size(), 2u);
  // Once handed over they leave the cache; the last one takes the file with it.
  ASSERT_TRUE(RemoveFromLogBuf(Cache(), {second}));
  EXPECT_EQ(CacheText(), "2024-03-05_070811.log");
  ASSERT_TRUE(RemoveFromLogBuf(Cache(), {third}));
  EXPECT_FALSE(wfs::Exists(Cache()));
  EXPECT_FALSE(ReadLogBuf(Cache(), logs));
  // The vector still held two logs from the last read, so a failed read must clear it.
  EXPECT_TRUE(logs.empty());
}

// The answer is header only; a request written but never answered is the
// receiver's or nobody's: the sender neither counts it sent nor lists it (a second
// listing could send it twice), so its caller keeps it.
TEST_F(LogUpdateRequestTest, OnlyAnAnsweredRequestCountsAsHandedOn) {
  const std::vector<uint8_t> answer = LogUpdateRequest::EncodeHeld();
  EXPECT_EQ(answer, (std::vector<uint8_t>{4, 0, 0, 0, 8, 0, 0, 0}));
  EXPECT_TRUE(LogUpdateRequest::IsHeld(answer.data(), answer.size()));
  std::vector<uint8_t> request;
  ASSERT_TRUE(LogUpdateRequest::Encode(u"C:\\x", request));
  // A request starts with the same id 4 as the answer. Only its size, 528 instead of 8, tells them
  // apart.
  EXPECT_FALSE(LogUpdateRequest::IsHeld(request.data(), request.size()));

  const CString log = MakeLog(u"2024-03-05_070812.log");
  StandInUpdateService service;
  service.silent = true;
  ASSERT_TRUE(service.Start());
  // Starts as true, so the false below must have been written by the call.
  bool cached = true;
  EXPECT_FALSE(SendLogUpdateRequest(log, &cached));
  EXPECT_FALSE(cached);
  // Proves that the request arrived, which separates this case from a service that can't be
  // reached, where the name would be listed.
  ASSERT_TRUE(service.WaitFor(1));
  EXPECT_FALSE(wfs::Exists(Cache()));
  EXPECT_NE(LogText().find("Send log update request, no answer (kept)"), std::string::npos) << LogText();
  EXPECT_EQ(LogText().find("add cache file"), std::string::npos);
}

TEST_F(LogUpdateRequestTest, MissingLogsAreNeitherSentNorListed) {
  EXPECT_FALSE(SendLogUpdateRequest(LogDir() + u"nothere.log"));
  EXPECT_FALSE(SendLogUpdateRequest(LogDir()));  // a folder
  EXPECT_FALSE(wfs::Exists(Cache()));

  const CString kept = MakeLog(u"2024-01-01_000000.log");
  const CString deleted = MakeLog(u"2024-01-02_000000.log");
  ASSERT_TRUE(AddToLogBuf(Cache(), kept));
  ASSERT_TRUE(AddToLogBuf(Cache(), deleted));
  ASSERT_TRUE(AddToLogBuf(Cache(), kept));  // listed once
  EXPECT_EQ(CacheText(), "2024-01-01_000000.log\r\n2024-01-02_000000.log");
  ASSERT_TRUE(wfs::DeleteFile(deleted));
  std::vector<CString> logs;
  // The deleted log is still a row in the file but is left out of the result.
  ASSERT_TRUE(ReadLogBuf(Cache(), logs));
  EXPECT_EQ(logs, std::vector<CString>{kept});
  // Adding a missing log fails, keeps what exists and drops the deleted one.
  EXPECT_FALSE(AddToLogBuf(Cache(), LogDir() + u"gone.log"));
  EXPECT_EQ(CacheText(), "2024-01-01_000000.log");

  // Rows naming nothing, or folders, are left out.
  ASSERT_TRUE(wfs::CreateDirectory(LogDir() + u"sub"));
  // The rows are an empty one, the folder "sub", and the kept log followed by ",x". Only the text
  // before the comma is taken as the name.
  ASSERT_TRUE(WriteBytes(Cache(), {'\r', '\n', 's', 'u', 'b', '\r', '\n', '2', '0', '2', '4', '-', '0', '1', '-', '0', '1',
                                   '_', '0', '0', '0', '0', '0', '0', '.', 'l', 'o', 'g', ',', 'x'}));
  ASSERT_TRUE(ReadLogBuf(Cache(), logs));
  EXPECT_EQ(logs, std::vector<CString>{kept});
}

TEST_F(LogUpdateRequestTest, UnreadableCacheIsNeitherRewrittenNorEmptied) {
  const CString listed = MakeLog(u"2024-01-01_000000.log");
  const CString added = MakeLog(u"2024-01-02_000000.log");
  ASSERT_TRUE(AddToLogBuf(Cache(), listed));
  const std::string before = CacheText();
  // A cache that can't be read must not be taken for an empty one: rewriting it with just the new
  // name would lose the log already listed.
  wfs::InjectInUse(Cache(), true);
  EXPECT_FALSE(AddToLogBuf(Cache(), added));
  EXPECT_FALSE(RemoveFromLogBuf(Cache(), {listed}));
  wfs::InjectInUse(Cache(), false);
  EXPECT_EQ(CacheText(), before);
  // Readable again, nothing was lost.
  ASSERT_TRUE(AddToLogBuf(Cache(), added));
  EXPECT_EQ(CacheText(), "2024-01-01_000000.log\r\n2024-01-02_000000.log");
}

TEST_F(LogUpdateRequestTest, RowsThatAreNotABareFileNameAreRefused) {
  const CString kept = MakeLog(u"2024-01-01_000000.log");
  ASSERT_TRUE(WriteBytes(ProgramPath(u"TovConfig.dat"), {1}));
  ASSERT_TRUE(wfs::CreateDirectory(LogDir() + u"sub"));
  ASSERT_TRUE(WriteBytes(LogDir() + u"sub\\inner.log", {1}));
  ASSERT_TRUE(WriteBytes(u"C:\\outside.log", {1}));
  // The files and folders these rows lead to exist, so they are refused for their form and not
  // because nothing is there.
  const char* rows[] = {
      "..\\TovConfig.dat",                                // the program folder
      "sub\\inner.log",                                   // a folder part
      "sub/inner.log",                                     // the other separator
      "C:\\outside.log",                                  // a drive
      "C:outside.log",                                     // a drive-relative name
      "..",                                                // the folder itself
      "\\Program Files\\Tovin\\Vantrel\\TovConfig.dat",  // rooted
  };
  std::string cache;
  for (const char* r : rows) cache += std::string(r) + "\r\n";
  cache += "2024-01-01_000000.log";
  ASSERT_TRUE(WriteBytes(Cache(), std::vector<uint8_t>(cache.begin(), cache.end())));
  std::vector<CString> logs;
  ASSERT_TRUE(ReadLogBuf(Cache(), logs));
  EXPECT_EQ(logs, std::vector<CString>{kept});
  // The next rewrite keeps only the bare name.
  const CString added = MakeLog(u"2024-01-02_000000.log");
  ASSERT_TRUE(AddToLogBuf(Cache(), added));
  EXPECT_EQ(CacheText(), "2024-01-01_000000.log\r\n2024-01-02_000000.log");
}

TEST_F(LogUpdateRequestTest, ThreadsAndProcessesAddingAtOnceLoseNoEntry) {
  constexpr int kPerWriter = 15;
  // Each writer has its own day, so no two names are equal: writer 3 with i = 7 gives
  // 2024-02-04_000007.log.
  auto name = [](int writer, int i) { return Format(u"2024-02-%02d_0000%02d.log", writer + 1, i); };
  // The logs are made before the fork, since both processes need them on disk for AddToLogBuf to
  // accept them.
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < kPerWriter; ++i) MakeLog(name(w, i).c_str());

  // Forks before any of the writer threads exist. A child receives only the calling thread, and a
  // mutex held by another one at that moment would stay locked in it for good.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // A failed expectation in the child would never reach the parent's test run, so the child
  // reports through its exit code. It leaves with _exit so that it doesn't tear down the fixture
  // the parent is still using.
  if (child == 0) {
    bool ok = true;
    // The call stands before "&& ok", so one failure doesn't skip the remaining additions.
    for (int i = 0; i < kPerWriter; ++i) ok = AddToLogBuf(Cache(), LogDir() + name(3, i)) && ok;
    ::_exit(ok ? 0 : 1);
  }
  std::vector<std::thread> threads;
  // w is captured by value, because the loop changes it while the threads are running.
  for (int w = 0; w < 3; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) EXPECT_TRUE(AddToLogBuf(Cache(), LogDir() + name(w, i)));
    });
  for (std::thread& t : threads) t.join();
  int status = 0;
  // The child must have finished before the cache is counted.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::vector<CString> logs;
  ASSERT_TRUE(ReadLogBuf(Cache(), logs));
  // Four writers with 15 names each make 60. Two overlapping read-and-rewrite rounds would drop
  // names and leave fewer.
  EXPECT_EQ(logs.size(), 4u * kPerWriter);
}

}  // namespace
