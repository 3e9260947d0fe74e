/*
 * Finds the version block of a PE or ELF file and decodes it into a tree that is queried by path.
 * GetFileVersionInfo picks the format from the first four bytes, has the matching finder read just
 * the parts of the file it needs, and hands the block out after a trial Parse has accepted it. A
 * VersionInfo parses its own copy of such a block: ParseNode builds the nodes recursively, and
 * their values are spans into m_bytes. QueryValue walks that tree and serves QueryString and
 * Translations, while FixedInfo reads the root's value directly. Until Parse has succeeded, the
 * queries return false or nothing.
 */
#include "platform/pe/VersionInfo.h"

#include <algorithm>
#include <string_view>

#include "platform/fs/FileSystem.h"
#include "platform/pe/VersionRecord.h"

namespace pe {
namespace {

// Bounds the recursion of ParseNode. The usual nesting of root, StringFileInfo, string table and
// string reaches depth 3.
constexpr int kMaxDepth = 6;
constexpr uint32_t kMaxDirectoryEntries = 4096;

bool Fail(DWORD e) {
  win::SetLastError(e);
  return false;
}

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
size_t Align4(size_t v) { return (v + 3) & ~size_t{3}; }

struct DirEntry {
  uint32_t name;    // id, or a name's offset with the high bit set
  uint32_t target;  // data entry, or a subdirectory's offset with the high bit set
};

// The entries of the resource directory at `offset` from the resource section's start.
bool ReadDirectory(const PeImage& img, uint32_t base, uint32_t offset, std::vector<DirEntry>& out) {
  out.clear();
  std::span<const uint8_t> head;
  // The sum is tested for wrapping before it is formed, since a wrapped RVA could land on
  // unrelated but readable bytes. No error code is set here for that case; the callers set one.
  if (offset > UINT32_MAX - base || !img.ReadRva(base + offset, 16, head)) return false;
  uint16_t named = 0, ids = 0;
  ReadLe16(head, 12, named);
  ReadLe16(head, 14, ids);
  const uint32_t count = uint32_t{named} + ids;
  if (count > kMaxDirectoryEntries) return false;
  std::span<const uint8_t> entries;
  // The entries follow the 16-byte head. A directory without entries is no failure: it gives an
  // empty list, and the caller decides what that means.
  if (count && (base + offset > UINT32_MAX - 16 || !img.ReadRva(base + offset + 16, uint64_t{count} * 8, entries)))
    return false;
  for (uint32_t i = 0; i < count; ++i) {
    DirEntry e{};
    ReadLe32(entries, i * 8, e.name);
    ReadLe32(entries, i * 8 + 4, e.target);
    out.push_back(e);
  }
  return true;
}

bool IsSubdirectory(const DirEntry& e) { return (e.target & 0x80000000u) != 0; }

// Picks the entry with the id wanted, else (when anyId) the first entry.
const DirEntry* Pick(const std::vector<DirEntry>& entries, uint32_t id, bool anyId) {
  // Named entries are skipped, because the low bits of their name field are an offset that could
  // equal the id by chance.
  for (const auto& e : entries)
    if (!(e.name & 0x80000000u) && e.name == id) return &e;
  return anyId && !entries.empty() ? &entries.front() : nullptr;
}

}  // namespace

// Needs the resource directory and the data it leads to in memory, either from a whole image or
// from headers plus a loaded range.
bool FindVersionResource(const PeImage& img, std::vector<uint8_t>& block) {
  block.clear();
  DataDirectory dir;
  if (!img.IsValid() || !img.Directory(DIR_RESOURCE, dir) || dir.rva == 0 || dir.size == 0)
    return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
  const uint32_t base = dir.rva;
  std::vector<DirEntry> level;
  // Type, then name, then language; each step must lead into a subdirectory except
  // the last, which must lead to data. A directory cannot lead back to itself since
  // the walk only ever goes three levels down.
  if (!ReadDirectory(img, base, 0, level)) return Fail(win::ERROR_INVALID_DATA);
  const DirEntry* type = Pick(level, RT_VERSION, false);
  if (!type) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
  // type points into level, which ReadDirectory clears and refills. The target is passed by value
  // and so is read in time, but type must not be used after this call; the same holds for name
  // below.
  if (!IsSubdirectory(*type) || !ReadDirectory(img, base, type->target & 0x7FFFFFFFu, level))
    return Fail(win::ERROR_INVALID_DATA);
  const DirEntry* name = Pick(level, VS_VERSION_INFO, true);
  if (!name) return Fail(ERROR_RESOURCE_DATA_NOT_FOUND);
  if (!IsSubdirectory(*name) || !ReadDirectory(img, base, name->target & 0x7FFFFFFFu, level))
    return Fail(win::ERROR_INVALID_DATA);
  if (level.empty()) return Fail(ERROR_RESOURCE_DATA_NOT_FOUND);
  // The first language listed is taken, whichever it is.
  const DirEntry& lang = level.front();
  if (IsSubdirectory(lang)) return Fail(win::ERROR_INVALID_DATA);
  std::span<const uint8_t> dataEntry;
  // Offsets within the directory tree count from the section base, so base is added here; the rva
  // stored in the data entry is already relative to the image and is used as it stands.
  if (lang.target > UINT32_MAX - base || !img.ReadRva(base + lang.target, 16, dataEntry))
    return Fail(win::ERROR_INVALID_DATA);
  uint32_t rva = 0, size = 0;
  ReadLe32(dataEntry, 0, rva);
  ReadLe32(dataEntry, 4, size);
  std::span<const uint8_t> data;
  if (size == 0 || size > MAX_VERSION_BLOCK || !img.ReadRva(rva, size, data)) return Fail(win::ERROR_INVALID_DATA);
  // Copied, because data is a view into the image, which may not live as long as block.
  block.assign(data.begin(), data.end());
  return true;
}

// Loads the headers, then the raw data of the section holding the resource directory, and leaves
// the walk to the overload above.
bool FindVersionResource(const ReadAtFn& readAt, uint64_t fileSize, std::vector<uint8_t>& block) {
  block.clear();
  PeImage img;
  if (!img.LoadHeaders(readAt, fileSize)) return Fail(win::ERROR_BAD_FORMAT);
  DataDirectory dir;
  if (!img.Directory(DIR_RESOURCE, dir) || dir.rva == 0 || dir.size == 0) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
  for (const SectionHeader& s : img.Sections()) {
    // The same containment test as in PeImage::ReadRva, so the section loaded is the one the walk
    // will look in.
    if (s.sizeOfRawData == 0 || dir.rva < s.virtualAddress || dir.rva - s.virtualAddress >= s.sizeOfRawData) continue;
    // Raw data may be declared longer than the file. With pointerToRawData 0x400, sizeOfRawData
    // 0x600 and a file of 0x900 bytes, end is 0x900 and 0x500 bytes are loaded, where the full
    // range would be refused.
    const uint64_t end = std::min<uint64_t>(uint64_t{s.pointerToRawData} + s.sizeOfRawData, img.FileSize());
    if (s.pointerToRawData >= end || !img.LoadRange(readAt, s.pointerToRawData, end - s.pointerToRawData))
      return Fail(win::ERROR_INVALID_DATA);
    break;
  }
  return FindVersionResource(img, block);
}

// Reads the header, the section header table and the section name strings, then looks for the
// section named kVersionSection and returns its content.
bool FindElfVersionRecord(const ReadAt& read, uint64_t fileSize, std::vector<uint8_t>& block) {
  block.clear();
  // ELF64 header: class 2 (64-bit), data 1 (little-endian), version 1.
  uint8_t head[64];
  if (fileSize < sizeof head || !read(0, sizeof head, head)) return Fail(win::ERROR_INVALID_DATA);
  const std::span<const uint8_t> h(head, sizeof head);
  if (head[0] != 0x7F || head[1] != 'E' || head[2] != 'L' || head[3] != 'F' || head[4] != 2 || head[5] != 1)
    return Fail(win::ERROR_INVALID_DATA);
  uint64_t shoff = 0;
  uint16_t shentsize = 0, shnum = 0, shstrndx = 0;
  ReadLe64(h, 40, shoff);
  ReadLe16(h, 58, shentsize);
  ReadLe16(h, 60, shnum);
  ReadLe16(h, 62, shstrndx);
  if (shnum == 0) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);  // no sections (or an extended count: not ours)
  // The lower bound on shentsize lets section() view 64 bytes of any entry, and the check on
  // shstrndx keeps the name table's index inside the table. Testing shoff first keeps the
  // subtraction from wrapping, and the table allocated below cannot be larger than the file.
  if (shentsize < 64 || shstrndx >= shnum || shoff > fileSize || uint64_t{shnum} * shentsize > fileSize - shoff)
    return Fail(win::ERROR_INVALID_DATA);
  std::vector<uint8_t> table(size_t{shnum} * shentsize);
  if (!read(shoff, table.size(), table.data())) return Fail(win::ERROR_INVALID_DATA);
  struct Section {
    uint32_t name = 0, type = 0;
    uint64_t offset = 0, size = 0;
  };
  // Entries are shentsize apart, which may be more than the 64 bytes decoded.
  auto section = [&](uint16_t i) {
    const std::span<const uint8_t> t(table.data() + size_t{i} * shentsize, 64);
    Section s;
    ReadLe32(t, 0, s.name);
    ReadLe32(t, 4, s.type);
    ReadLe64(t, 24, s.offset);
    ReadLe64(t, 32, s.size);
    return s;
  };
  constexpr uint32_t kNoBits = 8;  // SHT_NOBITS: no bytes in the file
  auto inFile = [&](const Section& s) { return s.type != kNoBits && s.offset <= fileSize && s.size <= fileSize - s.offset; };
  const Section names = section(shstrndx);
  if (!inFile(names) || names.size > MAX_VERSION_BLOCK) return Fail(win::ERROR_INVALID_DATA);
  std::vector<uint8_t> strings(names.size);
  if (!strings.empty() && !read(names.offset, strings.size(), strings.data())) return Fail(win::ERROR_INVALID_DATA);
  const std::string_view wanted(kVersionSection);
  for (uint16_t i = 0; i < shnum; ++i) {
    const Section s = section(i);
    // Leaves room for the name and its terminating zero: an 8-character name at offset 10 needs a
    // string table of at least 19 bytes.
    if (s.name >= strings.size() || strings.size() - s.name <= wanted.size()) continue;
    // The zero after the name is compared too, so a longer name that merely begins the same does
    // not match.
    if (std::string_view(reinterpret_cast<const char*>(strings.data()) + s.name, wanted.size()) != wanted ||
        strings[s.name + wanted.size()] != 0)
      continue;
    // The first section with the name decides: if it is unusable the search fails instead of going
    // on to another.
    if (!inFile(s) || s.size == 0 || s.size > MAX_VERSION_BLOCK) return Fail(win::ERROR_INVALID_DATA);
    block.resize(s.size);
    if (!read(s.offset, block.size(), block.data())) {
      block.clear();
      return Fail(win::ERROR_INVALID_DATA);
    }
    // The toolchain may pad the section (alignment, sanitizer red zones): the block
    // ends where its own length says.
    uint16_t length = 0;
    // A section of 512 bytes whose block says 500 is cut to 500. An implausible length leaves the
    // block as it is, for Parse to judge.
    if (ReadLe16(block, 0, length) && length >= 6 && length <= block.size()) block.resize(length);
    return true;
  }
  return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
}

bool FindElfVersionRecord(std::span<const uint8_t> file, std::vector<uint8_t>& block) {
  return FindElfVersionRecord(
      [&](uint64_t offset, size_t size, uint8_t* out) {
        if (offset > file.size() || size > file.size() - offset) return false;
        std::copy_n(file.data() + offset, size, out);
        return true;
      },
      file.size(), block);
}

bool GetFileVersionInfo(WStr path, std::vector<uint8_t>& block) {
  block.clear();
  {
    wfs::File f;
    if (!f.Open(path, wfs::Access::Read, wfs::Disposition::OpenExisting)) return false;
    uint8_t magic[4] = {};
    size_t got = 0;
    // A file shorter than four bytes or of any other kind counts as not ELF and goes to the PE
    // finder, which reports it as a bad format.
    const bool elf = f.Read(magic, sizeof magic, &got) && got == 4 && magic[0] == 0x7F && magic[1] == 'E' &&
                     magic[2] == 'L' && magic[3] == 'F';
    const int64_t size = f.Size();
    if (size < 0) return Fail(win::ERROR_READ_FAULT);
    // Each read seeks to an absolute offset first, so the position left by the magic read does not
    // matter.
    auto readAt = [&](uint64_t offset, uint8_t* out, size_t n) {
      return offset <= static_cast<uint64_t>(INT64_MAX) && f.Seek(static_cast<int64_t>(offset), SEEK_SET) &&
             f.ReadExact(out, n);
    };
    if (elf) {
      // The two finders expect their readers' buffer and size in opposite order, hence this
      // adapter.
      if (!FindElfVersionRecord([&](uint64_t offset, size_t n, uint8_t* out) { return readAt(offset, out, n); },
                                static_cast<uint64_t>(size), block))
        return false;
    } else {
      if (!FindVersionResource(readAt, static_cast<uint64_t>(size), block)) return false;
    }
  }
  // Parsed just to prove it well formed; the tree is dropped and the caller parses the block again
  // to query it.
  VersionInfo check;
  if (!check.Parse(block)) {
    block.clear();
    return Fail(win::ERROR_INVALID_DATA);
  }
  return true;
}

// One block: wLength, wValueLength, wType, the key (zero-terminated UTF-16), padding
// to 4, the value, padding to 4, the children. All of it must lie in [off, end).
bool VersionInfo::ParseNode(std::span<const uint8_t> b, size_t off, size_t end, int depth, Node& out, size_t& next) {
  // off and end count from the start of the whole block, and Align4 depends on that: padding is
  // relative to the block, not to the node.
  if (depth > kMaxDepth || off > end || end - off < 6) return false;
  uint16_t length = 0, valueLength = 0, type = 0;
  ReadLe16(b, off, length);
  ReadLe16(b, off + 2, valueLength);
  ReadLe16(b, off + 4, type);
  // A length below 6 would not even cover the node's own header; refusing it also guarantees that
  // the child loop moves forward.
  if (length < 6 || length > end - off || type > 1) return false;
  const size_t nodeEnd = off + length;
  size_t p = off + 6;
  out.key.clear();
  for (;;) {
    if (p + 2 > nodeEnd) return false;
    const char16_t c = static_cast<char16_t>(b[p] | (b[p + 1] << 8));
    p += 2;
    if (c == 0) break;
    out.key.push_back(c);
  }
  p = Align4(p);
  out.text = type == 1;
  // A text value's length counts UTF-16 units, so 10 means 20 bytes.
  const size_t valueBytes = out.text ? size_t{valueLength} * 2 : valueLength;
  if (valueBytes) {
    // For a text value with length 20 and 24 bytes left in the node, 40 bytes do not fit but 20
    // do, so the length is then taken as bytes.
    if (p > nodeEnd || valueBytes > nodeEnd - p) {
      // Some writers count a text value's length in bytes; accept it when that fits.
      if (!(out.text && p <= nodeEnd && valueLength <= nodeEnd - p)) return false;
      out.value = b.subspan(p, valueLength);
      p += valueLength;
    } else {
      out.value = b.subspan(p, valueBytes);
      p += valueBytes;
    }
  } else {
    out.value = {};
  }
  p = Align4(p);
  out.children.clear();
  // Fewer than 6 bytes left cannot hold a child header and are treated as padding. Alignment may
  // also have moved p past nodeEnd, which ends the loop here.
  while (p + 6 <= nodeEnd) {
    uint16_t childLength = 0;
    ReadLe16(b, p, childLength);
    if (childLength == 0) break;  // zero padding up to the parent's end
    Node child;
    size_t after = 0;
    // The child is confined to this node's end, so it cannot reach into its parent's siblings. One
    // bad child fails the whole parse.
    if (!ParseNode(b, p, nodeEnd, depth + 1, child, after)) return false;
    out.children.push_back(std::move(child));
    p = Align4(after);
  }
  // The end is handed back unaligned; the parent's loop aligns it before reading the next child.
  next = nodeEnd;
  return true;
}

bool VersionInfo::Parse(std::span<const uint8_t> block) {
  *this = VersionInfo();
  if (block.size() > MAX_VERSION_BLOCK) return Fail(win::ERROR_INVALID_DATA);
  // The nodes' values are spans into this copy, so m_bytes must not change while the tree is in
  // use. The reset above has already dropped the previous copy, so block must not be a view of it.
  m_bytes.assign(block.begin(), block.end());
  size_t next = 0;
  if (!ParseNode(m_bytes, 0, m_bytes.size(), 0, m_root, next) || !text::EqualsNoCase(m_root.key, u"VS_VERSION_INFO")) {
    *this = VersionInfo();
    return Fail(win::ERROR_INVALID_DATA);
  }
  m_valid = true;
  return true;
}

// Descends one level for each part of the path, taking the first child whose key matches without
// regard to case. An empty path, or one of backslashes alone, gives the root's own value. The span
// stays valid only until the next Parse or the end of this object.
bool VersionInfo::QueryValue(WStr subBlock, std::span<const uint8_t>& value, bool& isText) const {
  value = {};
  if (!m_valid) return false;
  const Node* n = &m_root;
  size_t i = 0;
  while (i < subBlock.size()) {
    while (i < subBlock.size() && subBlock[i] == u'\\') ++i;
    if (i >= subBlock.size()) break;
    size_t e = subBlock.find(u'\\', i);
    if (e == WStr::npos) e = subBlock.size();
    const WStr key = subBlock.substr(i, e - i);
    i = e;
    const Node* found = nullptr;
    for (const Node& c : n->children)
      if (text::EqualsNoCase(c.key, key)) {
        found = &c;
        break;
      }
    if (!found) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
    n = found;
  }
  value = n->value;
  isText = n->text;
  return true;
}

// False for a binary value as well as for a missing one, with out left untouched. A text value of
// no length gives true and an empty string, and text after the first zero is dropped.
bool VersionInfo::QueryString(WStr subBlock, std::u16string& out) const {
  std::span<const uint8_t> v;
  bool isText = false;
  if (!QueryValue(subBlock, v, isText) || !isText) return false;
  out.clear();
  for (size_t i = 0; i + 1 < v.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(v[i] | (v[i + 1] << 8));
    if (c == 0) break;
    out.push_back(c);
  }
  return true;
}

std::vector<std::pair<uint16_t, uint16_t>> VersionInfo::Translations() const {
  std::vector<std::pair<uint16_t, uint16_t>> r;
  std::span<const uint8_t> v;
  bool isText = false;
  if (!QueryValue(u"\\VarFileInfo\\Translation", v, isText)) return r;
  // The bytes 09 04 B0 04 give the pair (0x0409, 0x04B0). A trailing group of fewer than 4 bytes
  // is ignored.
  for (size_t i = 0; i + 4 <= v.size(); i += 4) {
    uint16_t lang = 0, cp = 0;
    ReadLe16(v, i, lang);
    ReadLe16(v, i + 2, cp);
    r.emplace_back(lang, cp);
  }
  return r;
}

bool VersionInfo::FixedInfo(VsFixedFileInfo& out) const {
  // 52 bytes are the 13 fields of 4 bytes read below; a longer value is accepted and its rest
  // ignored.
  if (!m_valid || m_root.value.size() < 52) return false;
  uint32_t f[13];
  for (int i = 0; i < 13; ++i) ReadLe32(m_root.value, static_cast<uint64_t>(i) * 4, f[i]);
  if (f[0] != VS_FFI_SIGNATURE) return false;
  // Filled by position, so the members of VsFixedFileInfo must stay in the order in which the
  // fields are stored.
  out = {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12]};
  return true;
}

}  // namespace pe
