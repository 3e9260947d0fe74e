/*
 * Registers two console control handlers, raises events and checks, through the values the
 * handlers store, that the one added last runs first and that a removed one runs no more.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/console/ConsoleCtrl.h"
#include "platform/thread/Thread.h"

namespace {

std::atomic<int> g_first{-1}, g_second{-1};
thr::Event g_done;

BOOL First(DWORD type) {
  g_first = static_cast<int>(type);
  g_done.Set();
  return TRUE;
}
BOOL Second(DWORD type) {
  g_second = static_cast<int>(type);
  return FALSE;  // passes it on
}

TEST(ConsoleCtrlEventTest, HandlersRunLatestFirstOnTheirOwnThread) {
  ASSERT_TRUE(con::SetConsoleCtrlHandler(&First, TRUE));
  ASSERT_TRUE(con::SetConsoleCtrlHandler(&Second, TRUE));
  ASSERT_TRUE(con::GenerateConsoleCtrlEvent(con::CTRL_BREAK_EVENT, 0));
  // First is called last and sets the event, so by the end of this wait Second must already have
  // stored its value.
  ASSERT_TRUE(g_done.Wait(60000));
  EXPECT_EQ(g_second, static_cast<int>(con::CTRL_BREAK_EVENT));
  EXPECT_EQ(g_first, static_cast<int>(con::CTRL_BREAK_EVENT));
  EXPECT_TRUE(con::SetConsoleCtrlHandler(&Second, FALSE));
  EXPECT_FALSE(con::SetConsoleCtrlHandler(&Second, FALSE));
  // Cleared so that the second round can't pass on what the first left.
  g_done.Reset();
  g_second = -1;
  ASSERT_TRUE(con::GenerateConsoleCtrlEvent(con::CTRL_C_EVENT, 0));
  ASSERT_TRUE(g_done.Wait(60000));
  EXPECT_EQ(g_first, static_cast<int>(con::CTRL_C_EVENT));
  EXPECT_EQ(g_second, -1);
  EXPECT_TRUE(con::SetConsoleCtrlHandler(&First, FALSE));
}

}  // namespace
