/*
 * Checks the path classes at two levels. The PathStringTest cases cover CPathString as pure text:
 * splitting, joining and dropping the long path prefix, with no file needed. The PathTest case
 * runs on the machine root, where files created through HostC are looked up as C: paths, and
 * covers how CPath resolves a name against the current directory and reads its attributes.
 */
#include "common/Path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/fs/FileSystem.h"
#include "support/MachineRoot.h"

namespace {

TEST(PathStringTest, SplitTable) {
  // The directory loses its closing backslash except at a drive root, where "C:\" keeps it. The
  // extension starts at the last dot of the file name, so a dot in a folder name gives none.
  struct Case {
    const char16_t* path;
    const char16_t* dir;
    const char16_t* name;
    const char16_t* ext;
  };
  const Case cases[] = {
      {u"C:\\dir\\file.txt", u"C:\\dir", u"file.txt", u".txt"},
      {u"C:\\file.txt", u"C:\\", u"file.txt", u".txt"},
      {u"file.txt", u"", u"file.txt", u".txt"},
      {u"\\\\server\\share\\file", u"\\\\server\\share", u"file", u""},
      {u"C:\\dir\\", u"C:\\dir", u"", u""},
      {u"C:\\dir\\archive.tar.gz", u"C:\\dir", u"archive.tar.gz", u".gz"},
      {u"C:\\dir.d\\noext", u"C:\\dir.d", u"noext", u""},
      {u"\\\\?\\C:\\dir\\file.txt", u"C:\\dir", u"file.txt", u".txt"},
      {u"C:", u"C:", u"", u""},
      {u"", u"", u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.path));
    const CPathString p(c.path);
    EXPECT_EQ(p.GetDirectory(), c.dir);
    EXPECT_EQ(p.GetFileName(), c.name);
    EXPECT_EQ(p.GetExtension(), c.ext);
  }
}

TEST(PathStringTest, OverlongPartsGiveEmptyParts) {
  // One overlong part empties all three: longDir + "f.txt" has a short name and extension, yet
  // both come back empty.
  const CString longName(300, u'n');
  const CString longDir = u"C:\\" + CString(300, u'd') + u"\\";
  const CString longExt = u"C:\\dir\\f." + CString(300, u'e');
  for (const CString& s : {u"C:\\dir\\" + longName, longDir + u"f.txt", longExt}) {
    const CPathString p(s);
    EXPECT_EQ(p.GetDirectory(), u"");
    EXPECT_EQ(p.GetFileName(), u"");
    EXPECT_EQ(p.GetExtension(), u"");
  }
  // 255 units is still accepted.
  EXPECT_EQ(CPathString(u"C:\\dir\\" + CString(255, u'n')).GetFileName(), CString(255, u'n'));
}

TEST(PathStringTest, AppendTable) {
  // Joining drops one leading backslash from the part, then puts one in between unless the path
  // already ends in a separator or the rest starts with a dot. So ".bak" extends the file name,
  // and "\.hidden" ends up as "C:\dir.hidden".
  struct Case {
    const char16_t* path;
    const char16_t* part;
    const char16_t* out;
  };
  const Case cases[] = {
      {u"C:\\dir", u"\\sub", u"C:\\dir\\sub"},
      {u"C:\\dir\\", u"sub", u"C:\\dir\\sub"},
      {u"C:\\dir/", u"sub", u"C:\\dir/sub"},
      {u"C:\\dir\\file", u".bak", u"C:\\dir\\file.bak"},
      {u"C:\\dir", u"\\", u"C:\\dir\\"},
      {u"C:\\dir\\", u"\\", u"C:\\dir\\"},
      {u"", u"\\sub", u"\\sub"},  // the backslash stays on an empty path
      {u"C:\\dir", u"", u"C:\\dir"},
      {u"C:\\dir", u"\\\\sub", u"C:\\dir\\\\sub"},  // only one backslash is dropped
      {u"C:\\dir", u"\\.hidden", u"C:\\dir.hidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.path) + " + " + text::ToUtf8(c.part));
    // Combine and CombineString must leave p unchanged: the same object is used for all three
    // calls, and a changed one would get the part twice.
    CPathString p(c.path);
    EXPECT_EQ(p.Combine(c.part), c.out);
    EXPECT_EQ(p.CombineString(CString(c.part)), c.out);
    p.Append(c.part);
    EXPECT_EQ(p, c.out);
  }
  EXPECT_EQ(CPathString(u"C:\\dir").AddBackslash(), u"C:\\dir\\");
  EXPECT_EQ(CPathString(u"C:\\dir\\").AddBackslash(), u"C:\\dir\\");
}

TEST(PathStringTest, CopyDropsLongPathPrefix) {
  EXPECT_EQ(LongPathPrefix, u"\\\\?\\");
  // Only the four characters of the prefix go, so a "\\?\UNC\" path keeps its "UNC\" and does not
  // turn back into "\\server\share".
  struct Case {
    const char16_t* in;
    const char16_t* out;
  };
  const Case cases[] = {
      {u"\\\\?\\C:\\dir\\file", u"C:\\dir\\file"},
      {u"\\\\?\\UNC\\server\\share", u"UNC\\server\\share"},
      {u"\\\\.\\pipe\\x", u"\\\\.\\pipe\\x"},
      {u"\\\\?", u"\\\\?"},
      {u"C:\\x", u"C:\\x"},
  };
  for (const Case& c : cases) {
    const CPathString original(c.in);
    EXPECT_EQ(original, c.in);  // made from a string: kept as given
    // Has to be built from another CPathString, since the copy is what drops the prefix.
    const CPathString copy(original);
    EXPECT_EQ(copy, c.out);
  }
}

class PathTest : public testsupport::MachineRootTest {};

TEST_F(PathTest, FullPathAndAttributes) {
  std::filesystem::create_directories(HostC("work"));
  std::ofstream(HostC("work/file.txt")) << "x";
  // Relative names below resolve against this directory, which outlives the CPath objects; the
  // last line of the test sets it back to the root.
  ASSERT_TRUE(wfs::SetCurrentDirectory(u"C:\\work"));

  const CPath rel(u"file.txt");
  EXPECT_EQ(rel.GetPathString(), u"C:\\work\\file.txt");
  EXPECT_NE(rel.GetAttributes(), win::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(rel.GetAttributes() & win::FILE_ATTRIBUTE_DIRECTORY, 0u);

  // "sub" was never created, so the ".." is resolved without that folder having to exist.
  const CPath dir(u"C:\\work\\sub\\..");
  EXPECT_EQ(dir.GetPathString(), u"C:\\work");
  EXPECT_NE(dir.GetAttributes() & win::FILE_ATTRIBUTE_DIRECTORY, 0u);

  // A missing file still gets its full path; only the attributes tell that it is not there.
  const CPath missing(u"missing.txt");
  EXPECT_EQ(missing.GetPathString(), u"C:\\work\\missing.txt");
  EXPECT_EQ(missing.GetAttributes(), win::INVALID_FILE_ATTRIBUTES);

  // An empty name stays empty and does not become the current directory.
  EXPECT_EQ(CPath::GetFullPath(u""), u"");
  EXPECT_EQ(CPath::GetFullPath(u"\\\\?\\C:\\work\\file.txt"), u"C:\\work\\file.txt");
  wfs::SetCurrentDirectory(u"C:\\");
}

}  // namespace
