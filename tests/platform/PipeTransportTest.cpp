/*
 * Runs the named-pipe layer over real local sockets, with client and server mostly in one thread
 * of one process. A listener claims a pipe name, a client connects to it, and accepting then
 * yields the server's end; after that both ends exchange whole messages, each tagged with the
 * process that wrote it. Connecting comes before accepting, because the pending connection waits
 * at the listener until it is taken. Forked children stand in where a second process is needed,
 * for a foreign writer and for a server that dies. Failures are read from the thread's last error
 * right after the failing call.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/pipe/Pipe.h"
#include "platform/thread/Thread.h"
#include "support/MachineRoot.h"

namespace {

const char16_t kName[] = u"\\\\.\\pipe\\tov_proc_test";

class PipeTransportTest : public testsupport::MachineRootTest {};

TEST(PipeTransportNames, MapToSocketFileNames) {
  // A plain name is lower-cased and used as the file name. A space, an inner backslash, "..", a
  // ".lock" ending or 65 characters lead to a hashed name instead, and anything without the pipe
  // prefix or without a name after it gives an empty string.
  struct Case {
    std::u16string name;
    std::string file;  // "" = not a pipe name; "#" = hashed
  } cases[] = {
      {u"\\\\.\\pipe\\tov_proc_option_chang", "tov_proc_option_chang"},
      {u"\\\\.\\PIPE\\TOV_Proc_Option_Chang", "tov_proc_option_chang"},
      {u"\\\\.\\pipe\\a b\\c", "#"},
      {u"\\\\.\\pipe\\..", "#"},
      {u"\\\\.\\pipe\\x.lock", "#"},
      {u"\\\\.\\pipe\\" + std::u16string(65, u'a'), "#"},
      {u"\\\\.\\pipe\\", ""},
      {u"C:\\pipe\\x", ""},
      {u"tov_proc_test", ""},
  };
  for (const auto& c : cases) {
    const std::string f = npipe::SocketFileName(c.name);
    if (c.file == "#") {
      EXPECT_EQ(f.rfind("h-", 0), 0u) << f;
      // "h-" takes 2 characters and the hash the other 16, whatever the length of the pipe name.
      EXPECT_EQ(f.size(), 18u);
    } else {
      EXPECT_EQ(f, c.file);
    }
  }
  // Windows pipe names ignore case, hashed ones too.
  EXPECT_EQ(npipe::SocketFileName(u"\\\\.\\pipe\\A B"), npipe::SocketFileName(u"\\\\.\\pipe\\a b"));
  // Names that need hashing must still stay apart, or two pipes would meet at one socket.
  EXPECT_NE(npipe::SocketFileName(u"\\\\.\\pipe\\a b"), npipe::SocketFileName(u"\\\\.\\pipe\\a c"));
}

TEST_F(PipeTransportTest, ConnectWithoutServerFailsAtOnce) {
  npipe::Connection c;
  EXPECT_FALSE(npipe::Connect(kName, c));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  // A malformed name has its own error, so a caller can tell it from a server that is not running.
  EXPECT_FALSE(npipe::Connect(u"not a pipe", c));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_NAME);
}

TEST_F(PipeTransportTest, EachWriteIsOneMessageBothWaysWithPeerCredentials) {
  npipe::Listener l;
  ASSERT_TRUE(l.Create(kName, 4));
  npipe::Connection client, server;
  ASSERT_TRUE(npipe::Connect(kName, client));
  ASSERT_TRUE(l.Accept(server, 60000));
  EXPECT_TRUE(server.Peer().valid);
  // Both ends live in this process, so each one names it as its peer.
  EXPECT_EQ(server.Peer().pid, ::getpid());
  EXPECT_EQ(server.Peer().uid, ::geteuid());
  EXPECT_TRUE(server.Peer().IsPrivileged());
  EXPECT_EQ(client.Peer().pid, ::getpid());

  // Two writes back to back arrive as two messages, never merged.
  ASSERT_TRUE(client.Send("abc", 3, 1000));
  ASSERT_TRUE(client.Send("defgh", 5, 1000));
  char buf[16];
  size_t n = 0;
  ASSERT_TRUE(server.Recv(buf, sizeof(buf), &n));
  EXPECT_EQ(std::string(buf, n), "abc");
  ASSERT_TRUE(server.Recv(buf, sizeof(buf), &n));
  EXPECT_EQ(std::string(buf, n), "defgh");

  // A message larger than the buffer reports its real size.
  ASSERT_TRUE(server.Send("0123456789", 10, 1000));
  // The call succeeds although only 4 of the 10 bytes fit. A caller has to compare the reported
  // size with its buffer before it uses that many bytes.
  ASSERT_TRUE(client.Recv(buf, 4, &n));
  EXPECT_EQ(n, 10u);

  client.Close();
  // The end of the peer shows as a failed receive, not as an empty message.
  EXPECT_FALSE(server.Recv(buf, sizeof(buf), &n));
  EXPECT_EQ(win::GetLastError(), win::ERROR_BROKEN_PIPE);
  EXPECT_FALSE(server.Send("x", 1, 100));
}

// Every message names the process that wrote it, also one written before the server
// took the connection, and a held writer stands only for its own process while it runs.
TEST_F(PipeTransportTest, EachMessageNamesItsWriterAndABoundWriterEndsWithItsProcess) {
  npipe::Listener l;
  ASSERT_TRUE(l.Create(kName, 4));
  npipe::Connection client, server;
  ASSERT_TRUE(npipe::Connect(kName, client));
  ASSERT_TRUE(client.Send("early", 5, 1000));  // before the accept
  // Keeps the child alive until the parent closes the write end. The child closes its own copy of
  // that end first, since otherwise its read would never see the end of the pipe.
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  // Forking after "early" was sent fixes the order: the first message is the parent's, the second
  // the child's, both over the same connection.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The forked process speaks on the connection it shares, then waits to be let go.
    ::close(hold[1]);
    const bool sent = client.Send("child", 5, 1000);
    char b;
    (void)!::read(hold[0], &b, 1);
    ::_exit(sent ? 0 : 1);
  }
  ::close(hold[0]);
  ASSERT_TRUE(l.Accept(server, 1000));
  char buf[16];
  size_t n = 0;
  npipe::PeerCred early, forked;
  ASSERT_TRUE(server.Recv(buf, sizeof(buf), &n, &early));
  EXPECT_EQ(std::string(buf, n), "early");
  EXPECT_TRUE(early.valid);
  EXPECT_EQ(early.pid, ::getpid());
  EXPECT_EQ(early.uid, ::getuid());
  ASSERT_TRUE(server.Recv(buf, sizeof(buf), &n, &forked));
  EXPECT_EQ(std::string(buf, n), "child");
  EXPECT_TRUE(forked.valid);
  EXPECT_EQ(forked.pid, child);
  // The connection itself still names the process that made it.
  EXPECT_EQ(server.Peer().pid, ::getpid());

  npipe::BoundSender bound;
  EXPECT_FALSE(bound.Same(forked));
  // Binding has to happen while the child still waits on the hold pipe; the same call fails at the
  // end of the test, once the child is gone.
  ASSERT_TRUE(bound.Bind(forked));
  EXPECT_TRUE(bound.Same(forked));
  EXPECT_FALSE(bound.Same(early));
  EXPECT_FALSE(bound.Same(npipe::PeerCred{}));
  ::close(hold[1]);
  int status = 0;
  // Waiting here makes sure that the child has ended before the checks below.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Its id may be given again; the held process has ended, so it stands for no one.
  EXPECT_FALSE(bound.Same(forked));
  EXPECT_FALSE(bound.Bind(forked));
}

TEST_F(PipeTransportTest, LongMachineRootStaysWithinTheSocketAddressLimit) {
  // A Unix socket address on Linux holds 108 bytes, so with a root of 150 or more the full path
  // cannot be used as the address directly.
  std::string deep = root_;
  while (deep.size() < 150) deep += "/a_rather_long_folder_name";
  std::filesystem::create_directories(deep);
  ::setenv("TOV_MACHINE_ROOT", deep.c_str(), 1);
  npipe::Listener l;
  ASSERT_TRUE(l.Create(kName, 1));
  npipe::Connection client, server;
  ASSERT_TRUE(npipe::Connect(kName, client));
  ASSERT_TRUE(l.Accept(server, 60000));
  ASSERT_TRUE(client.Send("hi", 2, 1000));
  char buf[4];
  size_t n = 0;
  ASSERT_TRUE(server.Recv(buf, sizeof(buf), &n));
  EXPECT_EQ(n, 2u);
  // The socket still has to appear at its real place under the long root.
  EXPECT_TRUE(std::filesystem::exists(deep + "/pipe/tov_proc_test"));
  l.Close();
  EXPECT_FALSE(std::filesystem::exists(deep + "/pipe/tov_proc_test"));
}

TEST_F(PipeTransportTest, NameHeldByALiveServerOnlyAndReclaimedAfterItDies) {
  npipe::Listener a, b;
  ASSERT_TRUE(a.Create(kName, 1));
  EXPECT_FALSE(b.Create(kName, 1));
  EXPECT_EQ(win::GetLastError(), win::ERROR_PIPE_BUSY);
  // Closing gives the name up at once, so the second listener can take it.
  a.Close();
  ASSERT_TRUE(b.Create(kName, 1));
  b.Close();

  // A server process that dies leaves its socket behind; the next server takes over.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Leaving through _exit runs no destructors, so the listener is never closed and its socket
    // file stays.
    npipe::Listener dying;
    ::_exit(dying.Create(kName, 1) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  npipe::Connection c;
  // A leftover socket file alone must not pass for a running server.
  EXPECT_FALSE(npipe::Connect(kName, c));
  npipe::Listener next;
  ASSERT_TRUE(next.Create(kName, 1));
  EXPECT_TRUE(npipe::Connect(kName, c));
}

TEST_F(PipeTransportTest, SendToAPeerThatNeverReadsTimesOut) {
  npipe::Listener l;
  ASSERT_TRUE(l.Create(kName, 1));
  npipe::Connection client, server;
  ASSERT_TRUE(npipe::Connect(kName, client));
  ASSERT_TRUE(l.Accept(server, 60000));
  std::vector<char> msg(8192, 'x');
  bool failed = false;
  // Up to 10000 messages of 8192 bytes are about 80 MB, far more than the socket buffers hold, so
  // a send has to block and run into its 20 ms limit.
  for (int i = 0; i < 10000 && !failed; ++i) failed = !server.Send(msg.data(), msg.size(), 20);
  ASSERT_TRUE(failed);
  EXPECT_EQ(win::GetLastError(), win::ERROR_TIMEOUT);
}

TEST_F(PipeTransportTest, InterruptWakesAcceptAndShutdownWakesRecv) {
  npipe::Listener l;
  ASSERT_TRUE(l.Create(kName, 1));
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    l.Interrupt();
  });
  npipe::Connection none;
  // Without a time limit only the interrupt can end this call.
  EXPECT_FALSE(l.Accept(none, win::INFINITE));
  waker.join();

  // The first listener still holds its name, so this part needs another one.
  npipe::Listener l2;
  const char16_t other[] = u"\\\\.\\pipe\\tov_proc_other";
  ASSERT_TRUE(l2.Create(other, 1));
  npipe::Connection client, server;
  ASSERT_TRUE(npipe::Connect(other, client));
  ASSERT_TRUE(l2.Accept(server, 60000));
  // The connection is shut down from a second thread while this one is blocked in the receive. The
  // join at the end keeps the connection alive until that thread has finished with it.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server.Shutdown();
  });
  char buf[4];
  size_t n = 0;
  EXPECT_FALSE(server.Recv(buf, sizeof(buf), &n));
  stopper.join();
}

}  // namespace
