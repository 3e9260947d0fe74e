#pragma once
// The class library's archive: little-endian scalars, archive strings and byte
// arrays, stored into a growing buffer or loaded from a byte span.
//
// Loading never throws: the first short read or bad count marks the archive
// failed, the value read is zero or empty, and every later read fails too, so a
// Serialize routine may read a whole record and check Ok() (or any result) once.
// A count read from the data is checked against the bytes that remain before
// anything is allocated for it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

class CArchive {
 public:
  enum Mode { store = 0, load = 1 };

  // A storing archive over an empty, growing buffer.
  CArchive();
  // A loading archive over bytes the caller keeps alive.
  explicit CArchive(std::span<const uint8_t> data);
  // A loading archive that owns its bytes.
  explicit CArchive(std::vector<uint8_t>&& data);

  CArchive(const CArchive&) = delete;
  CArchive& operator=(const CArchive&) = delete;
  CArchive(CArchive&& o) noexcept;
  CArchive& operator=(CArchive&& o) noexcept;

  bool IsStoring() const { return m_mode == store; }
  bool IsLoading() const { return m_mode == load; }
  // No read has failed (always true while storing).
  bool Ok() const { return !m_failed; }
  // Marks the archive failed, as a record's own check of its content may do.
  void SetFailed() { m_failed = true; }

  // Loading position and what is left after it.
  size_t Position() const { return m_pos; }
  size_t Remaining() const { return m_failed ? 0 : m_in.size() - m_pos; }
  bool AtEnd() const { return Remaining() == 0; }

  // Storing: the bytes written so far.
  const std::vector<uint8_t>& Buffer() const { return m_out; }
  std::vector<uint8_t> TakeBuffer() { return std::move(m_out); }

  // ---- storing ----
  void WriteByte(BYTE v);
  void WriteBool(bool v);  // one byte, 0 or 1
  void WriteWord(WORD v);
  void WriteShort(int16_t v);
  void WriteDword(DWORD v);
  void WriteLong(LONG v);
  void WriteInt64(INT64 v);
  void WriteUInt64(UINT64 v);
  void WriteDouble(double v);
  void Write(const void* data, size_t size);  // raw bytes
  // Archive string in its wide form: 0xFF, 0xFFFE, the length in UTF-16 units
  // (a byte below 255; else 0xFF and a 16-bit length below 0xFFFE; else 0xFF,
  // 0xFFFF and a 32-bit length), then the UTF-16LE units.
  void WriteString(WStr s);
  // Archive string in its narrow form: the length in bytes (a byte below 255;
  // else 0xFF and a 16-bit length below 0xFFFE; else 0xFF, 0xFFFF and a 32-bit
  // length), then the bytes as given.
  void WriteStringA(std::string_view s);
  // The class library's byte array: a 16-bit count below 0xFFFF, else 0xFFFF and
  // a 32-bit count; then the bytes.
  void WriteByteArray(std::span<const uint8_t> bytes);
  // A text's UTF-16LE bytes, each complemented, as a byte array.
  void WriteComplementedString(WStr s);

  // ---- loading ---- (false, with a zero or empty value, once the archive failed)
  bool ReadByte(BYTE& v);
  bool ReadBool(bool& v);  // one byte, any value but 0 is true
  bool ReadWord(WORD& v);
  bool ReadShort(int16_t& v);
  bool ReadDword(DWORD& v);
  bool ReadLong(LONG& v);
  bool ReadInt64(INT64& v);
  bool ReadUInt64(UINT64& v);
  bool ReadDouble(double& v);
  bool Read(void* data, size_t size);  // exactly size raw bytes
  // An archive string in either form; narrow text is taken in the ANSI code page.
  bool ReadString(CString& s);
  // An archive string in either form as narrow text (wide text is converted to ANSI).
  bool ReadStringA(std::string& s);
  bool ReadByteArray(std::vector<uint8_t>& bytes);
  // A complemented text: a byte array whose bytes, complemented, are UTF-16LE
  // units; an odd last byte is ignored.
  bool ReadComplementedString(CString& s);

  // The whole content of a file, for a loading archive; false (and win::GetLastError)
  // when it cannot be opened or read.
  static bool ReadFileBytes(WStr path, std::vector<uint8_t>& out);
  // The same for a file whose format gives it at most maxBytes: a larger one is not
  // read (ERROR_FILE_TOO_LARGE) and fails as an unreadable one does.
  static bool ReadFileBytes(WStr path, std::vector<uint8_t>& out, uint64_t maxBytes);
  // Writes what was stored to the file through a temporary name and a rename, so
  // a failed store never leaves half a file. False for a loading or failed archive.
  bool StoreToFile(WStr path) const;

 private:
  bool Fail();
  bool Take(size_t n, const uint8_t*& p);
  template <typename T>
  bool ReadLE(T& v);
  template <typename T>
  void WriteLE(T v);
  // Reads a string length prefix; wide tells which form it was.
  bool ReadStringLength(uint64_t& len, bool& wide);
  void WriteLengthPrefix(uint64_t len);

  Mode m_mode;
  bool m_failed = false;
  std::vector<uint8_t> m_out;    // storing
  std::vector<uint8_t> m_owned;  // loading, when the archive owns its bytes
  std::span<const uint8_t> m_in;
  size_t m_pos = 0;
};
