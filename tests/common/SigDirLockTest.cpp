/*
 * Checks that a signature folder's lock has one holder at a time, is free again once that holder
 * leaves scope, and cannot be taken for an empty path.
 */
#include "common/SigDirLock.h"

#include <gtest/gtest.h>

#include "support/MachineRoot.h"

namespace {

class SigDirLockTest : public testsupport::MachineRootTest {};

TEST_F(SigDirLockTest, OneHolderAtATimeAndReleasedWithItsHolder) {
  ASSERT_TRUE(wfs::CreateDirectoryTree(u"C:\\Prog\\BD\\Sig1"));
  EXPECT_EQ(SigDirLock::LockPathOf(u"C:\\Prog\\BD\\Sig1\\"), u"C:\\Prog\\BD\\Sig1.lock");
  {
    SigDirLock writer;
    ASSERT_TRUE(writer.TryAcquire(u"C:\\Prog\\BD\\Sig1"));
    SigDirLock deleter;
    // The trailing backslash must lead to the same lock file, or two holders could coexist.
    EXPECT_FALSE(deleter.TryAcquire(u"C:\\Prog\\BD\\Sig1\\"));
    EXPECT_FALSE(deleter.Held());
  }
  SigDirLock deleter;
  EXPECT_TRUE(deleter.TryAcquire(u"C:\\Prog\\BD\\Sig1\\"));
  EXPECT_FALSE(SigDirLock().TryAcquire(u""));
}

}  // namespace
