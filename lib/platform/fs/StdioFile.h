#pragma once
// The class library's text-file class over the C library in its default ("C")
// locale: each character is one byte of the same value, so only U+0000..U+00FF
// can be stored. In text mode a line ends in CR LF on disk: ReadString drops the
// LF and a CR before it, WriteString writes every "\n" as CR LF. Binary mode
// translates nothing. The file may also live in memory (for parsers fed from a
// buffer). Failures are results, never exceptions.
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <vector>

#include "platform/fs/FileSystem.h"
#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

class CStdioFile {
 public:
  enum OpenFlags : UINT {
    modeRead = 0x0000,
    modeWrite = 0x0001,
    modeReadWrite = 0x0002,
    shareExclusive = 0x0010,
    shareDenyWrite = 0x0020,
    shareDenyNone = 0x0040,
    modeCreate = 0x1000,      // create, or truncate an existing file
    modeNoTruncate = 0x2000,  // with modeCreate: keep an existing file's content
    typeText = 0x4000,        // the default
    typeBinary = 0x8000,
  };

  CStdioFile();
  virtual ~CStdioFile();
  CStdioFile(const CStdioFile&) = delete;
  CStdioFile& operator=(const CStdioFile&) = delete;

  // Opens a file; false (win::GetLastError) when it cannot be opened.
  virtual bool Open(WStr path, UINT flags);
  // Opens a file held in memory with the given content, for reading and writing.
  virtual bool OpenMemory(std::vector<uint8_t> content, UINT flags = modeReadWrite | typeText);
  virtual void Close();
  bool IsOpen() const { return m_open; }

  // The next line without its line break; false at the end of the file (nothing
  // left) or on a read error.
  virtual bool ReadString(CString& line);
  // Writes the text; false, with nothing written, when it holds a character above
  // U+00FF, or when the write fails.
  virtual bool WriteString(WStr text);
  // Raw bytes, untranslated.
  virtual bool Read(void* buf, size_t size, size_t* got);
  virtual bool Write(const void* buf, size_t size);

  virtual bool Seek(int64_t offset, int whence /* SEEK_SET, SEEK_CUR, SEEK_END */);
  bool SeekToBegin() { return Seek(0, SEEK_SET); }
  bool SeekToEnd() { return Seek(0, SEEK_END); }
  virtual int64_t GetPosition() const;
  virtual int64_t GetLength() const;
  virtual bool Flush();

  const std::u16string& GetFilePath() const { return m_path; }
  // The content of a memory file.
  const std::vector<uint8_t>& MemoryContent() const { return m_mem; }

 private:
  bool RawRead(void* buf, size_t size, size_t* got);
  bool RawWrite(const void* buf, size_t size);
  bool SyncReadBuffer();  // gives unread buffered bytes back before a seek or a write
  bool FillReadBuffer();

  bool m_open = false;
  bool m_memory = false;
  bool m_text = true;
  bool m_canRead = false;
  bool m_canWrite = false;
  wfs::File m_file;
  std::u16string m_path;
  std::vector<uint8_t> m_mem;
  size_t m_memPos = 0;
  std::vector<uint8_t> m_rbuf;
  size_t m_rpos = 0;
};
