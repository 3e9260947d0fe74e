#pragma once
// A full path with the file attributes read when the object was made.
#include "common/PathString.h"
#include "platform/win/WinTypes.h"

class CPath {
 public:
  explicit CPath(WStr path);
  virtual ~CPath() = default;

  CPathString GetPathString() const { return m_path; }
  // INVALID_FILE_ATTRIBUTES when the path was missing or unreadable.
  DWORD GetAttributes() const { return m_attributes; }

  // GetFullPathName of the name; the name unchanged when it has no full form.
  static CPathString GetFullPath(WStr name);

 private:
  CPathString m_path;
  DWORD m_attributes = win::INVALID_FILE_ATTRIBUTES;
};
