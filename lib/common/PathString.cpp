/*
 * Splits and joins paths as plain text, without looking at the disk. Split cuts a path into drive,
 * folder, name and extension, and GetDirectory and GetFileName rejoin their pieces through Append.
 * The getters first copy the path, and that copy drops the long-path prefix, so Split finds the
 * drive letter at the front.
 */
#include "common/PathString.h"

namespace {
constexpr std::u16string_view kLongPathPrefix = u"\\\\?\\";

CString WithoutPrefix(const CString& s) {
  return s.compare(0, kLongPathPrefix.size(), kLongPathPrefix) == 0 ? s.substr(kLongPathPrefix.size()) : s;
}

constexpr size_t kMaxDrive = 2, kMaxPart = 255;
}  // namespace

const CString& LongPathPrefix = *new CString(kLongPathPrefix);  // never destroyed: paths are read during exit()

CPathString::CPathString(const CPathString& other) : CString(WithoutPrefix(other)) {}

CPathString::CPathString(CPathString&& other) noexcept : CString(std::move(static_cast<CString&>(other))) {
  if (compare(0, kLongPathPrefix.size(), kLongPathPrefix) == 0) erase(0, kLongPathPrefix.size());
}

void CPathString::Append(const CPathString& partIn) {
  if (partIn.empty()) return;
  WStr part = partIn;
  // The part's own leading backslash goes, as a separator is added below where one is missing:
  // C:\A and \b give C:\A\b.
  if (!empty() && part.front() == u'\\') part.remove_prefix(1);
  if (!part.empty() && part.front() == u'.') {
    append(part);
    return;
  }
  if (!empty() && back() != u'\\' && back() != u'/') push_back(u'\\');
  append(part);
}

CPathString CPathString::Combine(const CPathString& part) const {
  // The cast picks the CString constructor, which keeps a long-path prefix that the copy
  // constructor would drop.
  CPathString r(static_cast<const CString&>(*this));
  r.Append(part);
  return r;
}

CPathString CPathString::CombineString(const CString& part) const { return Combine(CPathString(part)); }

CPathString CPathString::AddBackslash() const { return Combine(CPathString(u"\\")); }

bool CPathString::Split(const CString& path, Parts& out) {
  out = {};
  WStr p = path;
  WStr drive;
  if (p.size() >= 2 && p[1] == u':') {
    drive = p.substr(0, 2);
    p.remove_prefix(2);
  }
  const size_t sep = p.find_last_of(u"\\/");
  const WStr dir = sep == WStr::npos ? WStr() : p.substr(0, sep + 1);
  const WStr last = sep == WStr::npos ? p : p.substr(sep + 1);
  // Searched in the last component only, so a dot in a folder name starts no extension:
  // C:\v1.2\a.tar.gz gives C:, \v1.2\, a.tar and .gz.
  const size_t dot = last.find_last_of(u'.');
  const WStr name = dot == WStr::npos ? last : last.substr(0, dot);
  const WStr ext = dot == WStr::npos ? WStr() : last.substr(dot);
  if (drive.size() > kMaxDrive || dir.size() > kMaxPart || name.size() > kMaxPart || ext.size() > kMaxPart)
    return false;
  out.drive = CString(drive);
  out.dir = CString(dir);
  out.name = CString(name);
  out.ext = CString(ext);
  return true;
}

CPathString CPathString::GetDirectory() const {
  const CPathString copy(*this);
  Parts parts;
  if (!Split(copy, parts)) return CPathString();
  if (parts.dir.size() > 1 && parts.dir.back() == u'\\') parts.dir.pop_back();
  CPathString r(parts.drive);
  r.Append(CPathString(parts.dir));
  return r;
}

CPathString CPathString::GetFileName() const {
  const CPathString copy(*this);
  Parts parts;
  if (!Split(copy, parts)) return CPathString();
  CPathString r(parts.name);
  r.Append(CPathString(parts.ext));
  return r;
}

CPathString CPathString::GetExtension() const {
  const CPathString copy(*this);
  Parts parts;
  if (!Split(copy, parts)) return CPathString();
  return CPathString(parts.ext);
}
