#pragma once
// What the HTTP client tests share: a local port nobody listens on, and a fixture in a
// fresh machine root with the management server stand-in running and the services'
// log written as plain text to C:\<logName>.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "MgmtServer.h"
#include "common/LogFile.h"
#include "platform/text/Text.h"
#include "support/MachineRoot.h"
#include "support/PlainLog.h"

namespace testsupport {

// A loopback port that was free a moment ago: connecting to it is refused.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class ServedTest : public MachineRootTest {
 protected:
  explicit ServedTest(std::string logName) : logName_(std::move(logName)) {}

  void SetUp() override {
    MachineRootTest::SetUp();
    LogFileSettings s;
    s.path = u"C:\\" + text::FromUtf8(logName_);
    s.flags = 0;
    s.invert = false;
    ASSERT_TRUE(CLogFile::GetInstance()->Open(s));
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override {
    server_.Stop();
    CLogFile::GetInstance()->Close();
    MachineRootTest::TearDown();
  }
  // The log as written so far.
  std::string Log() { return ReadPlainLog(HostC(logName_)); }

  mgmtfix::Server server_;

 private:
  std::string logName_;
};

}  // namespace testsupport
