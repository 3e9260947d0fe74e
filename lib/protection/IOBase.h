#pragma once
// Whole-file texts: a file read or written as one text.
#include "platform/fs/FileSystem.h"
#include "platform/text/Text.h"

class CIOBase {
 public:
  CIOBase() = default;
  virtual ~CIOBase() = default;

  virtual bool Read(WStr path) = 0;
  virtual bool Write(WStr path) = 0;
  virtual bool ReadData(wfs::File& file) { return true; }
  virtual bool WriteData(wfs::File& file) { return true; }

  const CString& GetPath() const { return m_path; }
  const CString& GetText() const { return m_text; }
  void SetText(const CString& text) { m_text = text; }

 protected:
  CString m_path;  // the file last read
  CString m_text;  // the whole content
};
