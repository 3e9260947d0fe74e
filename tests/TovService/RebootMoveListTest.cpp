#include <gtest/gtest.h>

#include <vector>

#include "host/RebootMoveList.h"
#include "platform/fs/FileSystem.h"
#include "support/MachineRoot.h"

namespace {

class RebootMoveListTest : public testsupport::MachineRootTest {
 protected:
  const CString path = u"C:\\Q\\RebootMoveFile.dat";
  void SetUp() override {
    MachineRootTest::SetUp();
    ASSERT_TRUE(wfs::CreateDirectoryTree(u"C:\\Q"));
  }
};

TEST_F(RebootMoveListTest, StoresVersionCountAndPlainWidePaths) {
  CRebootMoveList list;
  list.m_paths = {u"C:\\a"};
  ASSERT_TRUE(list.StoreTo(path));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(wfs::ReadAll(path, bytes));
  const std::vector<uint8_t> want = {0xFF, 0xFE, 0xFF, 0x05, '6', 0, '.', 0, '0', 0, '0', 0, '0', 0,  // version
                                     0x01, 0x00, 0x00, 0x00,                                          // count
                                     0xFF, 0xFE, 0xFF, 0x04, 'C', 0, ':', 0, '\\', 0, 'a', 0};
  EXPECT_EQ(bytes, want);
  CRebootMoveList back;
  ASSERT_TRUE(back.LoadFrom(path));
  EXPECT_EQ(back.m_paths, list.m_paths);
  // Kept until its entries are dealt with, then replaced whole: what is left, or nothing.
  EXPECT_TRUE(wfs::Exists(path));
  back.m_paths = {u"C:\\b"};
  ASSERT_TRUE(back.ReplaceAt(path));
  CRebootMoveList again;
  ASSERT_TRUE(again.LoadFrom(path));
  EXPECT_EQ(again.m_paths, back.m_paths);
  again.m_paths.clear();
  ASSERT_TRUE(again.ReplaceAt(path));
  EXPECT_FALSE(wfs::Exists(path));
  ASSERT_TRUE(again.ReplaceAt(path));  // nothing to remove
}

TEST_F(RebootMoveListTest, DamagedListIsConsumedAndLeavesNoPaths) {
  const std::vector<uint8_t> cut = {0xFF, 0xFE, 0xFF, 0x05, '6', 0, '.', 0, '0', 0, '0', 0, '0', 0,
                                    0x02, 0x00, 0x00, 0x00, 0xFF, 0xFE, 0xFF, 0x04, 'C', 0};
  ASSERT_TRUE(wfs::WriteAtomic(path, cut));
  CRebootMoveList list;
  EXPECT_FALSE(list.LoadFrom(path));
  EXPECT_TRUE(list.m_paths.empty());
  EXPECT_FALSE(wfs::Exists(path));
  EXPECT_FALSE(list.LoadFrom(path));  // missing: nothing to consume
}

}  // namespace
