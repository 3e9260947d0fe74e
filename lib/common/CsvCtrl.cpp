#include "common/CsvCtrl.h"

#include <algorithm>

CCsvCtrl::CCsvCtrl() = default;

CCsvCtrl::~CCsvCtrl() = default;

namespace {

// Splits one line into cells by the file's rules.
CsvRow ParseLine(WStr line) {
  CsvRow row;
  while (!line.empty()) {
    // A leading comma is dropped; what follows is a cell even when nothing does,
    // so a comma at the end of a line gives an empty last cell.
    if (line.front() == u',') line.remove_prefix(1);
    // A quoted cell needs a closing quote followed by a comma after the opening one.
    if (!line.empty() && line.front() == u'"' && line.find(u"\",", 1) != WStr::npos) {
      line.remove_prefix(1);
      const size_t end = line.find(u'"');  // exists: the one before that comma at the latest
      CCsvCtrl::AddCell(CString(line.substr(0, end)), row, 1);
      line.remove_prefix(end + 1);
      continue;
    }
    const size_t end = std::min(line.find(u','), line.size());
    CCsvCtrl::AddCell(CString(line.substr(0, end)), row, 0);
    line.remove_prefix(end);
  }
  return row;
}

}  // namespace

bool CCsvCtrl::ReadAll() {
  CString line;
  while (ReadString(line)) m_rows.push_back(ParseLine(line));
  return true;
}

bool CCsvCtrl::WriteAll() {
  if (!SeekToBegin()) return false;
  for (size_t i = 0; i < m_rows.size(); ++i) {
    CString line = FormatRow(m_rows[i]);
    if (i + 1 < m_rows.size()) line += u"\n";
    if (!WriteString(line)) return false;
  }
  return true;
}

CString CCsvCtrl::FormatRow(const CsvRow& row) {
  CString out;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) out += u',';
    if (row[i].quoted == 1) {
      out += u'"';
      out += row[i].text;
      out += u'"';
    } else {
      out += row[i].text;
    }
  }
  return out;
}

void CCsvCtrl::AddCell(const CString& text, CsvRow& row, int quoted) { row.push_back(CsvCell{quoted, text}); }
