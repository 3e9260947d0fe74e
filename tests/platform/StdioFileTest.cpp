/*
 * Checks how CStdioFile turns UTF-16 lines into single bytes and back, on disk files and on a
 * memory buffer. The disk tests plant or inspect raw bytes through wfs rather than through the
 * class itself, so a mistake in writing cannot be masked by the same mistake in reading. Reads and
 * writes share one position, which the later tests follow through line reads, seeks and writes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs/FileSystem.h"
#include "platform/fs/StdioFile.h"
#include "support/MachineRoot.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) { return {s.begin(), s.end()}; }

// Stops at the first ReadString that returns false, so a last line without a break must still
// return true to be collected, and a break at the very end must not add an empty line.
std::vector<CString> ReadLines(CStdioFile& f) {
  std::vector<CString> lines;
  CString line;
  while (f.ReadString(line)) lines.push_back(line);
  return lines;
}

class StdioFileTest : public testsupport::MachineRootTest {};

TEST_F(StdioFileTest, TextModeWritesCrLfAndOneBytePerCharacter) {
  CStdioFile f;
  ASSERT_TRUE(f.Open(u"C:\\t.txt", CStdioFile::modeCreate | CStdioFile::modeWrite | CStdioFile::typeText));
  EXPECT_TRUE(f.WriteString(u"a\u00e9\n"));
  EXPECT_TRUE(f.WriteString(u"b\r\n"));  // a CR of its own stays
  EXPECT_TRUE(f.WriteString(u"\u00ff"));
  f.Close();
  Bytes got;
  ASSERT_TRUE(wfs::ReadAll(u"C:\\t.txt", got));
  // The LF becomes CR LF whatever precedes it, so the second string gives 'b' and two CRs before
  // its LF.
  EXPECT_EQ(got, (Bytes{'a', 0xE9, '\r', '\n', 'b', '\r', '\r', '\n', 0xFF}));
}

TEST_F(StdioFileTest, CharacterAboveFfFailsTheWholeWrite) {
  CStdioFile f;
  ASSERT_TRUE(f.Open(u"C:\\t.txt", CStdioFile::modeCreate | CStdioFile::modeWrite));
  EXPECT_TRUE(f.WriteString(u"ok\n"));
  // The two characters before U+0100 would fit in a byte, yet nothing of this string may reach the
  // file; the four bytes of the first write stay.
  EXPECT_FALSE(f.WriteString(u"ab\u0100cd"));
  f.Close();
  Bytes got;
  ASSERT_TRUE(wfs::ReadAll(u"C:\\t.txt", got));
  EXPECT_EQ(got, B("ok\r\n"));
}

// Text mode drops just one CR directly before the LF: "b\r\r\n" reads as "b\r", while binary mode
// keeps both and removes the LF alone.
TEST_F(StdioFileTest, ReadStringLineEnds) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<CString> text, binary;
  } cases[] = {
      {"crlf", "a\r\nb\r\n", {u"a", u"b"}, {u"a\r", u"b\r"}},
      {"lf and no break at the end", "a\nb", {u"a", u"b"}, {u"a", u"b"}},
      {"lone cr stays", "a\rb\r\r\nc", {u"a\rb\r", u"c"}, {u"a\rb\r\r", u"c"}},
      {"empty lines", "\r\n\r\nx", {u"", u"", u"x"}, {u"\r", u"\r", u"x"}},
      {"empty file", "", {}, {}},
      {"high bytes", "\xE9\xFF\x80\r\n", {u"\u00e9\u00ff\u0080"}, {u"\u00e9\u00ff\u0080\r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(wfs::WriteAtomic(u"C:\\r.txt", c.bytes.data(), c.bytes.size()));
    CStdioFile f;
    ASSERT_TRUE(f.Open(u"C:\\r.txt", CStdioFile::modeRead));
    EXPECT_EQ(ReadLines(f), c.text);
    // Opens the same object again without Close, so reading must restart at the first byte in the
    // new mode.
    ASSERT_TRUE(f.Open(u"C:\\r.txt", CStdioFile::modeRead | CStdioFile::typeBinary));
    EXPECT_EQ(ReadLines(f), c.binary);

    CStdioFile m;
    ASSERT_TRUE(m.OpenMemory(B(c.bytes), CStdioFile::modeRead));
    EXPECT_EQ(ReadLines(m), c.text);
  }
}

TEST_F(StdioFileTest, LongLinesCrossTheReadBuffer) {
  const std::string a(10000, 'x'), b(5000, 'y');
  const std::string content = a + "\r\n" + b;
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\long.txt", content.data(), content.size()));
  CStdioFile f;
  ASSERT_TRUE(f.Open(u"C:\\long.txt", CStdioFile::modeRead));
  const auto lines = ReadLines(f);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], CString(10000, u'x'));
  EXPECT_EQ(lines[1], CString(5000, u'y'));
}

TEST_F(StdioFileTest, OpenModesAndPositions) {
  CStdioFile f;
  EXPECT_FALSE(f.Open(u"C:\\missing.txt", CStdioFile::modeRead));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\m.txt", "old content", 11));

  // Create without NoTruncate empties the file; with it, keeps it.
  ASSERT_TRUE(f.Open(u"C:\\m.txt", CStdioFile::modeCreate | CStdioFile::modeNoTruncate | CStdioFile::modeReadWrite));
  EXPECT_EQ(f.GetLength(), 11);
  CString line;
  ASSERT_TRUE(f.ReadString(line));
  EXPECT_EQ(line, u"old content");
  // Writing after a buffered read continues where reading stopped.
  ASSERT_TRUE(f.SeekToBegin());
  ASSERT_TRUE(f.ReadString(line));
  EXPECT_EQ(f.GetPosition(), 11);
  ASSERT_TRUE(f.SeekToEnd());
  EXPECT_TRUE(f.WriteString(u"\nmore"));
  // 11 old bytes plus CR, LF and "more" make 17.
  EXPECT_EQ(f.GetLength(), 17);
  f.Close();
  EXPECT_FALSE(f.IsOpen());

  ASSERT_TRUE(f.Open(u"C:\\m.txt", CStdioFile::modeCreate | CStdioFile::modeWrite));
  EXPECT_EQ(f.GetLength(), 0);
  EXPECT_FALSE(f.ReadString(line));  // opened for writing only
  f.Close();

  ASSERT_TRUE(f.Open(u"C:\\m.txt", CStdioFile::modeRead));
  EXPECT_FALSE(f.WriteString(u"x"));  // opened for reading only
}

TEST_F(StdioFileTest, MemoryFileReadsAndWrites) {
  CStdioFile m;
  ASSERT_TRUE(m.OpenMemory(B("abc\r\ndef")));
  CString line;
  ASSERT_TRUE(m.ReadString(line));
  EXPECT_EQ(line, u"abc");
  // Three characters and CR LF are consumed, so the next write starts at 5 and its three bytes X,
  // CR, LF replace exactly "def".
  EXPECT_EQ(m.GetPosition(), 5);
  EXPECT_TRUE(m.WriteString(u"X\n"));
  EXPECT_EQ(m.MemoryContent(), B("abc\r\nX\r\n"));
  ASSERT_TRUE(m.SeekToBegin());
  ASSERT_TRUE(m.ReadString(line));
  ASSERT_TRUE(m.ReadString(line));
  EXPECT_EQ(line, u"X");
}

}  // namespace
