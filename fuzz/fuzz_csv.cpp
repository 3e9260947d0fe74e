// The CSV reader on arbitrary file content (a memory file). Every row read can be
// written, and reads back as no more than it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/CsvCtrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CCsvCtrl csv;
  if (!csv.OpenMemory(std::vector<uint8_t>(data, data + size), CStdioFile::modeRead)) std::abort();
  csv.ReadAll();

  CCsvCtrl out;
  out.OpenMemory({}, CStdioFile::modeReadWrite);
  out.m_rows = csv.m_rows;
  if (!out.WriteAll()) std::abort();  // every character read is one byte, so it can be written

  // A written row reads back as one row (fewer cells when the file's rules drop
  // leading empty cells), never as more.
  for (const CsvRow& row : csv.m_rows) {
    const CString line = CCsvCtrl::FormatRow(row);
    CCsvCtrl c;
    c.OpenMemory(std::vector<uint8_t>(line.begin(), line.end()), CStdioFile::modeRead);
    c.ReadAll();
    if (c.m_rows.size() > 1 || (!c.m_rows.empty() && c.m_rows[0].size() > row.size())) std::abort();
  }
  return 0;
}
