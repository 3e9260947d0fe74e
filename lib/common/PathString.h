#pragma once
// A path string with split and join operations; every string operation applies.
#include <string>
#include <string_view>

#include "platform/text/Text.h"

// "\\?\": a copy of a CPathString drops it.
extern const CString& LongPathPrefix;

class CPathString : public CString {
 public:
  CPathString() = default;
  CPathString(const CString& s) : CString(s) {}
  CPathString(CString&& s) : CString(std::move(s)) {}
  CPathString(WStr s) : CString(s) {}
  CPathString(const char16_t* s) : CString(s ? s : u"") {}
  // Copies (and moves) remove a leading long-path prefix.
  CPathString(const CPathString& other);
  CPathString(CPathString&& other) noexcept;
  CPathString& operator=(const CPathString&) = default;
  CPathString& operator=(CPathString&&) = default;
  virtual ~CPathString() = default;

  // Joins in place: one separator between, none before a part that begins with '.'.
  void Append(const CPathString& part);
  CPathString Combine(const CPathString& part) const;
  CPathString CombineString(const CString& part) const;
  // With the separator that appending "\" adds (the update service's form).
  CPathString AddBackslash() const;

  // Drive and folder; file name with extension; extension with its dot. A path with a
  // part longer than the splitter accepts (drive 2, others 255 units) gives empty parts.
  CPathString GetDirectory() const;
  CPathString GetFileName() const;
  CPathString GetExtension() const;

 private:
  struct Parts {
    CString drive, dir, name, ext;
  };
  // The C library's splitter; false when a part is longer than it accepts.
  static bool Split(const CString& path, Parts& out);
};
