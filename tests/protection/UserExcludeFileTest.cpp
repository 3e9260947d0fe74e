// The user's exclusion list, changed under its lock by treatment and policy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fs/FileSystem.h"
#include "protection/ExclusionListFile.h"
#include "protection/UserExcludeFile.h"
#include "support/MachineRoot.h"

namespace {

// The tests reach the same list by two paths: path_ through the product's file layer, and
// HostC("Prog/...") directly on the host when raw bytes matter.
class UserExcludeFileTest : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    // Must run first: it creates the root folder that HostC builds its paths on.
    MachineRootTest::SetUp();
    std::filesystem::create_directories(HostC("Prog"));
  }
  const CString path_ = u"C:\\Prog\\TovUExclude.dat";

  // Reads the list from disk on each call, so a test sees what was really written and not an
  // object it still holds.
  std::vector<ExclusionEntry> Entries() {
    ExclusionListFile list;
    EXPECT_TRUE(list.Read(path_));
    return list.Entries();
  }
};

TEST_F(UserExcludeFileTest, AddsEachNameOnceAndKeepsOtherEntries) {
  ExclusionListFile list;
  ExclusionEntry folder;
  folder.type = EXCLUDE_FOLDER;
  folder.SetValue(u"c:\\work");
  list.AddEntry(folder);
  ExclusionEntry name;
  name.type = EXCLUDE_MALWARE;
  name.SetValue(u"Mal.A");
  list.AddEntry(name);
  ASSERT_TRUE(list.Write(path_));

  // Mal.A is already listed and Mal.B is given twice, so two entries plus three names make three
  // entries. The old ones keep their places and the new one goes to the end.
  ASSERT_TRUE(UserExclude::AddMalwareNames(path_, {u"Mal.A", u"Mal.B", u"Mal.B"}));
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].value, u"c:\\work");
  EXPECT_EQ(entries[1].value, u"Mal.A");
  EXPECT_EQ(entries[2].type, EXCLUDE_MALWARE);
  EXPECT_EQ(entries[2].value, u"Mal.B");
  EXPECT_EQ(entries[2].storedText, u"Mal.B");
}

TEST_F(UserExcludeFileTest, MissingListIsCreated) {
  ASSERT_TRUE(UserExclude::AddMalwareNames(path_, {u"Mal.C"}));
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value, u"Mal.C");
}

// A list that cannot be parsed makes the call fail, and the bytes are compared on the host so that
// even a rewrite with similar content would show.
TEST_F(UserExcludeFileTest, DamagedListIsNeverOverwritten) {
  const std::string junk = "\xFF\xFE\xFF\x05" "6\0.\0" "garbage";
  std::ofstream(HostC("Prog/TovUExclude.dat"), std::ios::binary).write(junk.data(), junk.size());
  EXPECT_FALSE(UserExclude::AddMalwareNames(path_, {u"Mal.D"}));
  std::ifstream in(HostC("Prog/TovUExclude.dat"), std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, junk);
}

// Four threads add five names each. t * 10 + i gives 0-4, 10-14, 20-24 and 30-34, all different,
// so 20 entries must remain. If reading and writing back were not under one lock, a writer could
// overwrite another's name. No list exists at the start, so its creation is contested too.
TEST_F(UserExcludeFileTest, ConcurrentWritersLoseNoName) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(UserExclude::AddMalwareNames(path_, {u"Mal." + text::FromUtf8(std::to_string(t * 10 + i))}));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(Entries().size(), 20u);
}

TEST_F(UserExcludeFileTest, RemoveDeletesTheList) {
  ASSERT_TRUE(UserExclude::AddMalwareNames(path_, {u"Mal.E"}));
  EXPECT_TRUE(UserExclude::Remove(path_));
  EXPECT_FALSE(wfs::Exists(path_));
  // Removing a list that is already gone counts as success.
  EXPECT_TRUE(UserExclude::Remove(path_));
}

}  // namespace
