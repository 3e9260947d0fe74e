/*
 * Reads and writes a byte stream, line by line or raw, over either a platform file or a byte
 * vector in memory; RawRead and RawWrite hide which of the two is in use. ReadString fetches ahead
 * in chunks into m_rbuf, so the raw position can be further on than what the caller has consumed.
 * Read drains that buffer first, GetPosition subtracts what is unread, and Write and Seek hand it
 * back through SyncReadBuffer before they touch the raw position. A new method that moves the raw
 * position has to do the same.
 */
#include "platform/fs/StdioFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
constexpr size_t kReadChunk = 4096;
}

CStdioFile::CStdioFile() = default;

CStdioFile::~CStdioFile() { Close(); }

// A file that is already open is closed first, so a failed Open leaves the object closed.
bool CStdioFile::Open(WStr path, UINT flags) {
  Close();
  const UINT rw = flags & 3;
  const wfs::Access access = rw == modeWrite ? wfs::Access::Write
                             : rw == modeReadWrite ? wfs::Access::ReadWrite
                                                   : wfs::Access::Read;
  wfs::Disposition disp = wfs::Disposition::OpenExisting;
  if (flags & modeCreate) disp = (flags & modeNoTruncate) ? wfs::Disposition::OpenAlways : wfs::Disposition::CreateAlways;
  DWORD share = wfs::SHARE_ALL;
  // The mask keeps only the share bits; a value matched by neither test leaves full sharing in
  // force.
  if ((flags & 0x70) == shareExclusive) share = 0;
  else if ((flags & 0x70) == shareDenyWrite) share = wfs::SHARE_READ | wfs::SHARE_DELETE;
  if (!m_file.Open(path, access, disp, share)) return false;
  m_open = true;
  m_memory = false;
  m_text = !(flags & typeBinary);
  m_canRead = rw != modeWrite;
  m_canWrite = rw != modeRead;
  m_path = std::u16string(path);
  return true;
}

bool CStdioFile::OpenMemory(std::vector<uint8_t> content, UINT flags) {
  Close();
  const UINT rw = flags & 3;
  m_mem = std::move(content);
  // Same rule as for a disk file: modeCreate alone empties the given content, and modeNoTruncate
  // beside it keeps the content.
  if ((flags & modeCreate) && !(flags & modeNoTruncate)) m_mem.clear();
  m_memPos = 0;
  m_open = true;
  m_memory = true;
  m_text = !(flags & typeBinary);
  m_canRead = rw != modeWrite;
  m_canWrite = rw != modeRead;
  m_path.clear();
  return true;
}

// m_mem is left alone, so MemoryContent still returns what was written after the file is closed.
void CStdioFile::Close() {
  if (!m_open) return;
  m_file.Close();
  m_open = false;
  m_rbuf.clear();
  m_rpos = 0;
  m_memPos = 0;
  m_path.clear();
}

bool CStdioFile::RawRead(void* buf, size_t size, size_t* got) {
  *got = 0;
  if (!m_memory) return m_file.Read(buf, size, got);
  // The position may lie past the end after a Seek; that reads as zero bytes with success, which
  // callers take for end of file.
  const size_t n = m_memPos < m_mem.size() ? std::min(size, m_mem.size() - m_memPos) : 0;
  if (n) std::memcpy(buf, m_mem.data() + m_memPos, n);
  m_memPos += n;
  *got = n;
  return true;
}

bool CStdioFile::RawWrite(const void* buf, size_t size) {
  if (!m_memory) return m_file.Write(buf, size);
  if (size == 0) return true;
  // Writing past the end fills the gap with zeros: with 5 bytes held and the position at 8,
  // writing 2 bytes gives a size of 10 with bytes 5 to 7 zero.
  if (m_memPos + size > m_mem.size()) m_mem.resize(m_memPos + size);
  std::memcpy(m_mem.data() + m_memPos, buf, size);
  m_memPos += size;
  return true;
}

bool CStdioFile::SyncReadBuffer() {
  // After a 4096-byte fill of which a 10-byte line was consumed, 4086 bytes are unread and the raw
  // position goes back from 4096 to 10.
  const size_t unread = m_rbuf.size() - m_rpos;
  m_rbuf.clear();
  m_rpos = 0;
  if (unread == 0) return true;
  if (m_memory) {
    m_memPos -= unread;
    return true;
  }
  return m_file.Seek(-static_cast<int64_t>(unread), SEEK_CUR);
}

bool CStdioFile::FillReadBuffer() {
  m_rbuf.resize(kReadChunk);
  m_rpos = 0;
  size_t got = 0;
  const bool ok = RawRead(m_rbuf.data(), m_rbuf.size(), &got);
  // Shrinks to what really arrived, so an empty buffer after success means end of file; a failure
  // also leaves nothing stale to be read.
  m_rbuf.resize(ok ? got : 0);
  return ok;
}

bool CStdioFile::ReadString(CString& line) {
  line.clear();
  if (!m_open || !m_canRead) {
    win::SetLastError(win::ERROR_INVALID_HANDLE);
    return false;
  }
  std::string bytes;
  bool sawAny = false;
  bool sawBreak = false;
  while (!sawBreak) {
    if (m_rpos >= m_rbuf.size()) {
      if (!FillReadBuffer()) return false;
      if (m_rbuf.empty()) break;  // end of file
    }
    const uint8_t* begin = m_rbuf.data() + m_rpos;
    const size_t avail = m_rbuf.size() - m_rpos;
    // A line may span several chunks; each round adds a piece to bytes until an LF turns up.
    const auto* lf = static_cast<const uint8_t*>(std::memchr(begin, '\n', avail));
    const size_t take = lf ? static_cast<size_t>(lf - begin) : avail;
    bytes.append(reinterpret_cast<const char*>(begin), take);
    m_rpos += take + (lf ? 1 : 0);
    // Set even when the piece is empty, so a blank line returns true with empty text, while a file
    // ending in LF yields no extra line.
    sawAny = true;
    sawBreak = lf != nullptr;
  }
  if (!sawAny) return false;
  // Tested on the joined bytes, so a CR ending one chunk and an LF starting the next are still
  // dropped together. A CR on a last line without LF stays.
  if (m_text && sawBreak && !bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  line.resize(bytes.size());
  // Without the unsigned cast a byte such as 0xE9 could be sign-extended to U+FFE9.
  for (size_t i = 0; i < bytes.size(); ++i) line[i] = static_cast<unsigned char>(bytes[i]);
  return true;
}

bool CStdioFile::WriteString(WStr text) {
  if (!m_open || !m_canWrite) {
    win::SetLastError(win::ERROR_INVALID_HANDLE);
    return false;
  }
  // The whole text is converted before anything is written, which is why a character that does not
  // fit leaves the file untouched.
  std::string bytes;
  bytes.reserve(text.size() + 16);
  for (char16_t c : text) {
    if (c > 0xFF) {
      // The "C" locale has no byte for it: the write fails as a whole.
      win::SetLastError(win::ERROR_INVALID_DATA);
      return false;
    }
    if (c == u'\n' && m_text) bytes.push_back('\r');
    bytes.push_back(static_cast<char>(c));
  }
  return Write(bytes.data(), bytes.size());
}

bool CStdioFile::Read(void* buf, size_t size, size_t* got) {
  *got = 0;
  if (!m_open || !m_canRead) {
    win::SetLastError(win::ERROR_INVALID_HANDLE);
    return false;
  }
  auto* out = static_cast<uint8_t*>(buf);
  // Bytes that ReadString fetched ahead come first, or mixing the two calls would skip them; the
  // raw source supplies the rest.
  const size_t buffered = std::min(size, m_rbuf.size() - m_rpos);
  if (buffered) std::memcpy(out, m_rbuf.data() + m_rpos, buffered);
  m_rpos += buffered;
  *got = buffered;
  if (buffered == size) return true;
  size_t more = 0;
  if (!RawRead(out + buffered, size - buffered, &more)) return false;
  *got += more;
  return true;
}

bool CStdioFile::Write(const void* buf, size_t size) {
  if (!m_open || !m_canWrite) {
    win::SetLastError(win::ERROR_INVALID_HANDLE);
    return false;
  }
  if (!SyncReadBuffer()) return false;
  return RawWrite(buf, size);
}

bool CStdioFile::Seek(int64_t offset, int whence) {
  if (!m_open) {
    win::SetLastError(win::ERROR_INVALID_HANDLE);
    return false;
  }
  if (!SyncReadBuffer()) return false;
  if (!m_memory) return m_file.Seek(offset, whence);
  int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<int64_t>(m_memPos);
  else if (whence == SEEK_END) base = static_cast<int64_t>(m_mem.size());
  // Only a negative target is refused; one beyond the end is kept, and the size changes only when
  // something is written there.
  const int64_t pos = base + offset;
  if (pos < 0) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return false;
  }
  m_memPos = static_cast<size_t>(pos);
  return true;
}

int64_t CStdioFile::GetPosition() const {
  if (!m_open) return -1;
  const int64_t raw = m_memory ? static_cast<int64_t>(m_memPos) : m_file.Tell();
  if (raw < 0) return -1;
  return raw - static_cast<int64_t>(m_rbuf.size() - m_rpos);
}

int64_t CStdioFile::GetLength() const {
  if (!m_open) return -1;
  return m_memory ? static_cast<int64_t>(m_mem.size()) : m_file.Size();
}

bool CStdioFile::Flush() {
  if (!m_open) return false;
  return m_memory ? true : m_file.Flush();
}
