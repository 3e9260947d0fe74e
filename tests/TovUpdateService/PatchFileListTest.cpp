/*
 * Checks the byte layout of the list of pending file replacements, how the list is built from file
 * items, and how it is saved to disk. Each entry is a triple of temp path, destination and file
 * name in memory, but the bytes put the destination first, so the tests compare against bytes
 * assembled by hand as well as reading them back. One function serves both directions: an archive
 * made empty stores, one made from bytes loads. The last test goes through real file writes, where
 * a list is either replaced entirely or left as it was.
 */
#include <gtest/gtest.h>

#include <vector>

#include "fileset/PatchFileList.h"
#include "platform/fs/FileSystem.h"
#include "support/MachineRoot.h"

namespace {

// Builds the expected bytes without the code under test. The length counts UTF-16 units, low byte
// first when it takes two: 254 units give FE, 255 give FF FF 00 and 300 give FF 2C 01. FF in the
// one-byte slot announces the longer form, so 255 itself cannot use the short one. Lengths must
// fit 16 bits here.
std::vector<uint8_t> WideString(const std::u16string& s) {
  std::vector<uint8_t> b = {0xFF, 0xFE, 0xFF};
  if (s.size() < 255) {
    b.push_back(static_cast<uint8_t>(s.size()));
  } else {
    b.push_back(0xFF);
    b.push_back(static_cast<uint8_t>(s.size()));
    b.push_back(static_cast<uint8_t>(s.size() >> 8));
  }
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  return b;
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& b) { to.insert(to.end(), b.begin(), b.end()); }

TEST(PatchFileList, GoldenBytes) {
  struct Case {
    const char* name;
    std::vector<StringTriple> entries;
  };
  // 254 and 255 stand on either side of the switch to the longer length; 300 also needs a non-zero
  // high byte.
  const std::u16string u254(254, u'a'), u255(255, u'\u00e9'), u300(300, u'x');
  const Case cases[] = {
      {"empty", {}},
      {"short", {{u"C:\\P\\TovTmp\\TOV\\a.dat", u"C:\\P\\Tov\\a.dat", u"a.dat"}}},
      {"254/255/300 units", {{u255, u254, u300}, {u"t", u"d", u"n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is four bytes, low byte first. Only the lowest is filled in, so a case must stay
    // below 256 entries.
    std::vector<uint8_t> want = {static_cast<uint8_t>(c.entries.size()), 0, 0, 0};
    for (const StringTriple& t : c.entries) {
      // On disk: destination, temp path, file name.
      Append(want, WideString(t.second));
      Append(want, WideString(t.first));
      Append(want, WideString(t.third));
    }
    CArchive ar;
    // Serialize also fills the vector when loading, so it takes a modifiable one; the case table
    // is const.
    std::vector<StringTriple> entries = c.entries;
    ASSERT_TRUE(PatchFileList::Serialize(ar, entries));
    EXPECT_EQ(ar.Buffer(), want);

    CArchive in{std::vector<uint8_t>(want)};
    std::vector<StringTriple> back;
    ASSERT_TRUE(PatchFileList::Serialize(in, back));
    ASSERT_EQ(back.size(), c.entries.size());
    for (size_t i = 0; i < back.size(); ++i) {
      EXPECT_EQ(back[i].first, c.entries[i].first);
      EXPECT_EQ(back[i].second, c.entries[i].second);
      EXPECT_EQ(back[i].third, c.entries[i].third);
    }
  }
}

TEST(PatchFileList, LoadsNarrowStringsAndRefusesCutLists) {
  std::vector<uint8_t> bytes = {1, 0, 0, 0};
  for (const char* s : {"C:\\dest.dll", "C:\\tmp.dll", "dest.dll"}) {
    // Without the FF FE FF marker a string is read as one byte per character after its length,
    // here 11, 10 and 8.
    bytes.push_back(static_cast<uint8_t>(std::char_traits<char>::length(s)));
    bytes.insert(bytes.end(), s, s + std::char_traits<char>::length(s));
  }
  CArchive in{std::vector<uint8_t>(bytes)};
  std::vector<StringTriple> back;
  ASSERT_TRUE(PatchFileList::Serialize(in, back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].first, u"C:\\tmp.dll");
  EXPECT_EQ(back[0].second, u"C:\\dest.dll");
  EXPECT_EQ(back[0].third, u"dest.dll");

  // Two bytes end inside the count. One byte short, the last string still announces 8 characters
  // but only 7 follow.
  for (size_t cut : {size_t{2}, bytes.size() - 1}) {
    CArchive part(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut)));
    std::vector<StringTriple> got;
    EXPECT_FALSE(PatchFileList::Serialize(part, got)) << cut;
  }
  // A count far beyond the data fails without reading on.
  CArchive huge(std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF});
  std::vector<StringTriple> got;
  EXPECT_FALSE(PatchFileList::Serialize(huge, got));
}

TEST(PatchFileList, BuildTakesEveryUnmovedItemLeftoversIncluded) {
  // The second entry keeps an empty folder name, yet its item must be listed as well.
  std::vector<FolderEntry> entries(2);
  entries[0].folder = u"TOV";
  FileItem moved;
  moved.moved = 1;
  moved.tempPath = u"C:\\T\\m";
  FileItem pending;
  pending.tempPath = u"C:\\T\\p.dll";
  pending.destination = u"C:\\P\\p.dll";
  pending.fileName = u"p.dll";
  FileItem leftover;
  leftover.tempPath = u"C:\\T\\q.dll~";
  leftover.destination = u"C:\\P\\q.dll";
  leftover.fileName = u"q.dll";
  entries[0].items = {moved, pending};
  entries[1].items = {leftover};
  const std::vector<StringTriple> list = PatchFileList::Build(entries);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].first, u"C:\\T\\p.dll");
  EXPECT_EQ(list[0].second, u"C:\\P\\p.dll");
  EXPECT_EQ(list[0].third, u"p.dll");
  // The temp path is taken over as it stands, trailing "~" included, while the destination has
  // none.
  EXPECT_EQ(list[1].first, u"C:\\T\\q.dll~");
}

class PatchFileListFileTest : public testsupport::MachineRootTest {};

TEST_F(PatchFileListFileTest, WriteReplacesWholeOrNotAtAll) {
  ASSERT_TRUE(wfs::CreateDirectoryTree(u"C:\\P\\TovTmp"));
  const CString path = u"C:\\P\\TovTmp\\TovPatch_new.dat";
  std::vector<StringTriple> one = {{u"t", u"d", u"n"}};
  ASSERT_TRUE(PatchFileList::Write(path, one));
  // Two entries tell a replacement from the other outcomes: an append would read back 3, an
  // ignored write 1.
  std::vector<StringTriple> two = {{u"t1", u"d1", u"n1"}, {u"t2", u"d2", u"n2"}};
  ASSERT_TRUE(PatchFileList::Write(path, two));
  std::vector<StringTriple> back;
  ASSERT_TRUE(PatchFileList::Read(path, back));
  EXPECT_EQ(back.size(), 2u);

  // While the patcher holds the old list, it stays as it is.
  wfs::File held;
  // Sharing for reading only denies others writing and deleting while the handle is open, which is
  // what makes the next Write fail.
  ASSERT_TRUE(held.Open(path, wfs::Access::Read, wfs::Disposition::OpenExisting, wfs::SHARE_READ));
  EXPECT_FALSE(PatchFileList::Write(path, one));
  held.Close();
  back.clear();
  ASSERT_TRUE(PatchFileList::Read(path, back));
  EXPECT_EQ(back.size(), 2u);
  EXPECT_EQ(wfs::List(u"C:\\P\\TovTmp\\*").size(), 1u);  // no file left beside it
  // Write does not create the parent folder, which is why the test makes TovTmp first.
  EXPECT_FALSE(PatchFileList::Write(u"C:\\P\\Missing\\TovPatch_new.dat", one));
}

}  // namespace
