#pragma once
// Comma-separated text files with the file's own, simple quoting rules: a quoted
// cell ends at its first double quote (a doubled quote is no escape), and a
// quoted cell is only recognised when a double quote followed by a comma comes
// later on the line. Existing files must read back exactly as before.
#include <vector>

#include "platform/fs/StdioFile.h"
#include "platform/text/Text.h"

struct CsvCell {
  int quoted = 0;  // 1 when the cell was or is to be written in double quotes
  CString text;
};

using CsvRow = std::vector<CsvCell>;

class CCsvCtrl : public CStdioFile {
 public:
  CCsvCtrl();
  ~CCsvCtrl() override;

  // Appends every line of the open file to the rows; always true.
  bool ReadAll();
  // Writes all rows from the start of the file, a line break between rows and none
  // after the last; false when a write fails (rows written so far stay).
  bool WriteAll();
  static CString FormatRow(const CsvRow& row);
  static void AddCell(const CString& text, CsvRow& row, int quoted);

  std::vector<CsvRow> m_rows;
};
