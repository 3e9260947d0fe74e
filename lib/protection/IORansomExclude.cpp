#include "protection/IORansomExclude.h"

#include <algorithm>

#include "common/LogFile.h"
#include "platform/fs/OwnerOnlyFiles.h"

std::vector<uint8_t> CIORansomExclude::Encode(const CString& text) {
  const std::string ansi = text::ToAnsi(text);
  std::vector<uint8_t> bytes(ansi.begin(), ansi.end());
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(~b);
  return bytes;
}

CString CIORansomExclude::Decode(std::vector<uint8_t> bytes) {
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(~b);
  const auto zero = std::find(bytes.begin(), bytes.end(), 0);
  return text::FromAnsi(std::string(bytes.begin(), zero));
}

bool CIORansomExclude::Read(WStr path) {
  m_path = CString(path);
  wfs::File f;
  // Root's list: one another account put in the program folder is no list.
  if (!wfs::OpenOwnFile(path, f)) {
    if (win::GetLastError() == win::ERROR_ACCESS_DENIED)
      CLogFile::Print(u"Error!! : Not the service's own file, refused (%s) \n", CString(path));
    return false;
  }
  return ReadData(f);
}

bool CIORansomExclude::Write(WStr path) {
  const CString tmp = CString(path) + u"_";
  {
    // Made anew, never opened through what another account may have put at the name.
    wfs::DeleteFile(tmp);
    wfs::File f;
    if (!f.Open(tmp, wfs::Access::Write, wfs::Disposition::CreateNew, 0)) return false;
    if (!WriteData(f) || !f.Sync()) {
      f.Close();
      wfs::DeleteFile(tmp);
      return false;
    }
  }
  if (!wfs::MoveFile(tmp, path, true)) {
    wfs::DeleteFile(tmp);
    return false;
  }
  wfs::SyncFolderOf(path);  // the new list, not the old one, after a power cut
  return true;
}

bool CIORansomExclude::ReadData(wfs::File& file) {
  if (!file.Seek(0, SEEK_SET)) return false;
  const int64_t size = file.Size();
  if (size < 0) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (!bytes.empty() && !file.ReadExact(bytes.data(), bytes.size())) return false;
  m_text = Decode(std::move(bytes));
  return true;
}

bool CIORansomExclude::WriteData(wfs::File& file) {
  const std::vector<uint8_t> bytes = Encode(m_text);
  return bytes.empty() || file.Write(bytes.data(), bytes.size());
}
