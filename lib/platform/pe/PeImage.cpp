/*
 * Decodes a PE file's headers into fields and answers byte, RVA and certificate-table queries from
 * the bytes held in memory. Load ends in Parse, which keeps the whole file, while LoadHeaders
 * keeps a prefix; both fill the fields through ParseHeaders and set m_valid last, and a failure
 * leaves the object as freshly constructed. A read by RVA inside a section becomes a file offset
 * and ends in ReadFile, which tries m_bytes first and then the range LoadRange fetched. Spans
 * handed out point into those buffers, so reloading the image or calling LoadRange again ends
 * their life.
 */
#include "platform/pe/PeImage.h"

#include <algorithm>
#include <cstring>

#include "platform/fs/FileSystem.h"
#include "platform/win/WinTypes.h"

namespace pe {

namespace {

constexpr uint64_t COFF_HEADER_SIZE = 20;
constexpr uint64_t SECTION_HEADER_SIZE = 40;
constexpr uint64_t OPT_FIXED_PE32 = 96;      // up to and including NumberOfRvaAndSizes
constexpr uint64_t OPT_FIXED_PE32PLUS = 112;

// Comparing off with total before subtracting keeps the unsigned arithmetic from wrapping, which
// off + size could do for a huge offset. An empty range at the very end passes: with total 10 and
// off 10, size 0 is in range and size 1 is not.
bool InRange(uint64_t total, uint64_t off, uint64_t size) { return off <= total && size <= total - off; }

bool Fail(DWORD err) {
  win::SetLastError(err);
  return false;
}

}  // namespace

// On failure v keeps its old value, so a caller that ignores the result must have checked the
// range or set v beforehand.
bool ReadLe16(std::span<const uint8_t> s, uint64_t off, uint16_t& v) {
  if (!InRange(s.size(), off, 2)) return false;
  v = static_cast<uint16_t>(s[off] | (s[off + 1] << 8));
  return true;
}

bool ReadLe32(std::span<const uint8_t> s, uint64_t off, uint32_t& v) {
  if (!InRange(s.size(), off, 4)) return false;
  // Each byte is widened to unsigned before its shift, since a byte of 0x80 or more shifted by 24
  // as a plain int would run into the sign bit.
  v = static_cast<uint32_t>(s[off]) | (static_cast<uint32_t>(s[off + 1]) << 8) |
      (static_cast<uint32_t>(s[off + 2]) << 16) | (static_cast<uint32_t>(s[off + 3]) << 24);
  return true;
}

bool ReadLe64(std::span<const uint8_t> s, uint64_t off, uint64_t& v) {
  uint32_t lo = 0, hi = 0;
  // off + 4 cannot wrap, because the first read has already failed for an offset that large. v is
  // written only once both halves are in hand.
  if (!ReadLe32(s, off, lo) || !ReadLe32(s, off + 4, hi)) return false;
  v = (static_cast<uint64_t>(hi) << 32) | lo;
  return true;
}

bool PeImage::Load(WStr path) {
  *this = PeImage();
  wfs::FindData fd;
  if (!wfs::Stat(path, fd)) return false;
  if (fd.attributes & win::FILE_ATTRIBUTE_DIRECTORY) return Fail(win::ERROR_ACCESS_DENIED);
  // Refused on the reported size, before anything is read or allocated for the body.
  if (fd.size > MAX_IMAGE_FILE_SIZE) return Fail(win::ERROR_NOT_ENOUGH_MEMORY);
  std::vector<uint8_t> bytes;
  // Bounded while read as well: the file may grow after the look at its size.
  if (!wfs::ReadAll(path, bytes, MAX_IMAGE_FILE_SIZE))
    return win::GetLastError() == win::ERROR_FILE_TOO_LARGE ? Fail(win::ERROR_NOT_ENOUGH_MEMORY) : false;
  return Parse(std::move(bytes));
}

bool PeImage::Parse(std::vector<uint8_t> bytes) {
  *this = PeImage();
  m_bytes = std::move(bytes);
  m_fileSize = m_bytes.size();
  if (!ParseHeaders()) {
    *this = PeImage();
    return Fail(win::ERROR_BAD_FORMAT);
  }
  m_valid = true;
  win::SetLastError(win::ERROR_SUCCESS);
  return true;
}

// Works in three steps: read a first prefix, extend it as far as the headers announce, then let
// ParseHeaders judge the bytes. Whether the headers are well formed is decided there alone; the
// lambdas only work out how much to read.
bool PeImage::LoadHeaders(const ReadAtFn& readAt, uint64_t fileSize) {
  *this = PeImage();
  // Reads up to `size` bytes of the file (fewer when it is shorter).
  auto readUpTo = [&](uint64_t size) {
    const uint64_t have = m_bytes.size();
    size = std::min(size, fileSize);
    if (size <= have) return true;
    // The buffer grows before the read, so a failed read leaves zeros at its tail; that is why the
    // !ok branch below discards the whole object.
    m_bytes.resize(size);
    return readAt(have, m_bytes.data() + have, size - have);
  };
  // How far the headers reach, as far as the bytes in hand tell: the NT headers,
  // then the optional header and section table their COFF header announces.
  auto headersEnd = [&]() -> uint64_t {
    // Taken afresh on each call, because the resize in readUpTo may have moved the buffer.
    const std::span<const uint8_t> b = m_bytes;
    uint32_t lfanew = 0;
    // An end of 0 stops the loop at once, and ParseHeaders then rejects the bytes.
    if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z' || !ReadLe32(b, 0x3C, lfanew)) return 0;
    const uint64_t coff = static_cast<uint64_t>(lfanew) + 4;
    uint64_t end = coff + COFF_HEADER_SIZE;
    uint16_t numSections = 0, sizeOfOptional = 0;
    // With lfanew 4096, the first 4096 bytes do not hold the counts and end is 4120. After reading
    // that far, the second pass sees, say, an optional header of 240 bytes and 5 sections, and end
    // becomes 4120 + 240 + 200 = 4560.
    if (ReadLe16(b, coff + 2, numSections) && ReadLe16(b, coff + 16, sizeOfOptional))
      end += sizeOfOptional + numSections * SECTION_HEADER_SIZE;
    return end;
  };
  bool ok = readUpTo(FIRST_HEADERS_READ);
  // Twice at most: the second look sees the counts the first read may have missed.
  for (int pass = 0; ok && pass < 2; ++pass) {
    const uint64_t end = headersEnd();
    // Checked before readUpTo, so that a wild lfanew or section count cannot make the buffer grow
    // past the limit.
    if (end > MAX_HEADERS_SIZE) {
      *this = PeImage();
      return Fail(win::ERROR_BAD_FORMAT);
    }
    if (end <= m_bytes.size()) break;
    ok = readUpTo(end);
  }
  if (!ok) {
    *this = PeImage();
    return false;  // the reader's error
  }
  // The size of the real file, not of the prefix in memory: LoadRange and CheckedCertificateTable
  // measure against it.
  m_fileSize = fileSize;
  if (!ParseHeaders()) {
    *this = PeImage();
    return Fail(win::ERROR_BAD_FORMAT);
  }
  m_valid = true;
  win::SetLastError(win::ERROR_SUCCESS);
  return true;
}

bool PeImage::ParseHeaders() {
  const std::span<const uint8_t> b = m_bytes;
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return false;
  uint32_t lfanew = 0;
  if (!ReadLe32(b, 0x3C, lfanew)) return false;
  const uint64_t nt = lfanew;
  // Covers each COFF field read below, so the results of those reads need no check.
  if (!InRange(b.size(), nt, 4 + COFF_HEADER_SIZE)) return false;
  if (b[nt] != 'P' || b[nt + 1] != 'E' || b[nt + 2] != 0 || b[nt + 3] != 0) return false;
  m_ntOffset = nt;

  const uint64_t coff = nt + 4;
  uint16_t numSections = 0, sizeOfOptional = 0;
  ReadLe16(b, coff, m_machine);
  ReadLe16(b, coff + 2, numSections);
  ReadLe32(b, coff + 4, m_timeDateStamp);
  ReadLe16(b, coff + 16, sizeOfOptional);
  ReadLe16(b, coff + 18, m_characteristics);

  const uint64_t opt = coff + COFF_HEADER_SIZE;
  if (!InRange(b.size(), opt, sizeOfOptional) || sizeOfOptional < 2) return false;
  ReadLe16(b, opt, m_magic);
  uint64_t fixed = 0;
  uint32_t numRva = 0;
  if (m_magic == MAGIC_PE32) {
    fixed = OPT_FIXED_PE32;
    // Guarantees that the fixed fields lie inside the optional header, and that sizeOfOptional -
    // fixed further down cannot wrap.
    if (sizeOfOptional < fixed) return false;
    uint32_t base = 0;
    ReadLe32(b, opt + 28, base);
    m_imageBase = base;
    ReadLe32(b, opt + 92, numRva);
  } else if (m_magic == MAGIC_PE32PLUS) {
    fixed = OPT_FIXED_PE32PLUS;
    if (sizeOfOptional < fixed) return false;
    ReadLe64(b, opt + 24, m_imageBase);
    ReadLe32(b, opt + 108, numRva);
  } else {
    return false;
  }
  // From here on the offsets are the same in both formats; just the image base and the directory
  // count sit at different places.
  ReadLe32(b, opt + 16, m_entryPoint);
  ReadLe32(b, opt + 32, m_sectionAlignment);
  ReadLe32(b, opt + 36, m_fileAlignment);
  ReadLe32(b, opt + 56, m_sizeOfImage);
  ReadLe32(b, opt + 60, m_sizeOfHeaders);
  ReadLe32(b, opt + 64, m_checkSum);
  ReadLe16(b, opt + 68, m_subsystem);
  m_checkSumOffset = opt + 64;

  // Entries beyond the sixteen defined ones mean nothing; those counted must fit
  // inside the optional header.
  const uint64_t dirs = std::min<uint64_t>(numRva, NUM_DIRECTORIES);
  // A PE32+ optional header of 240 bytes leaves 240 - 112 = 128 bytes, exactly room for 16 entries
  // of 8.
  if (dirs * 8 > sizeOfOptional - fixed) return false;
  m_directoriesOffset = opt + fixed;
  m_directories.resize(dirs);
  for (uint64_t i = 0; i < dirs; ++i) {
    ReadLe32(b, m_directoriesOffset + i * 8, m_directories[i].rva);
    ReadLe32(b, m_directoriesOffset + i * 8 + 4, m_directories[i].size);
  }

  // The section table starts where the declared optional header size ends, whatever number of
  // directories was counted.
  const uint64_t sectionTable = opt + sizeOfOptional;
  if (!InRange(b.size(), sectionTable, numSections * SECTION_HEADER_SIZE)) return false;
  m_sections.reserve(numSections);
  for (uint64_t i = 0; i < numSections; ++i) {
    const uint64_t s = sectionTable + i * SECTION_HEADER_SIZE;
    SectionHeader h;
    const char* name = reinterpret_cast<const char*>(&b[s]);
    // A name that uses all 8 bytes has no terminating zero, so the length must be bounded.
    h.name.assign(name, strnlen(name, 8));
    ReadLe32(b, s + 8, h.virtualSize);
    ReadLe32(b, s + 12, h.virtualAddress);
    ReadLe32(b, s + 16, h.sizeOfRawData);
    ReadLe32(b, s + 20, h.pointerToRawData);
    ReadLe32(b, s + 36, h.characteristics);
    m_sections.push_back(std::move(h));
  }
  return true;
}

uint64_t PeImage::DirectoryEntryOffset(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_directories.size()) return 0;
  return m_directoriesOffset + static_cast<uint64_t>(index) * 8;
}

bool PeImage::Directory(int index, DataDirectory& out) const {
  out = DataDirectory();
  if (index < 0 || static_cast<size_t>(index) >= m_directories.size()) return false;
  out = m_directories[index];
  return true;
}

bool PeImage::RvaToOffset(uint32_t rva, uint64_t& offset) const {
  std::span<const uint8_t> s;
  if (!ReadRva(rva, 1, s)) return false;
  offset = static_cast<uint64_t>(s.data() - m_bytes.data());
  return true;
}

bool PeImage::ReadRva(uint32_t rva, uint64_t size, std::span<const uint8_t>& out) const {
  out = {};
  if (!m_valid) return false;
  // The headers are mapped at RVA 0 as they stand in the file.
  const uint64_t headers = std::min<uint64_t>(m_sizeOfHeaders, m_bytes.size());
  if (rva < headers) {
    if (!InRange(headers, rva, size)) return Fail(win::ERROR_INVALID_DATA);
    out = std::span<const uint8_t>(m_bytes).subspan(rva, size);
    return true;
  }
  // The first section whose raw data holds the address wins. With virtualAddress 0x2000,
  // sizeOfRawData 0x200 and pointerToRawData 0x400, RVA 0x2010 gives delta 0x10 and file offset
  // 0x410; RVA 0x2250 lies beyond the raw data and does not match.
  for (const SectionHeader& s : m_sections) {
    if (s.sizeOfRawData == 0) continue;
    if (rva < s.virtualAddress) continue;
    const uint64_t delta = static_cast<uint64_t>(rva) - s.virtualAddress;
    if (delta >= s.sizeOfRawData) continue;
    // A range that starts in this section must also end in it; it is not continued into the next
    // one.
    if (!InRange(s.sizeOfRawData, delta, size)) return Fail(win::ERROR_INVALID_DATA);
    return ReadFile(static_cast<uint64_t>(s.pointerToRawData) + delta, size, out);
  }
  return Fail(win::ERROR_INVALID_DATA);
}

bool PeImage::ReadFile(uint64_t offset, uint64_t size, std::span<const uint8_t>& out) const {
  out = {};
  if (InRange(m_bytes.size(), offset, size)) {
    out = std::span<const uint8_t>(m_bytes).subspan(offset, size);
    return true;
  }
  // The range must lie wholly in one of the two buffers; one that starts in m_bytes and ends in
  // m_range fails, even when they adjoin.
  if (!m_range.empty() && offset >= m_rangeOffset && InRange(m_range.size(), offset - m_rangeOffset, size)) {
    out = std::span<const uint8_t>(m_range).subspan(offset - m_rangeOffset, size);
    return true;
  }
  return Fail(win::ERROR_INVALID_DATA);
}

bool PeImage::LoadRange(const ReadAtFn& readAt, uint64_t offset, uint64_t size) {
  // The old range goes first, so a failed call leaves no range rather than a stale one.
  m_range.clear();
  m_rangeOffset = 0;
  if (!m_valid || size > MAX_IMAGE_FILE_SIZE || !InRange(m_fileSize, offset, size)) return Fail(win::ERROR_INVALID_DATA);
  std::vector<uint8_t> bytes(size);
  if (size && !readAt(offset, bytes.data(), size)) return Fail(win::ERROR_INVALID_DATA);
  m_range = std::move(bytes);
  m_rangeOffset = offset;
  return true;
}

bool PeImage::CertificateTable(uint64_t& offset, uint64_t& size) const {
  offset = size = 0;
  DataDirectory d;
  if (!m_valid || !Directory(DIR_SECURITY, d) || d.rva == 0 || d.size == 0) return Fail(win::ERROR_NOT_FOUND);
  offset = d.rva;
  size = d.size;
  return true;
}

bool PeImage::CheckedCertificateTable(uint64_t& offset, uint64_t& size) const {
  if (!CertificateTable(offset, size)) return false;
  // The table lies wholly in the file, after the headers, at an 8-byte boundary.
  const uint64_t headersEnd = m_directoriesOffset + m_directories.size() * 8 + m_sections.size() * SECTION_HEADER_SIZE;
  // Measured against m_fileSize, since after LoadHeaders the table itself is usually not in
  // memory.
  if (!InRange(m_fileSize, offset, size) || offset < headersEnd || offset % 8 != 0 || size < 8) {
    offset = size = 0;
    return Fail(win::ERROR_INVALID_DATA);
  }
  return true;
}

bool PeImage::Certificates(std::vector<CertificateEntry>& out) const {
  out.clear();
  uint64_t offset = 0, size = 0;
  if (!CheckedCertificateTable(offset, size)) return false;
  std::span<const uint8_t> table;
  if (!ReadFile(offset, size, table)) return false;
  return ParseCertificates(table, offset, out);
}

// The entries' data spans point into the caller's table, which must outlive them.
bool PeImage::ParseCertificates(std::span<const uint8_t> table, uint64_t tableOffset,
                                std::vector<CertificateEntry>& out) {
  out.clear();
  const uint64_t end = table.size();
  uint64_t pos = 0;
  while (pos < end) {
    if (end - pos < 8 || out.size() >= MAX_CERTIFICATES) {
      out.clear();
      return Fail(win::ERROR_INVALID_DATA);
    }
    CertificateEntry e;
    e.fileOffset = tableOffset + pos;
    ReadLe32(table, pos, e.length);
    ReadLe16(table, pos + 4, e.revision);
    ReadLe16(table, pos + 6, e.type);
    // A length below 8 would make the subtraction below wrap, and a length of 0 would keep pos
    // from moving.
    if (e.length < 8 || e.length > end - pos) {
      out.clear();
      return Fail(win::ERROR_INVALID_DATA);
    }
    e.data = table.subspan(pos + 8, e.length - 8);
    out.push_back(e);
    // Rounds up to the next entry: a length of 0x1235 advances by 0x1238. The 64-bit cast keeps a
    // length near the 32-bit limit from wrapping, and a last entry without padding may carry pos a
    // little past end, which simply ends the loop.
    pos += (static_cast<uint64_t>(e.length) + 7) & ~uint64_t{7};
  }
  if (out.empty()) return Fail(win::ERROR_INVALID_DATA);
  win::SetLastError(win::ERROR_SUCCESS);
  return true;
}

}  // namespace pe
