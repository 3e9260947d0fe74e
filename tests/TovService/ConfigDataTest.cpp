/*
 * Checks the stored form of the configuration record and the conditions under which it loads. One
 * test serialises a record, compares the bytes, writes them to the file and loads them back; the
 * others put hand-made bytes, a changed owner or mode, or no file at all in front of Load. The
 * fixture's path and Put serve as the common way to the file, and the folder must exist before Put
 * writes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "host/ConfigData.h"
#include "platform/fs/FileSystem.h"
#include "support/MachineRoot.h"

namespace {

class ConfigDataTest : public testsupport::MachineRootTest {
 protected:
  const CString path = u"C:\\Prog\\TovConfig.dat";
  void SetUp() override {
    MachineRootTest::SetUp();
    ASSERT_TRUE(wfs::CreateDirectoryTree(u"C:\\Prog"));
  }
  void Put(const std::vector<uint8_t>& b) { ASSERT_TRUE(wfs::WriteAtomic(path, b)); }
};

const std::vector<uint8_t> kVersion = {0xFF, 0xFE, 0xFF, 0x05, '6', 0, '.', 0, '0', 0, '0', 0, '0', 0};

TEST_F(ConfigDataTest, StoresVersionAndComplementedDataByteExact) {
  CConfigData c;
  c.m_data = u"ab";
  CArchive ar;
  ASSERT_TRUE(c.Serialize(ar));
  std::vector<uint8_t> want = kVersion;
  // The data follows as a 16-bit byte count and the complemented characters, low byte first: 'a'
  // is 0x0061, its complement 0xFF9E, stored as 9E FF. Two characters make the count 4.
  want.insert(want.end(), {0x04, 0x00, 0x9E, 0xFF, 0x9D, 0xFF});
  EXPECT_EQ(ar.Buffer(), want);
  Put(ar.Buffer());
  CConfigData back;
  ASSERT_TRUE(back.Load(path));
  EXPECT_EQ(back.m_data, u"ab");
  EXPECT_EQ(back.m_version, u"6.000");
}

// Neither service writes the record: one another account put in a program folder
// open to users, or may write, stops the start-up like a missing one.
TEST_F(ConfigDataTest, RecordNotRootsAloneIsNotLoaded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write a file as another account";
  CConfigData c;
  c.m_data = u"ab";
  CArchive ar;
  ASSERT_TRUE(c.Serialize(ar));
  const std::string host = wfs::ToHost(path);
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool loaded;
  } cases[] = {{"root's", 0, 0644, true}, {"another account's", 65534, 0644, false}, {"writable by a group", 0, 0664, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case writes the file afresh before owner and mode are set, so nothing of the previous
    // case is left on it.
    Put(ar.Buffer());
    ASSERT_EQ(::chown(host.c_str(), k.owner, k.owner), 0);
    ASSERT_EQ(::chmod(host.c_str(), k.mode), 0);
    CConfigData back;
    EXPECT_EQ(back.Load(path), k.loaded);
  }
}

TEST_F(ConfigDataTest, LoadAcceptsAnyVersionNarrowFormAndEmptyData) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool ok;
  };
  std::vector<uint8_t> emptyData = kVersion;
  emptyData.insert(emptyData.end(), {0x00, 0x00});
  // Here the version has a one-byte length and one byte per character, while the data keeps its
  // 16-bit characters.
  const std::vector<uint8_t> narrowOther = {0x03, '9', '.', '9', 0x02, 0x00, 0x9E, 0xFF};
  std::vector<uint8_t> cut = kVersion;
  // The count announces four bytes but two follow, so loading must fail instead of returning half
  // the data.
  cut.insert(cut.end(), {0x04, 0x00, 0x9E, 0xFF});
  const Case cases[] = {
      {"empty data", emptyData, true},
      {"narrow version 9.9", narrowOther, true},
      {"cut inside the byte array", cut, false},
      {"version only", kVersion, false},
      {"empty file", {}, false},
  };
  for (const auto& c : cases) {
    Put(c.bytes);
    CConfigData d;
    EXPECT_EQ(d.Load(path), c.ok) << c.what;
  }
}

TEST_F(ConfigDataTest, MissingFileDoesNotLoad) {
  CConfigData d;
  EXPECT_FALSE(d.Load(u"C:\\Prog\\Missing.dat"));
}

}  // namespace
