#include "ondemand/ScanParamFile.h"

#include "common/SysUtil.h"
#include "platform/fs/FileSystem.h"

namespace {

// The smallest stored target: two bytes and an empty string (0xFF 0xFE 0xFF 0x00).
constexpr size_t kMinTargetBytes = 2 + 4;

}  // namespace

CString ScanParamFile::DefaultPath() { return SysUtil::GetModuleDir(true) + kFileName; }

bool ScanParamFile::IsAcceptedPath(WStr path) {
  const std::u16string normal = wfs::Normalize(path);
  if (normal.empty()) return false;
  return text::EqualsNoCase(normal, wfs::Normalize(DefaultPath()));
}

bool ScanParamFile::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar.WriteLong(static_cast<LONG>(targets.size()));
    for (const ScanTarget& t : targets) {
      ar.WriteBool(t.isFile);
      ar.WriteBool(t.recursive);
      ar.WriteString(t.path);
    }
    ar.WriteLong(mode);
    ar.WriteLong(options);
    ar.WriteString(desktopDir);
    ar.WriteString(templatesDir);
    ar.WriteString(programsDir);
    ar.WriteString(startupDir);
    return true;
  }
  LONG count = 0;
  if (!ar.ReadLong(count)) return false;
  // Each target takes at least six bytes: a count beyond what is left cannot be, and
  // nothing is sized from the count itself.
  if (count < 0 || static_cast<size_t>(count) > ar.Remaining() / kMinTargetBytes) {
    ar.SetFailed();
    return false;
  }
  for (LONG i = 0; i < count; ++i) {
    ScanTarget t;
    if (!ar.ReadBool(t.isFile) || !ar.ReadBool(t.recursive) || !ar.ReadString(t.path)) return false;
    targets.push_back(std::move(t));
  }
  LONG m = 0, o = 0;
  if (!ar.ReadLong(m) || !ar.ReadLong(o)) return false;
  mode = m;
  options = o;
  // The four folders are optional: a file that ends after the options is whole.
  if (ar.AtEnd()) return true;
  // Damaged folders keep what was read: they only steer the quick scan.
  ar.ReadString(desktopDir) && ar.ReadString(templatesDir) && ar.ReadString(programsDir) &&
      ar.ReadString(startupDir);
  return true;
}

bool ScanParamFile::Parse(std::span<const uint8_t> bytes) {
  mode = 0;
  options = 0;
  targets.clear();
  desktopDir.clear();
  templatesDir.clear();
  programsDir.clear();
  startupDir.clear();
  CArchive ar(bytes);
  if (Serialize(ar)) return true;
  mode = 0;
  options = 0;
  targets.clear();
  return false;
}

bool ScanParamFile::Save(WStr path) {
  desktopDir = SysUtil::GetFolderPath(SysUtil::CSIDL_DESKTOP, false);
  templatesDir = SysUtil::GetFolderPath(SysUtil::CSIDL_TEMPLATES, false);
  programsDir = SysUtil::GetFolderPath(SysUtil::CSIDL_PROGRAMS, false);
  startupDir = SysUtil::GetFolderPath(SysUtil::CSIDL_STARTUP, false);
  CArchive ar;
  Serialize(ar);
  return ar.StoreToFile(path);
}

bool ScanParamFile::Load(const ScanStartRequest& request) {
  std::vector<uint8_t> bytes;
  const bool read = CArchive::ReadFileBytes(request.paramPath, bytes, kMaxFileBytes);
  // The file never outlives one start, read or not.
  wfs::DeleteFile(request.paramPath);
  if (!read) {
    Parse({});
    return false;
  }
  return Parse(bytes);
}
