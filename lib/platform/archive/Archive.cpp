/*
 * Turns values into a growing byte vector or reads them back from a byte span, depending on the
 * archive's mode. Scalars pass through WriteLE and ReadLE, so the layout does not depend on the
 * host, while strings and byte arrays put a length prefix that widens as needed before their data.
 * Reads go through Take, which checks the bounds, moves the shared position and refuses once the
 * archive has failed. Scalars carry no tag, so a reader must repeat the order and the types of the
 * writer.
 */
#include "platform/archive/Archive.h"

#include <cstring>
#include <utility>

#include "platform/fs/FileSystem.h"

CArchive::CArchive() : m_mode(store) {}

CArchive::CArchive(std::span<const uint8_t> data) : m_mode(load), m_in(data) {}

// The span is set after m_owned has taken the bytes, so it views the member's storage and not the
// caller's vector.
CArchive::CArchive(std::vector<uint8_t>&& data) : m_mode(load), m_owned(std::move(data)) { m_in = m_owned; }

CArchive::CArchive(CArchive&& o) noexcept { *this = std::move(o); }

CArchive& CArchive::operator=(CArchive&& o) noexcept {
  if (this == &o) return *this;
  // Decided before the vector moves: a span over the archive's own bytes must be aimed at this
  // object's vector, while a span over the caller's bytes is copied as it is.
  const bool owned = !o.m_owned.empty() && o.m_in.data() == o.m_owned.data();
  m_mode = o.m_mode;
  m_failed = o.m_failed;
  m_out = std::move(o.m_out);
  m_owned = std::move(o.m_owned);
  m_in = owned ? std::span<const uint8_t>(m_owned) : o.m_in;
  m_pos = o.m_pos;
  // Span and position are reset together, since Remaining() subtracts one from the other and would
  // wrap with an old position over an empty span.
  o.m_in = {};
  o.m_pos = 0;
  return *this;
}

// ---- storing ----

template <typename T>
void CArchive::WriteLE(T v) {
  using U = std::make_unsigned_t<T>;
  // Shifting the unsigned form keeps negative values exact: int16_t -2 becomes 0xFFFE and is
  // stored as FE FF.
  U u = static_cast<U>(v);
  for (size_t i = 0; i < sizeof(T); ++i) {
    m_out.push_back(static_cast<uint8_t>(u & 0xFF));
    if constexpr (sizeof(T) > 1) u = static_cast<U>(u >> 8);
  }
}

void CArchive::WriteByte(BYTE v) { WriteLE(v); }
void CArchive::WriteBool(bool v) { WriteLE<uint8_t>(v ? 1 : 0); }
void CArchive::WriteWord(WORD v) { WriteLE(v); }
void CArchive::WriteShort(int16_t v) { WriteLE(v); }
void CArchive::WriteDword(DWORD v) { WriteLE(v); }
void CArchive::WriteLong(LONG v) { WriteLE(v); }
void CArchive::WriteInt64(INT64 v) { WriteLE(v); }
void CArchive::WriteUInt64(UINT64 v) { WriteLE(v); }

void CArchive::WriteDouble(double v) {
  uint64_t bits;
  // The bit pattern is copied, not converted, so ReadDouble gets back the same value, negative
  // zero included.
  std::memcpy(&bits, &v, sizeof bits);
  WriteLE(bits);
}

void CArchive::Write(const void* data, size_t size) {
  if (size == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  m_out.insert(m_out.end(), p, p + size);
}

// The highest value of each field announces a wider one: 254 is stored as FE, 255 as FF FF 00 and
// 300 as FF 2C 01.
void CArchive::WriteLengthPrefix(uint64_t len) {
  if (len < 0xFF) {
    WriteByte(static_cast<BYTE>(len));
    return;
  }
  WriteByte(0xFF);
  // The limit is 0xFFFE because that word after 0xFF is the wide-text tag; a length of 65534
  // therefore takes the 32-bit field.
  if (len < 0xFFFE) {
    WriteWord(static_cast<WORD>(len));
    return;
  }
  WriteWord(0xFFFF);
  if (len < 0xFFFFFFFFull) {
    WriteDword(static_cast<DWORD>(len));
    return;
  }
  WriteDword(0xFFFFFFFFu);
  WriteUInt64(len);
}

// The text "A" becomes FF FE FF 01 41 00: tag, length in units, then one unit.
void CArchive::WriteString(WStr s) {
  WriteByte(0xFF);
  WriteWord(0xFFFE);
  WriteLengthPrefix(s.size());
  m_out.reserve(m_out.size() + s.size() * 2);
  for (char16_t c : s) WriteWord(static_cast<WORD>(c));
}

void CArchive::WriteStringA(std::string_view s) {
  WriteLengthPrefix(s.size());
  Write(s.data(), s.size());
}

void CArchive::WriteByteArray(std::span<const uint8_t> bytes) {
  // Byte arrays have no wide tag, so 0xFFFE is an ordinary count here and only 0xFFFF leads to the
  // wider field.
  if (bytes.size() < 0xFFFF) {
    WriteWord(static_cast<WORD>(bytes.size()));
  } else {
    WriteWord(0xFFFF);
    if (bytes.size() < 0xFFFFFFFFull) {
      WriteDword(static_cast<DWORD>(bytes.size()));
    } else {
      WriteDword(0xFFFFFFFFu);
      WriteUInt64(bytes.size());
    }
  }
  Write(bytes.data(), bytes.size());
}

void CArchive::WriteComplementedString(WStr s) {
  std::vector<uint8_t> bytes;
  bytes.reserve(s.size() * 2);
  for (char16_t c : s) {
    // The complement is computed as an int and cut back to a byte: 'A' (0x0041) is stored as BE
    // FF.
    bytes.push_back(static_cast<uint8_t>(~(c & 0xFF)));
    bytes.push_back(static_cast<uint8_t>(~(c >> 8)));
  }
  WriteByteArray(bytes);
}

// ---- loading ----

bool CArchive::Fail() {
  m_failed = true;
  return false;
}

bool CArchive::Take(size_t n, const uint8_t*& p) {
  if (m_mode != load || m_failed) return false;
  // Comparing with the rest, instead of adding n to m_pos, cannot overflow for a huge n. It relies
  // on m_pos never passing the end of the span.
  if (n > m_in.size() - m_pos) return Fail();
  p = m_in.data() + m_pos;
  m_pos += n;
  return true;
}

template <typename T>
bool CArchive::ReadLE(T& v) {
  v = 0;
  const uint8_t* p = nullptr;
  if (!Take(sizeof(T), p)) return false;
  using U = std::make_unsigned_t<T>;
  U u = 0;
  // Starts at the last, most significant byte: 34 12 gives 0x12 first and then 0x1234.
  for (size_t i = sizeof(T); i-- > 0;) {
    if constexpr (sizeof(T) > 1) u = static_cast<U>(u << 8);
    u = static_cast<U>(u | p[i]);
  }
  v = static_cast<T>(u);
  return true;
}

bool CArchive::ReadByte(BYTE& v) { return ReadLE(v); }
bool CArchive::ReadWord(WORD& v) { return ReadLE(v); }
bool CArchive::ReadShort(int16_t& v) { return ReadLE(v); }
bool CArchive::ReadDword(DWORD& v) { return ReadLE(v); }
bool CArchive::ReadLong(LONG& v) { return ReadLE(v); }
bool CArchive::ReadInt64(INT64& v) { return ReadLE(v); }
bool CArchive::ReadUInt64(UINT64& v) { return ReadLE(v); }

bool CArchive::ReadBool(bool& v) {
  BYTE b = 0;
  const bool ok = ReadLE(b);
  v = b != 0;
  return ok;
}

bool CArchive::ReadDouble(double& v) {
  uint64_t bits = 0;
  const bool ok = ReadLE(bits);
  std::memcpy(&v, &bits, sizeof v);
  return ok;
}

bool CArchive::Read(void* data, size_t size) {
  const uint8_t* p = nullptr;
  if (!Take(size, p)) {
    if (size) std::memset(data, 0, size);
    return false;
  }
  if (size) std::memcpy(data, p, size);
  return true;
}

bool CArchive::ReadStringLength(uint64_t& len, bool& wide) {
  len = 0;
  wide = false;
  BYTE b = 0;
  if (!ReadByte(b)) return false;
  if (b < 0xFF) {
    len = b;
    return true;
  }
  WORD w = 0;
  if (!ReadWord(w)) return false;
  if (w == 0xFFFE) {
    // Wide-text tag: the length prefix starts over.
    wide = true;
    if (!ReadByte(b)) return false;
    if (b < 0xFF) {
      len = b;
      return true;
    }
    // The second word goes through the same checks as a narrow length, but 0xFFFE now counts as
    // the length 65534 and not as another tag.
    if (!ReadWord(w)) return false;
  }
  if (w < 0xFFFF) {
    len = w;
    return true;
  }
  DWORD d = 0;
  if (!ReadDword(d)) return false;
  if (d < 0xFFFFFFFFu) {
    len = d;
    return true;
  }
  UINT64 q = 0;
  if (!ReadUInt64(q)) return false;
  len = q;
  return true;
}

bool CArchive::ReadString(CString& s) {
  s.clear();
  uint64_t len = 0;
  bool wide = false;
  if (!ReadStringLength(len, wide)) return false;
  if (!wide) {
    // Checked while still 64 bits wide, so the cast to size_t below cannot cut the length short.
    if (len > Remaining()) return Fail();
    const uint8_t* p = nullptr;
    if (!Take(static_cast<size_t>(len), p)) return false;
    s = text::FromAnsi(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(len)));
    return true;
  }
  // Halving the rest avoids doubling an unchecked length: with 7 bytes left, 3 units pass and 4
  // fail.
  if (len > Remaining() / 2) return Fail();
  const uint8_t* p = nullptr;
  if (!Take(static_cast<size_t>(len) * 2, p)) return false;
  s.resize(static_cast<size_t>(len));
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  return true;
}

bool CArchive::ReadStringA(std::string& s) {
  s.clear();
  const size_t start = m_pos;
  uint64_t len = 0;
  bool wide = false;
  if (!ReadStringLength(len, wide)) return false;
  if (wide) {
    // Goes back to the first prefix byte, because ReadString parses the tag and length itself.
    m_pos = start;
    CString w;
    if (!ReadString(w)) return false;
    s = text::ToAnsi(w);
    return true;
  }
  if (len > Remaining()) return Fail();
  const uint8_t* p = nullptr;
  if (!Take(static_cast<size_t>(len), p)) return false;
  s.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
  return true;
}

bool CArchive::ReadByteArray(std::vector<uint8_t>& bytes) {
  bytes.clear();
  WORD w = 0;
  if (!ReadWord(w)) return false;
  uint64_t count = w;
  if (w == 0xFFFF) {
    DWORD d = 0;
    if (!ReadDword(d)) return false;
    count = d;
    if (d == 0xFFFFFFFFu) {
      UINT64 q = 0;
      if (!ReadUInt64(q)) return false;
      count = q;
    }
  }
  if (count > Remaining()) return Fail();
  const uint8_t* p = nullptr;
  if (!Take(static_cast<size_t>(count), p)) return false;
  bytes.assign(p, p + count);
  return true;
}

bool CArchive::ReadComplementedString(CString& s) {
  s.clear();
  std::vector<uint8_t> bytes;
  if (!ReadByteArray(bytes)) return false;
  s.resize(bytes.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast drops the high bits that ~ sets in the promoted int; they would otherwise spill
    // into the upper half of the unit.
    const unsigned lo = static_cast<uint8_t>(~bytes[2 * i]);
    const unsigned hi = static_cast<uint8_t>(~bytes[2 * i + 1]);
    s[i] = static_cast<char16_t>(lo | (hi << 8));
  }
  return true;
}

// ---- files ----

bool CArchive::ReadFileBytes(WStr path, std::vector<uint8_t>& out) { return wfs::ReadAll(path, out); }

bool CArchive::ReadFileBytes(WStr path, std::vector<uint8_t>& out, uint64_t maxBytes) {
  return wfs::ReadAll(path, out, maxBytes);
}

bool CArchive::StoreToFile(WStr path) const {
  // No write sets m_failed, so a storing archive is refused here only after SetFailed.
  if (m_mode != store || m_failed) return false;
  return wfs::WriteAtomic(path, m_out.data(), m_out.size());
}
