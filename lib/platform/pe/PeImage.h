#pragma once
// Reader of a program file's PE headers: the COFF header, the optional header
// (PE32 and PE32+), the data directories, the section table, RVA to file offset
// mapping and the certificate table (WIN_CERTIFICATE entries).
//
// Every offset and size is taken from outside input, so every read is checked
// against the file's bytes (64-bit arithmetic, no overflow) and a malformed image
// is rejected by result, never by a crash. The image owns a copy of the bytes:
// the whole file, or only its headers (LoadHeaders), so that a large file is
// known to be a program, or not, without reading its body.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/text/Text.h"

namespace pe {

// Data directory indexes.
constexpr int DIR_EXPORT = 0;
constexpr int DIR_IMPORT = 1;
constexpr int DIR_RESOURCE = 2;
constexpr int DIR_EXCEPTION = 3;
constexpr int DIR_SECURITY = 4;  // certificate table: its "RVA" is a file offset
constexpr int DIR_BASERELOC = 5;
constexpr int DIR_DEBUG = 6;
constexpr int NUM_DIRECTORIES = 16;

constexpr uint16_t MAGIC_PE32 = 0x10B;
constexpr uint16_t MAGIC_PE32PLUS = 0x20B;

constexpr uint16_t WIN_CERT_REVISION_1_0 = 0x0100;
constexpr uint16_t WIN_CERT_REVISION_2_0 = 0x0200;
constexpr uint16_t WIN_CERT_TYPE_X509 = 0x0001;
constexpr uint16_t WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;

// Limits a reader enforces on outside input.
constexpr uint64_t MAX_IMAGE_FILE_SIZE = 1ull << 30;  // Load refuses larger files
constexpr size_t MAX_CERTIFICATES = 64;
// LoadHeaders reads this much first (a file that is no program is known by then),
// and refuses headers that reach beyond MAX_HEADERS_SIZE.
constexpr uint64_t FIRST_HEADERS_READ = 4096;
constexpr uint64_t MAX_HEADERS_SIZE = 64 * 1024;

// Reads exactly `size` bytes at `offset` of a file; false on an error or a short read.
using ReadAtFn = std::function<bool(uint64_t offset, uint8_t* buf, size_t size)>;

struct DataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct SectionHeader {
  std::string name;  // up to 8 bytes, trailing zeros removed
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t sizeOfRawData = 0;
  uint32_t pointerToRawData = 0;
  uint32_t characteristics = 0;
};

// One WIN_CERTIFICATE entry of the certificate table.
struct CertificateEntry {
  uint64_t fileOffset = 0;  // of the entry's 8-byte header
  uint32_t length = 0;      // dwLength: header plus data
  uint16_t revision = 0;
  uint16_t type = 0;
  std::span<const uint8_t> data;  // bCertificate, valid while the image lives
};

class PeImage {
 public:
  PeImage() = default;
  PeImage(const PeImage&) = delete;
  PeImage& operator=(const PeImage&) = delete;
  PeImage(PeImage&&) = default;
  PeImage& operator=(PeImage&&) = default;

  // Reads the whole file and parses it; false (with win::GetLastError set) when it
  // cannot be read, is larger than MAX_IMAGE_FILE_SIZE or is not a valid PE image.
  bool Load(WStr path);
  // Parses bytes already in memory (copied or moved in).
  bool Parse(std::vector<uint8_t> bytes);
  bool Parse(const uint8_t* data, size_t size) { return Parse(std::vector<uint8_t>(data, data + size)); }
  // Reads and parses only the headers (DOS header, NT headers, section table) of a
  // file of `fileSize` bytes: FIRST_HEADERS_READ bytes, and more only when the
  // headers need them. Byte reads then reach the headers only; FileSize() is the
  // file's. ERROR_BAD_FORMAT when it is no PE image.
  bool LoadHeaders(const ReadAtFn& readAt, uint64_t fileSize);
  // After LoadHeaders: reads one more range of the file (a section's raw data), so
  // that byte and RVA reads reach it as well; a second call replaces the first
  // range. False (ERROR_INVALID_DATA) when the range leaves the file or is larger
  // than MAX_IMAGE_FILE_SIZE, or when the read fails.
  bool LoadRange(const ReadAtFn& readAt, uint64_t offset, uint64_t size);

  bool IsValid() const { return m_valid; }
  bool Is64() const { return m_magic == MAGIC_PE32PLUS; }
  uint16_t Magic() const { return m_magic; }
  uint16_t Machine() const { return m_machine; }
  uint16_t Characteristics() const { return m_characteristics; }
  uint16_t Subsystem() const { return m_subsystem; }
  uint32_t TimeDateStamp() const { return m_timeDateStamp; }
  uint32_t AddressOfEntryPoint() const { return m_entryPoint; }
  uint64_t ImageBase() const { return m_imageBase; }
  uint32_t SectionAlignment() const { return m_sectionAlignment; }
  uint32_t FileAlignment() const { return m_fileAlignment; }
  uint32_t SizeOfImage() const { return m_sizeOfImage; }
  uint32_t SizeOfHeaders() const { return m_sizeOfHeaders; }
  uint32_t CheckSum() const { return m_checkSum; }

  // File offsets of fields an image digest must leave out.
  uint64_t NtHeadersOffset() const { return m_ntOffset; }
  uint64_t CheckSumOffset() const { return m_checkSumOffset; }
  // Offset of data directory entry `index` (8 bytes); 0 when the image has no such entry.
  uint64_t DirectoryEntryOffset(int index) const;

  uint32_t NumberOfDirectories() const { return static_cast<uint32_t>(m_directories.size()); }
  // False when the image has no such entry; an entry may be present and zero.
  bool Directory(int index, DataDirectory& out) const;
  const std::vector<SectionHeader>& Sections() const { return m_sections; }

  // RVA to file offset: inside the headers, or inside one section's raw data.
  bool RvaToOffset(uint32_t rva, uint64_t& offset) const;
  // `size` bytes at an RVA, all inside the headers or inside one section's raw
  // data; empty span (and false) otherwise.
  bool ReadRva(uint32_t rva, uint64_t size, std::span<const uint8_t>& out) const;
  // `size` bytes at a file offset; false when the range leaves the file (or the
  // bytes in memory: the headers and the range LoadRange read).
  bool ReadFile(uint64_t offset, uint64_t size, std::span<const uint8_t>& out) const;

  // The bytes in memory: the whole file, or the headers after LoadHeaders (a range
  // from LoadRange is not part of them).
  std::span<const uint8_t> Bytes() const { return m_bytes; }
  uint64_t FileSize() const { return m_fileSize; }

  // The certificate table. False when the image has none (error ERROR_NOT_FOUND)
  // or when it is malformed (ERROR_INVALID_DATA): outside the file, overlapping the
  // headers, not 8-byte aligned, an entry shorter than its header or running past
  // the table, more than MAX_CERTIFICATES entries. Entries follow each other at
  // 8-byte boundaries and must fill the table.
  // Needs the table's bytes in memory (not after LoadHeaders).
  bool Certificates(std::vector<CertificateEntry>& out) const;
  // File offset and size of the certificate table; false when there is none.
  bool CertificateTable(uint64_t& offset, uint64_t& size) const;
  // The same, with the checks of Certificates on where the table lies (false with
  // ERROR_INVALID_DATA when it lies wrong); works on the headers alone.
  bool CheckedCertificateTable(uint64_t& offset, uint64_t& size) const;
  // The entries of a certificate table read on its own from `tableOffset`.
  static bool ParseCertificates(std::span<const uint8_t> table, uint64_t tableOffset,
                                std::vector<CertificateEntry>& out);

 private:
  bool ParseHeaders();

  std::vector<uint8_t> m_bytes;
  uint64_t m_rangeOffset = 0;     // file offset of m_range
  std::vector<uint8_t> m_range;  // the range LoadRange read
  uint64_t m_fileSize = 0;
  bool m_valid = false;
  uint64_t m_ntOffset = 0;
  uint64_t m_checkSumOffset = 0;
  uint64_t m_directoriesOffset = 0;
  uint16_t m_magic = 0;
  uint16_t m_machine = 0;
  uint16_t m_characteristics = 0;
  uint16_t m_subsystem = 0;
  uint32_t m_timeDateStamp = 0;
  uint32_t m_entryPoint = 0;
  uint64_t m_imageBase = 0;
  uint32_t m_sectionAlignment = 0;
  uint32_t m_fileAlignment = 0;
  uint32_t m_sizeOfImage = 0;
  uint32_t m_sizeOfHeaders = 0;
  uint32_t m_checkSum = 0;
  std::vector<DataDirectory> m_directories;
  std::vector<SectionHeader> m_sections;
};

// Little-endian reads from a span; false when out of range.
bool ReadLe16(std::span<const uint8_t> s, uint64_t off, uint16_t& v);
bool ReadLe32(std::span<const uint8_t> s, uint64_t off, uint32_t& v);
bool ReadLe64(std::span<const uint8_t> s, uint64_t off, uint64_t& v);

}  // namespace pe
