/*
 * Turns a registry key into .reg text and such text back into registry values. On the way out the
 * key is walked depth first, each key giving a bracketed section with its values below it, and a
 * flag tells whether something could not be read. On the way in the bytes become logical lines,
 * the lines become sections, and the sections are written after every one of them has passed the
 * check against the allowed key. Writing keeps a journal, so that a failure half-way can be undone
 * while the touched keys are still open. FormatValue and AnalysisVal are counterparts: a form
 * added to one needs the other.
 */
#include "host/RegisterExport.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include "common/LogFile.h"
#include "platform/fs/FileSystem.h"

using namespace win;

namespace {

// Names are matched in full as they stand here, so a short form such as HKLM finds no root. The
// table holds the addresses of the handles, and RootFromName reads the handle when it is called.
const struct {
  const char16_t* name;
  HKEY const* root;
} kRoots[] = {
    {u"HKEY_CLASSES_ROOT", &HKEY_CLASSES_ROOT},         {u"HKEY_CURRENT_USER", &HKEY_CURRENT_USER},
    {u"HKEY_LOCAL_MACHINE", &HKEY_LOCAL_MACHINE},       {u"HKEY_USERS", &HKEY_USERS},
    {u"HKEY_PERFORMANCE_DATA", &HKEY_PERFORMANCE_DATA}, {u"HKEY_CURRENT_CONFIG", &HKEY_CURRENT_CONFIG},
    {u"HKEY_DYN_DATA", &HKEY_DYN_DATA},
};

// Registry key names stay far below this length. ExportSubKeys keeps one buffer of this size on
// the stack for each level it descends.
constexpr DWORD kMaxSubKeyName = 2048;
// Bytes of a hex value before the text goes on in the next line: 22 bytes give 21 on the first
// line and one on the second.
constexpr size_t kBytesPerLine = 21;
const char kHeader[] = "Windows Registry Editor Version 5.00\r\n";

// Closes its key when it goes out of scope; a null key, as after a failed open, is left alone. Two
// holders must not share one handle, or it would be closed twice.
class KeyHolder {
 public:
  ~KeyHolder() {
    if (key) RegCloseKey(key);
  }
  HKEY key = nullptr;
};

// Joins byte pairs with the low byte first, so 41 00 becomes "A". The caller must make sure that 2
// * units bytes can be read.
CString FromUnits(const BYTE* data, size_t units) {
  CString s(units, u'\0');
  for (size_t i = 0; i < units; ++i) s[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  return s;
}

// A REG_SZ that reads back the same through SetValue and fits on one text line:
// whole units, one zero at the end, no line break, and text the code page keeps.
bool IsPlainString(const BYTE* data, DWORD size, CString& out) {
  // With at least one whole unit the text is not empty, which the back() below relies on.
  if (size < 2 || size % 2 != 0) return false;
  out = FromUnits(data, size / 2);
  if (out.back() != u'\0') return false;
  out.pop_back();
  // The length 3 is given because the set begins with a zero, which would otherwise end it at
  // once. A text that changes on its way through the code page fails here and is written as hex(1)
  // bytes instead.
  return out.find_first_of(CString(u"\0\r\n", 3)) == CString::npos && text::FromAnsi(text::ToAnsi(out)) == out;
}

// The cast matters: isxdigit is undefined for the negative values a plain char can have.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Reads a quoted text starting at s[pos] == '"', undoing \\ and \"; the position
// after the closing quote, npos when there is none.
size_t ReadQuoted(const std::string& s, size_t pos, std::string& out) {
  out.clear();
  if (pos >= s.size() || s[pos] != '"') return std::string::npos;
  for (size_t i = pos + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return i + 1;
    // A backslash before another character, or at the very end, is kept as an ordinary one.
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) c = s[++i];
    out += c;
  }
  return std::string::npos;
}

// The text between a value's outer quotes, read in either form a file may hold: ours
// (\\ and \") and the older one with backslashes doubled but inner quotes bare. In
// the older form every backslash run is even, so reading pairs from the left undoes
// both alike.
std::string Unquote(const std::string& inner) {
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == '\\' && i + 1 < inner.size() && (inner[i + 1] == '\\' || inner[i + 1] == '"')) c = inner[++i];
    out += c;
  }
  return out;
}

// Reads comma-separated hex bytes: "0a,1" gives 0x0a and 0x01. Empty pieces are passed over, so a
// value without data and a trailing comma are both accepted.
bool ParseBytes(const std::string& text, std::vector<BYTE>& out) {
  out.clear();
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    // Joined continuation lines keep their indentation, so a piece may arrive as "  0a".
    std::string piece = Trim(text.substr(start, comma - start));
    if (!piece.empty()) {
      // At most two digits, all checked as hex, keep the number within a byte and stoul from
      // throwing.
      if (piece.size() > 2) return false;
      for (char c : piece)
        if (!IsHex(c)) return false;
      out.push_back(static_cast<BYTE>(std::stoul(piece, nullptr, 16)));
    }
    start = comma + 1;
  }
  return true;
}

// An empty side adds no backslash. That covers the export of a root itself and the first piece
// ParseSections puts into an empty path.
CString JoinPath(WStr a, WStr b) {
  if (a.empty()) return CString(b);
  if (b.empty()) return CString(a);
  CString s(a);
  s += u'\\';
  s += b;
  return s;
}

}  // namespace

HKEY CRegisterExport::RootFromName(WStr name) {
  for (const auto& r : kRoots)
    if (name == r.name) return *r.root;
  return nullptr;
}

// Inner quotes are escaped as well as backslashes, as the registry editor writes
// them: only then does every text read back the same, whatever it holds.
std::string CRegisterExport::QuoteText(WStr s) {
  // For example C:\a"b becomes "C:\\a\"b", outer quotes included.
  std::string out = "\"";
  for (char c : text::ToAnsi(s)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string CRegisterExport::FormatValue(DWORD type, const BYTE* data, DWORD size) {
  CString str;
  if (type == REG_SZ && IsPlainString(data, size, str)) return QuoteText(str);
  // The bytes are taken low first: 2c 01 00 00 gives dword:0000012c. A REG_DWORD of another size
  // falls through to the hex form, which keeps its exact bytes.
  if (type == REG_DWORD && size == 4) {
    char buf[16];
    // The top byte is made unsigned before the shift, because 0x80 or more moved up 24 bits does
    // not fit a signed int.
    std::snprintf(buf, sizeof buf, "dword:%08x", data[0] | (data[1] << 8) | (data[2] << 16) | (unsigned(data[3]) << 24));
    return buf;
  }
  // Every other type and size goes as bytes, so nothing is lost on the way back.
  char buf[24];
  // The type number stands in hex within the brackets, so a REG_EXPAND_SZ, type 2, starts with
  // "hex(2):".
  if (type == REG_BINARY)
    std::snprintf(buf, sizeof buf, "hex:");
  else
    std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(type));
  std::string out = buf;
  for (DWORD i = 0; i < size; ++i) {
    // The separator goes before each byte but the first, so none is left at the end. At a line's
    // end the comma is followed by a backslash, which ImportRegistryText takes as the sign to join
    // the next line.
    if (i > 0) out += (i % kBytesPerLine == 0) ? ",\\\r\n" : ",";
    std::snprintf(buf, sizeof buf, "%02x", data[i]);
    out += buf;
  }
  return out;
}

// Appends one section to out. What could be read stays there even when the result is false.
bool CRegisterExport::ExportKeyValues(HKEY root, WStr keyPath, WStr pathText, std::string& out) {
  KeyHolder k;
  if (RegOpenKeyEx(root, CString(keyPath).c_str(), 0, KEY_QUERY_VALUE, &k.key) != ERROR_SUCCESS) return false;
  DWORD maxName = 0, maxData = 0;
  if (RegQueryInfoKey(k.key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, &maxData,
                      nullptr, nullptr) != ERROR_SUCCESS)
    return false;
  out += "\r\n[" + text::ToAnsi(pathText) + "]\r\n";
  // The reported name length leaves out the closing zero, hence the one more. For the data the
  // extra byte keeps the buffer from being empty when no value holds any.
  std::vector<char16_t> name(maxName + 1);
  std::vector<BYTE> data(maxData + 1);
  bool complete = true;
  for (DWORD i = 0;; ++i) {
    // Both lengths are overwritten by each call, so they must be set to the full buffer sizes
    // again every round.
    DWORD nameLen = static_cast<DWORD>(name.size()), size = static_cast<DWORD>(data.size()), type = 0;
    LONG rc = RegEnumValue(k.key, i, name.data(), &nameLen, nullptr, &type, data.data(), &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_MORE_DATA) {
      // The value grew since the sizes were read: take the larger buffers once more.
      name.resize(name.size() * 2 + 256);
      data.resize(std::max<size_t>(data.size() * 2, size + 1));
      // The failed call changed the lengths; the second one must be told the new buffer sizes.
      nameLen = static_cast<DWORD>(name.size());
      size = static_cast<DWORD>(data.size());
      rc = RegEnumValue(k.key, i, name.data(), &nameLen, nullptr, &type, data.data(), &size);
    }
    if (rc != ERROR_SUCCESS) {
      // The value is missing from the text, and the false result is what keeps a caller from
      // deleting the key on the strength of it.
      complete = false;
      continue;
    }
    CString valueName(name.data(), nameLen);
    // The default value has an empty name and is written as @, the form AnalysisEntryVal looks for
    // first.
    out += valueName.empty() ? std::string("@") : QuoteText(valueName);
    out += "=" + FormatValue(type, data.data(), size) + "\r\n";
  }
  return complete;
}

// Asks for the subkey at index 0, as one is enough to make the descent worthwhile.
bool CRegisterExport::HasSubKeys(HKEY key) {
  char16_t name[kMaxSubKeyName + 1];
  DWORD len = kMaxSubKeyName + 1;
  return RegEnumKeyEx(key, 0, name, &len, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// Handles the children of a key, not its own values. Each child's section is written before those
// of its subkeys, so parents precede children in the text.
bool CRegisterExport::ExportSubKeys(HKEY root, WStr keyPath, WStr pathText, std::string& out) {
  KeyHolder k;
  if (RegOpenKeyEx(root, CString(keyPath).c_str(), 0, KEY_ENUMERATE_SUB_KEYS, &k.key) != ERROR_SUCCESS) return false;
  bool complete = true;
  for (DWORD i = 0;; ++i) {
    char16_t name[kMaxSubKeyName + 1];
    DWORD len = kMaxSubKeyName + 1;
    LONG rc = RegEnumKeyEx(k.key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      complete = false;
      continue;
    }
    CString childName(name, len);
    CString childPath = JoinPath(keyPath, childName);
    CString childText = JoinPath(pathText, childName);
    // The call stands before "&& complete" on purpose: the other way round, one earlier failure
    // would skip the remaining keys.
    complete = ExportKeyValues(root, childPath, childText, out) && complete;
    KeyHolder child;
    if (RegOpenKeyEx(root, childPath.c_str(), 0, KEY_READ, &child.key) != ERROR_SUCCESS) {
      complete = false;
      continue;
    }
    if (HasSubKeys(child.key)) complete = ExportSubKeys(root, childPath, childText, out) && complete;
  }
  return complete;
}

bool CRegisterExport::ExportRegistry(WStr rootName, WStr keyPath, WStr filePath) {
  std::string out;
  // Checked before the file is touched, so an unknown root name leaves an existing file as it was.
  if (!RootFromName(rootName)) return false;
  const bool complete = ExportRegistryText(rootName, keyPath, out);
  // An incomplete export is still written, but reported as false.
  return wfs::WriteAtomic(filePath, out.data(), out.size()) && complete;
}

bool CRegisterExport::ExportRegistryText(WStr rootName, WStr keyPath, std::string& out) {
  HKEY root = RootFromName(rootName);
  if (!root) return false;
  CString pathText = JoinPath(rootName, keyPath);
  out = kHeader;
  bool complete = true;
  KeyHolder k;
  // This open serves to tell a missing key from one that cannot be read; the two calls below open
  // the key again for themselves.
  LONG rc = RegOpenKeyEx(root, CString(keyPath).c_str(), 0, KEY_READ, &k.key);
  if (rc == ERROR_SUCCESS) {
    complete = ExportKeyValues(root, keyPath, pathText, out);
    complete = ExportSubKeys(root, keyPath, pathText, out) && complete;
  } else if (rc != ERROR_FILE_NOT_FOUND) {
    complete = false;
  }
  return complete;
}

// Chooses the form by how the text begins; the prefixes must be in lower case. The type and the
// field that holds the data are set together, and bHex tells EntryBytes to use the raw bytes.
bool CRegisterExport::AnalysisVal(const std::string& data, RegEntry& out) {
  if (data.empty()) return false;
  out.bHex = false;
  if (data[0] == '"') {
    // A lone quote would count as both the opening and the closing one, hence the length test.
    if (data.size() < 2 || data.back() != '"') return false;
    out.nType = REG_SZ;
    out.strValue = text::FromAnsi(Unquote(data.substr(1, data.size() - 2)));
    return true;
  }
  if (data.rfind("dword:", 0) == 0) {
    std::string digits = data.substr(6);
    // Up to eight digits fit a DWORD, and fewer are accepted: "dword:10" is 16.
    if (digits.empty() || digits.size() > 8) return false;
    for (char c : digits)
      if (!IsHex(c)) return false;
    out.nType = REG_DWORD;
    out.dwValue = static_cast<DWORD>(std::stoul(digits, nullptr, 16));
    return true;
  }
  size_t bytesAt;
  if (data.rfind("hex:", 0) == 0) {
    out.nType = REG_BINARY;
    bytesAt = 4;
  } else if (data.rfind("hex(", 0) == 0) {
    size_t close = data.find("):", 4);
    // In "hex(2):00,00" the bracket closes at 5, the type is the one digit at 4, and the bytes
    // start at 7. A close at 4 means no digits, one beyond 12 more than eight.
    if (close == std::string::npos || close == 4 || close > 12) return false;
    std::string digits = data.substr(4, close - 4);
    for (char c : digits)
      if (!IsHex(c)) return false;
    out.nType = static_cast<DWORD>(std::stoul(digits, nullptr, 16));
    bytesAt = close + 2;
  } else {
    return false;
  }
  out.bHex = true;
  return ParseBytes(data.substr(bytesAt), out.bytes);
}

bool CRegisterExport::AnalysisEntryVal(const std::string& line, RegEntry& out) {
  out = RegEntry();
  if (line.rfind("@=", 0) == 0) return AnalysisVal(line.substr(2), out);
  std::string name;
  size_t end = ReadQuoted(line, 0, name);
  // In "a"b"="x" the quoted reading stops after "a" and finds b where = should be. The search
  // below then finds the quote at 4, which gives the name a"b and the = at 5.
  if (end == std::string::npos || end >= line.size() || line[end] != '=') {
    // A name with a bare inner quote: it ends at the first "=.
    const size_t split = line.find("\"=");
    if (line.empty() || line[0] != '"' || split == std::string::npos) return false;
    name = line.substr(1, split - 1);
    end = split + 1;
  }
  // An empty strName stands for the default value, so a quoted empty name is refused rather than
  // written there.
  if (name.empty()) return false;
  out.strName = text::FromAnsi(name);
  return AnalysisVal(line.substr(end + 1), out);
}

// Sorts the logical lines into sections. A line that cannot be read is logged and left out without
// failing the rest; the result is false when no section has a known root.
bool CRegisterExport::ParseSections(const std::vector<std::string>& lines, RegFileData& out) {
  out = RegFileData();
  bool inSection = false;  // lines of a skipped section are dropped with it
  for (const std::string& line : lines) {
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      inSection = false;
      if (line.size() < 3) continue;
      CString header = text::FromAnsi(line.substr(1, line.size() - 2));
      std::vector<CString> pieces;
      size_t start = 0;
      while (start <= header.size()) {
        size_t bs = header.find(u'\\', start);
        if (bs == CString::npos) bs = header.size();
        // Empty pieces are dropped, so doubled or trailing backslashes vanish and the later
        // comparison with the allowed key sees a path in one plain form.
        if (bs > start) pieces.push_back(header.substr(start, bs - start));
        start = bs + 1;
      }
      HKEY root = pieces.empty() ? nullptr : RootFromName(pieces[0]);
      // A header that asks for deletion, "[-HKEY_...", ends up here as well, since its first piece
      // with the minus is no root name.
      if (!root) continue;
      RegSection section;
      section.hRoot = root;
      for (size_t i = 1; i < pieces.size(); ++i) section.strKeyPath = JoinPath(section.strKeyPath, pieces[i]);
      out.sections.push_back(std::move(section));
      inSection = true;
      continue;
    }
    // This also passes over the version line at the top of the file.
    if (!inSection) continue;
    RegEntry entry;
    if (!AnalysisEntryVal(line, entry)) {
      CLogFile::Print(u" Error!! : AnalysisEntryVal() \n");
      continue;
    }
    out.sections.back().entries.push_back(std::move(entry));
  }
  if (out.sections.empty()) return false;
  out.hRoot = out.sections[0].hRoot;
  out.strKeyPath = out.sections[0].strKeyPath;
  return true;
}

namespace {

bool KeyExists(HKEY root, WStr path) {
  KeyHolder k;
  return RegOpenKeyEx(root, CString(path).c_str(), 0, KEY_READ, &k.key) == ERROR_SUCCESS;
}

// What an import changed, so that a failed one is taken back whole: the restore
// imports only while the key is missing, and a half-written key would stop every
// later attempt.
class ImportJournal {
 public:
  // Before a section's key is made: the highest of its folders that is missing goes
  // again on undo, with all below it.
  void BeforeKey(HKEY root, const CString& path) {
    // Tries the path folder by folder. With only A present, A\B\C finds A, then notes A\B and
    // stops: creating the key makes both missing levels, and deleting A\B takes both away.
    for (size_t at = 0; at <= path.size(); ++at) {
      at = path.find(u'\\', at);
      if (at == CString::npos) at = path.size();
      const CString prefix = path.substr(0, at);
      if (prefix.empty() || KeyExists(root, prefix)) continue;
      for (const auto& [r, p] : m_created)
        if (r == root && text::EqualsNoCase(p, prefix)) return;
      m_created.emplace_back(root, prefix);
      return;
    }
  }
  // Before a value is written into a key that stood before the import.
  void BeforeValue(HKEY key, const CString& name) {
    // The handle is kept rather than the path, so the key must stay open for as long as Undo may
    // be called.
    OldValue old{key, name, false, 0, {}};
    old.existed = reg::QueryValue(key, name, old.type, old.data) == ERROR_SUCCESS;
    m_values.push_back(std::move(old));
  }
  bool IsNew(HKEY root, const CString& path) const {
    // The backslash after the prefix is needed: without it A\BC would pass as lying below a new
    // A\B.
    for (const auto& [r, p] : m_created)
      if (r == root && (text::EqualsNoCase(path, p) || (path.size() > p.size() && path[p.size()] == u'\\' &&
                                                          text::StartsWithNoCase(path, p))))
        return true;
    return false;
  }
  // Values first (their keys are still open), then the keys made.
  void Undo() {
    // Goes backwards because a value may appear twice in one import. Its second record holds what
    // the import itself wrote first; the original comes from the first record and must be put back
    // last.
    for (auto it = m_values.rbegin(); it != m_values.rend(); ++it) {
      if (it->existed) reg::SetValue(it->key, it->name, it->type, it->data);
      else RegDeleteValue(it->key, it->name.c_str());
    }
    for (auto it = m_created.rbegin(); it != m_created.rend(); ++it) RegDeleteTree(it->first, it->second.c_str());
  }

 private:
  struct OldValue {
    HKEY key;
    CString name;
    bool existed;
    DWORD type;
    std::vector<uint8_t> data;
  };
  std::vector<std::pair<HKEY, CString>> m_created;
  std::vector<OldValue> m_values;
};

std::vector<uint8_t> EntryBytes(const RegEntry& e) {
  // Must come first: a hex form can carry type REG_DWORD or REG_SZ too, and its data is then in
  // bytes, with dwValue and strValue unset.
  if (e.bHex) return e.bytes;
  if (e.nType == REG_DWORD) return reg::DwordBytes(e.dwValue);
  return reg::SzBytes(e.strValue);
}

}  // namespace

bool CRegisterExport::WriteSections(const RegFileData& data) {
  ImportJournal journal;
  std::vector<std::unique_ptr<KeyHolder>> open;  // kept open until an undo is done
  bool ok = true;
  for (const RegSection& section : data.sections) {
    // Has to run before the key is created, because afterwards a new key looks the same as an old
    // one.
    journal.BeforeKey(section.hRoot, section.strKeyPath);
    const bool fresh = journal.IsNew(section.hRoot, section.strKeyPath);
    auto k = std::make_unique<KeyHolder>();
    DWORD disposition = 0;
    if (RegCreateKeyEx(section.hRoot, section.strKeyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                       KEY_ALL_ACCESS, nullptr, &k->key, &disposition) != ERROR_SUCCESS) {
      ok = false;
      break;
    }
    for (const RegEntry& e : section.entries) {
      const DWORD type = e.bHex ? e.nType : (e.nType == REG_DWORD ? REG_DWORD : REG_SZ);
      // Values in a new key need no record, as Undo deletes the whole key.
      if (!fresh) journal.BeforeValue(k->key, e.strName);
      if (reg::SetValue(k->key, e.strName, type, EntryBytes(e)) != ERROR_SUCCESS) {
        ok = false;
        break;
      }
    }
    // Kept even after a failed value, because the journal may hold this handle for the values
    // already written.
    open.push_back(std::move(k));
    if (!ok) break;
  }
  if (!ok) {
    CLogFile::Print(u" Error!! : ImportRegistry() could not write the registry, taken back \n");
    journal.Undo();
  }
  return ok;
}

bool CRegisterExport::ImportRegistry(WStr filePath, HKEY allowedRoot, WStr allowedKeyPath) {
  std::vector<uint8_t> raw;
  // The file is read once; the check and the write both work on these bytes, whatever happens to
  // the file meanwhile.
  if (!wfs::ReadAll(filePath, raw)) return false;
  return ImportRegistryText(raw, allowedRoot, allowedKeyPath);
}

bool CRegisterExport::ImportRegistryText(const std::vector<uint8_t>& raw, HKEY allowedRoot, WStr allowedKeyPath) {
  std::vector<std::string> lines;
  std::string logical;
  bool continued = false;
  size_t start = 0;
  while (start < raw.size()) {
    size_t nl = start;
    while (nl < raw.size() && raw[nl] != '\n') ++nl;
    std::string line(raw.begin() + start, raw.begin() + nl);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    logical += line;
    // A line ending in a backslash loses it and takes the next non-empty line behind it:
    // "hex:01,\" and "02" become "hex:01,02". A quoted value ends in its quote, so backslashes in
    // its text do not count.
    continued = logical.back() == '\\';
    if (continued) {
      logical.pop_back();
      continue;
    }
    lines.push_back(std::move(logical));
    logical.clear();
  }
  // The text ended while a continuation was still awaited; what was gathered is parsed like a
  // complete line.
  if (continued) lines.push_back(std::move(logical));

  RegFileData data;
  if (!ParseSections(lines, data)) return false;
  CString allowed(allowedKeyPath);
  // The whole list is checked before the first write, so one foreign section refuses the entire
  // file. The allowed key itself and paths going on with a backslash pass: for X\App that is
  // X\App\Sub but not X\Apple. The size test protects the index after it.
  for (const RegSection& s : data.sections) {
    bool inside = s.hRoot == allowedRoot &&
                  (text::EqualsNoCase(s.strKeyPath, allowed) ||
                   (s.strKeyPath.size() > allowed.size() && s.strKeyPath[allowed.size()] == u'\\' &&
                    text::StartsWithNoCase(s.strKeyPath, allowed)));
    if (!inside) {
      CLogFile::Print(u" Error!! : ImportRegistry() refuses a key outside its own \n");
      return false;
    }
  }
  return WriteSections(data);
}
