/*
 * Checks how rows of cells are read from and written to comma-separated text held in a file or in
 * memory. Reading adds rows to the object's list, and writing puts out that same list, so most
 * tests compare the cells and then the text made from them. The rules are the format's own, not
 * those of common CSV: a quoted cell needs a comma after its closing quote, and characters are
 * stored as single bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/CsvCtrl.h"
#include "platform/fs/FileSystem.h"
#include "support/MachineRoot.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Pairs a text with its quoted flag so that whole rows can be compared; the defaulted operator
// compares both.
struct Cell {
  CString text;
  int quoted;
  bool operator==(const Cell&) const = default;
};

std::vector<Cell> Cells(const CsvRow& row) {
  std::vector<Cell> out;
  for (const auto& c : row) out.push_back({c.text, c.quoted});
  return out;
}

class CsvCtrlTest : public testsupport::MachineRootTest {
 protected:
  // Replaces the whole file, so the cases of a loop can share one path.
  void WriteFile(const std::string& bytes) { ASSERT_TRUE(wfs::WriteAtomic(path_, bytes.data(), bytes.size())); }
  std::string FileBytes() {
    Bytes b;
    EXPECT_TRUE(wfs::ReadAll(path_, b));
    return {b.begin(), b.end()};
  }
  const CString path_ = u"C:\\LogBuf.dat";
};

// Each line reads as the cells given and writes back as the same line.
TEST_F(CsvCtrlTest, QuotingRules) {
  // Quotes are taken off only where a comma follows the closing one; at the end of a line they
  // stay in the text. Quotes in the middle of a cell are plain characters. A comma at the end adds
  // an empty cell, while an empty line is a row with no cells.
  struct Case {
    CString line;
    std::vector<Cell> cells;
  } cases[] = {
      {u"a,\"b,c\",d", {{u"a", 0}, {u"b,c", 1}, {u"d", 0}}},
      {u"a,\"b\"", {{u"a", 0}, {u"\"b\"", 0}}},  // a quoted cell at the end of a line is not quoted
      {u"a,,b", {{u"a", 0}, {u"", 0}, {u"b", 0}}},
      {u"a,", {{u"a", 0}, {u"", 0}}},
      {u"", {}},
      {u"\"x\",\"y\",", {{u"x", 1}, {u"y", 1}, {u"", 0}}},
      {u"say \"hi\",ok", {{u"say \"hi\"", 0}, {u"ok", 0}}},
      {u"\u00e9t\u00e9,\u00ff", {{u"\u00e9t\u00e9", 0}, {u"\u00ff", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.line));
    // Each character is narrowed to one byte, so the lines here must stay at or below U+00FF;
    // U+00E9 becomes the byte E9.
    WriteFile(std::string(c.line.begin(), c.line.end()) + "\r\n");
    CCsvCtrl csv;
    ASSERT_TRUE(csv.Open(path_, CStdioFile::modeRead));
    EXPECT_TRUE(csv.ReadAll());
    csv.Close();
    ASSERT_EQ(csv.m_rows.size(), 1u);
    EXPECT_EQ(Cells(csv.m_rows[0]), c.cells);
    EXPECT_EQ(CCsvCtrl::FormatRow(csv.m_rows[0]), c.line);
  }
}

// These lines do not come back the same; this is the file's own reading of them.
TEST_F(CsvCtrlTest, LinesThatNormalise) {
  // An empty cell at the start of a line is dropped. The next quote always ends a quoted cell, so
  // a doubled quote is no escape: it splits "x""y" into the cells x and y, and a comma appears
  // between them when written.
  struct Case {
    CString line;
    std::vector<Cell> cells;
    CString written;
  } cases[] = {
      {u",a", {{u"a", 0}}, u"a"},
      {u"\"x\"\"y\",z", {{u"x", 1}, {u"y", 1}, {u"z", 0}}, u"\"x\",\"y\",z"},
      {u"\"a\"b\",c", {{u"a", 1}, {u"b\"", 0}, {u"c", 0}}, u"\"a\",b\",c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.line));
    WriteFile(std::string(c.line.begin(), c.line.end()));
    CCsvCtrl csv;
    ASSERT_TRUE(csv.Open(path_, CStdioFile::modeRead));
    csv.ReadAll();
    ASSERT_EQ(csv.m_rows.size(), 1u);
    EXPECT_EQ(Cells(csv.m_rows[0]), c.cells);
    EXPECT_EQ(CCsvCtrl::FormatRow(csv.m_rows[0]), c.written);
  }
}

TEST_F(CsvCtrlTest, RowsAndLineBreaks) {
  CCsvCtrl out;
  ASSERT_TRUE(out.Open(path_, CStdioFile::modeCreate | CStdioFile::modeWrite));
  CsvRow r1, r2, r3;
  CCsvCtrl::AddCell(u"2024-01-02.log", r1, 0);
  CCsvCtrl::AddCell(u"x", r3, 1);
  CCsvCtrl::AddCell(u"y", r3, 0);
  out.m_rows = {r1, r2, r3};
  EXPECT_TRUE(out.WriteAll());
  out.Close();
  // The line end stands between rows and not after the last. The empty second row shows as a blank
  // line and is read back as a row without cells.
  EXPECT_EQ(FileBytes(), "2024-01-02.log\r\n\r\n\"x\",y");

  CCsvCtrl in;
  ASSERT_TRUE(in.Open(path_, CStdioFile::modeRead));
  EXPECT_TRUE(in.ReadAll());
  ASSERT_EQ(in.m_rows.size(), 3u);
  EXPECT_EQ(Cells(in.m_rows[0]), (std::vector<Cell>{{u"2024-01-02.log", 0}}));
  EXPECT_TRUE(in.m_rows[1].empty());
  // The quoted cell is followed by a comma, so it reads back quoted.
  EXPECT_EQ(Cells(in.m_rows[2]), (std::vector<Cell>{{u"x", 1}, {u"y", 0}}));

  // ReadAll appends to rows already held.
  ASSERT_TRUE(in.SeekToBegin());
  in.ReadAll();
  // Three rows from the first read and the same three again.
  EXPECT_EQ(in.m_rows.size(), 6u);
}

// A file of no bytes has no rows at all, unlike an empty line, which is one row.
TEST_F(CsvCtrlTest, EmptyRowListAndEmptyFile) {
  CCsvCtrl out;
  ASSERT_TRUE(out.Open(path_, CStdioFile::modeCreate | CStdioFile::modeWrite));
  EXPECT_TRUE(out.WriteAll());
  out.Close();
  EXPECT_EQ(FileBytes(), "");
  CCsvCtrl in;
  ASSERT_TRUE(in.Open(path_, CStdioFile::modeRead));
  EXPECT_TRUE(in.ReadAll());
  EXPECT_TRUE(in.m_rows.empty());
}

// U+4E2D does not fit into one byte. The write stops at that row, so the third row is never
// written though it is valid.
TEST_F(CsvCtrlTest, CharacterAboveFfFailsTheWrite) {
  CCsvCtrl out;
  ASSERT_TRUE(out.Open(path_, CStdioFile::modeCreate | CStdioFile::modeWrite));
  CsvRow ok, bad;
  CCsvCtrl::AddCell(u"first", ok, 0);
  CCsvCtrl::AddCell(u"\u4e2d", bad, 0);
  out.m_rows = {ok, bad, ok};
  EXPECT_FALSE(out.WriteAll());
  out.Close();
  EXPECT_EQ(FileBytes(), "first\r\n");  // rows written before stay
}

TEST_F(CsvCtrlTest, WriteFailsOnAFileOpenedForReading) {
  WriteFile("a,b");
  CCsvCtrl csv;
  ASSERT_TRUE(csv.Open(path_, CStdioFile::modeRead));
  csv.ReadAll();
  EXPECT_FALSE(csv.WriteAll());
  // The failed write must leave the content as it was.
  EXPECT_EQ(FileBytes(), "a,b");
}

// The memory buffer follows the same rules as a file: the last row needs no line end, and the
// empty cell before "c" is dropped.
TEST(CsvCtrl, ReadsFromMemory) {
  CCsvCtrl csv;
  ASSERT_TRUE(csv.OpenMemory({'a', ',', 'b', '\r', '\n', ',', 'c'}, CStdioFile::modeRead));
  EXPECT_TRUE(csv.ReadAll());
  ASSERT_EQ(csv.m_rows.size(), 2u);
  EXPECT_EQ(Cells(csv.m_rows[0]), (std::vector<Cell>{{u"a", 0}, {u"b", 0}}));
  EXPECT_EQ(Cells(csv.m_rows[1]), (std::vector<Cell>{{u"c", 0}}));
}

}  // namespace
