// The minifilter's port and device as the service's side sees them, against a bare
// driver end made with the same facility.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/filter/Filter.h"
#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "support/MachineRoot.h"

namespace {

// Messages are sent with 64 bytes and refused under 16; the handle field takes the four bytes at
// offset 8, that is 8 to 11.
constexpr size_t kMsg = 64, kMin = 16, kHandleAt = 8;

// Holds both ends in one process: driver_ sends as the driver would, port_ receives as the service
// does.
class FilterPortTest : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ASSERT_TRUE(server_.Create(u"\\TEST_PORT"));
    // Connect has to return before anyone accepts, since Accept follows on this same thread.
    ASSERT_EQ(port_.Connect(u"\\TEST_PORT"), flt::S_OK);
    ASSERT_TRUE(server_.Accept(driver_, 60000));
  }
  flt::Server server_;
  flt::ServerConnection driver_;
  flt::Port port_;
};

TEST_F(FilterPortTest, MessageCarriesItsDescriptorIntoTheHandleField) {
  std::ofstream(HostC("f.txt")) << "hello";
  const int fd = ::open(HostC("f.txt").c_str(), O_RDONLY);
  std::vector<uint8_t> msg(kMsg, 0x11);
  // The sender closes its own descriptor right after this, before the message is read, so the one
  // that arrives must keep the file open by itself.
  ASSERT_TRUE(driver_.Send(msg.data(), msg.size(), fd));
  ::close(fd);
  std::vector<uint8_t> buf(kMsg);
  size_t got = 0;
  ASSERT_EQ(port_.GetMessage(buf.data(), buf.size(), kMin, kHandleAt, &got, 5000), 0u);
  EXPECT_EQ(got, kMsg);
  // The field is little-endian: descriptor 9 would arrive as 9, 0, 0, 0. Left unwritten it would
  // still hold the 0x11 filling, 286331153, and the read below would fail.
  const int passed = buf[8] | (buf[9] << 8) | (buf[10] << 16) | (buf[11] << 24);
  ASSERT_GT(passed, 0);
  char text[8] = {};
  EXPECT_EQ(::pread(passed, text, 5, 0), 5);
  EXPECT_STREQ(text, "hello");
  ::close(passed);
  // Byte 12 is the first one after the handle field.
  EXPECT_EQ(buf[12], 0x11);  // the rest is as sent
}

TEST_F(FilterPortTest, MessageWithoutDescriptorHasNoneInTheHandleField) {
  // The 0x11 filling shows that the field is overwritten even when no descriptor comes along.
  std::vector<uint8_t> msg(kMsg, 0x11);
  ASSERT_TRUE(driver_.Send(msg.data(), msg.size()));
  std::vector<uint8_t> buf(kMsg);
  size_t got = 0;
  ASSERT_EQ(port_.GetMessage(buf.data(), buf.size(), kMin, kHandleAt, &got, 5000), 0u);
  // -1: 0 would be this process's standard input.
  for (size_t i = kHandleAt; i < kHandleAt + 4; ++i) EXPECT_EQ(buf[i], 0xFF) << i;
}

TEST_F(FilterPortTest, WaitsEndWithTheirCodes) {
  std::vector<uint8_t> buf(kMsg);
  size_t got = 0;
  EXPECT_EQ(port_.GetMessage(buf.data(), buf.size(), kMin, kHandleAt, &got, 30), win::WAIT_TIMEOUT);
  // A packet that is not a message is dropped, with the descriptor it brought.
  std::ofstream(HostC("g.txt")) << "x";
  const int fd = ::open(HostC("g.txt").c_str(), O_RDONLY);
  // Four bytes are fewer than kMin.
  std::vector<uint8_t> small(4, 0);
  ASSERT_TRUE(driver_.Send(small.data(), small.size(), fd));
  ::close(fd);
  EXPECT_EQ(port_.GetMessage(buf.data(), buf.size(), kMin, kHandleAt, &got, 5000), win::ERROR_INVALID_DATA);
  // Counts this process's descriptors that still lead to the file. The test closed its own, so any
  // left would be the one that came with the dropped packet.
  int open = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The links in /proc hold resolved paths, so the expected path is made canonical too. An entry
    // that can't be read gives an empty path, which doesn't match, instead of an exception.
    open += std::filesystem::read_symlink(e.path(), ec).string() == std::filesystem::canonical(HostC("g.txt")).string();
  }
  EXPECT_EQ(open, 0);
  // The driver goes away: the port is gone for good.
  driver_.Close();
  EXPECT_EQ(port_.GetMessage(buf.data(), buf.size(), kMin, kHandleAt, &got, 5000), win::ERROR_INVALID_HANDLE);
  // The Win32 code goes into the low 16 bits under 0x80070000: 6 gives 0x80070006, and
  // WAIT_TIMEOUT, 258, gives 0x80070102.
  EXPECT_EQ(flt::HResultFromWin32(win::ERROR_INVALID_HANDLE), static_cast<flt::HRESULT>(0x80070006u));
  EXPECT_EQ(flt::HResultFromWin32(win::WAIT_TIMEOUT), static_cast<flt::HRESULT>(0x80070102u));
}

TEST_F(FilterPortTest, ShutdownWakesAWaitingWorker) {
  std::vector<uint8_t> buf(kMsg);
  DWORD result = 0;
  std::thread worker([&] {
    size_t got = 0;
    result = port_.GetMessage(buf.data(), buf.size(), kMin, kHandleAt, &got, win::INFINITE);
  });
  // The worker may or may not be waiting yet; in either order its call must end with
  // ERROR_INVALID_HANDLE rather than wait forever.
  port_.Shutdown();
  worker.join();
  // Read only after the join, which makes the plain variable safe to share.
  EXPECT_EQ(result, win::ERROR_INVALID_HANDLE);
}

// The real-time workers wait on one port together: every message reaches exactly one
// of them, and a shutdown ends every wait.
TEST_F(FilterPortTest, WorkersSharingThePortTakeEachMessageOnceAndAllEndAtShutdown) {
  constexpr int kWorkers = 3, kMessages = 60;
  std::mutex lock;
  std::vector<int> seen;
  std::atomic<int> ended{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&] {
      std::vector<uint8_t> buf(kMsg);
      for (;;) {
        size_t got = 0;
        const DWORD r = port_.GetMessage(buf.data(), buf.size(), kMin, kHandleAt, &got, win::INFINITE);
        if (r != 0) {
          EXPECT_EQ(r, win::ERROR_INVALID_HANDLE);
          ++ended;
          return;
        }
        // Taken only after a message has arrived, so a waiting worker never holds the others up.
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(buf[0]);
      }
    });
  for (int i = 0; i < kMessages; ++i) {
    // Every byte carries the message's number, 0 to 59. The workers read byte 0, which lies
    // outside the handle field that the port overwrites.
    std::vector<uint8_t> msg(kMsg, static_cast<uint8_t>(i));
    ASSERT_TRUE(driver_.Send(msg.data(), msg.size()));
  }
  // Waits up to 500 times 10 ms, about five seconds, for all messages to be taken before the
  // shutdown, which could otherwise end the workers with some still unread.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> g(lock);
      if (seen.size() >= kMessages) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  port_.Shutdown();
  for (auto& t : workers) t.join();
  EXPECT_EQ(ended.load(), kWorkers);
  // The workers finish in no fixed order, so the numbers are sorted first; comparing with 0 to 59
  // then catches a lost message as well as one taken twice.
  std::sort(seen.begin(), seen.end());
  std::vector<int> expected(kMessages);
  for (int i = 0; i < kMessages; ++i) expected[i] = i;
  EXPECT_EQ(seen, expected);
}

// The prefix is stripped, the rest lower-cased and put after dev- or port-. A device path given as
// a port, or a name with a slash in it, yields an empty name.
TEST(FilterDeviceTest, Names) {
  EXPECT_EQ(flt::DeviceFileName(u"\\\\.\\TovVTFlt"), "dev-tovvtflt");
  EXPECT_EQ(flt::PortFileName(u"\\TOV_VTFILTER"), "port-tov_vtfilter");
  EXPECT_EQ(flt::PortFileName(u"\\\\.\\x"), "");
  EXPECT_EQ(flt::DeviceFileName(u"\\\\.\\a/b"), "");
}

// No port is connected here: each test makes the server it needs, or none.
class FilterDeviceRootTest : public testsupport::MachineRootTest {};

TEST_F(FilterDeviceRootTest, ControlIsOneRequestAndOneAnswer) {
  flt::Device missing;
  EXPECT_FALSE(missing.Open(u"\\\\.\\TovVTFlt"));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);

  flt::Server server;
  ASSERT_TRUE(server.Create(u"\\\\.\\TovVTFlt"));
  // The driver end needs its own thread because IoControl waits for the answer.
  std::thread driver([&] {
    flt::ServerConnection c;
    ASSERT_TRUE(server.Accept(c, 60000));
    std::vector<uint8_t> req;
    ASSERT_TRUE(c.Recv(req, 5000));
    // {code, size, input} in; {error 0, 3 bytes of output} back.
    ASSERT_EQ(req.size(), 8u + 2u);
    // Puts the low three bytes of the little-endian code together.
    EXPECT_EQ(req[0] | (req[1] << 8) | (req[2] << 16), 0x222028);
    const uint8_t ans[] = {0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
    c.Send(ans, sizeof ans);
  });
  flt::Device dev;
  // Opened in another case than it was created in; both spellings lead to the same device.
  ASSERT_TRUE(dev.Open(u"\\\\.\\tovvtflt"));
  const uint8_t in[2] = {1, 2};
  char out[8] = {};
  DWORD returned = 0;
  EXPECT_TRUE(dev.IoControl(0x222028, in, sizeof in, out, sizeof out, &returned));
  EXPECT_EQ(returned, 3u);
  EXPECT_STREQ(out, "abc");
  driver.join();
}

TEST_F(FilterDeviceRootTest, VolumeTableFollowsTheDrivesAndItsSetting) {
  const std::u16string drives = flt::GetLogicalDriveStrings();
  EXPECT_NE(drives.find(u"C:\\"), std::u16string::npos);
  std::u16string c;
  ASSERT_TRUE(flt::QueryDosDevice(u"c:", c));
  EXPECT_EQ(c.rfind(u"\\Device\\HarddiskVolume", 0), 0u);
  // The setting replaces the default volume name from the next query on.
  ASSERT_TRUE(machine::SetSetting("volume.c", "\\Device\\HarddiskVolume7"));
  ASSERT_TRUE(flt::QueryDosDevice(u"C:", c));
  EXPECT_EQ(c, u"\\Device\\HarddiskVolume7");
  EXPECT_FALSE(flt::QueryDosDevice(u"Q:", c));
  // The colon is required.
  EXPECT_FALSE(flt::QueryDosDevice(u"C", c));
}

// The second file stays unmarked to show that the attribute belongs to one file, not to the
// folder.
TEST_F(FilterDeviceRootTest, EncryptedAttributeOnlyOnMarkedFiles) {
  std::ofstream(HostC("e.txt")) << "x";
  std::ofstream(HostC("p.txt")) << "x";
  ASSERT_TRUE(wfs::SetEncryptedForTests(u"C:\\e.txt", true));
  EXPECT_TRUE(wfs::GetAttributes(u"C:\\e.txt") & win::FILE_ATTRIBUTE_ENCRYPTED);
  EXPECT_FALSE(wfs::GetAttributes(u"C:\\p.txt") & win::FILE_ATTRIBUTE_ENCRYPTED);
  ASSERT_TRUE(wfs::SetEncryptedForTests(u"C:\\e.txt", false));
  EXPECT_FALSE(wfs::GetAttributes(u"C:\\e.txt") & win::FILE_ATTRIBUTE_ENCRYPTED);
}

// An answer that comes after the control gave up is never taken for the next
// control's: the late connection is dropped and the next control makes its own.
TEST_F(FilterDeviceRootTest, LateAnswerIsNotTakenForTheNextControl) {
  flt::Server server;
  ASSERT_TRUE(server.Create(u"\\\\.\\TovVTFlt"));
  // These two fix the order: the late answer is sent only after the first control has failed, and
  // the second control starts only once that answer is on its way. If the old connection were used
  // again, the wrong answer would be there first.
  std::promise<void> gaveUp, lateSent;
  std::thread driver([&] {
    flt::ServerConnection first, second;
    std::vector<uint8_t> req;
    ASSERT_TRUE(server.Accept(first, 60000));
    ASSERT_TRUE(first.Recv(req, 5000));
    gaveUp.get_future().wait();
    const uint8_t late[] = {0, 0, 0, 0, 4, 0, 0, 0, 'l', 'a', 't', 'e'};
    first.Send(late, sizeof late);
    lateSent.set_value();
    if (!server.Accept(second, 60000)) return;  // the old connection was kept: the test fails below
    ASSERT_TRUE(second.Recv(req, 5000));
    const uint8_t mine[] = {0, 0, 0, 0, 4, 0, 0, 0, 'm', 'i', 'n', 'e'};
    second.Send(mine, sizeof mine);
  });
  flt::Device dev;
  ASSERT_TRUE(dev.Open(u"\\\\.\\TovVTFlt"));
  // The driver stays silent until the control has given up, so a short wait keeps the test quick.
  dev.SetAnswerWaitForTests(100);
  char out[8] = {};
  DWORD returned = 0;
  EXPECT_FALSE(dev.IoControl(0x222028, nullptr, 0, out, sizeof out, &returned));
  EXPECT_EQ(win::GetLastError(), win::ERROR_GEN_FAILURE);
  // Giving up costs the connection, not the device: it can be used again without another Open.
  EXPECT_TRUE(dev.IsOpen());
  gaveUp.set_value();
  lateSent.get_future().wait();
  dev.SetAnswerWaitForTests(5000);
  EXPECT_TRUE(dev.IoControl(0x222028, nullptr, 0, out, sizeof out, &returned));
  // Both answers are four bytes long, so only the text tells them apart.
  EXPECT_EQ(std::string(out, returned), "mine");
  dev.Close();
  driver.join();
}

}  // namespace
