#include "ondemand/ScanParamFile.h"

#include "common/SysUtil.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/PinnedPath.h"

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

bool ScanParamFile::MayTake(const ScanStartRequest& request, uint32_t ownerUid) {
  if (request.answersForMachine) return true;
  if (request.serviceRun) {
    npipe::PeerCred owner;
    owner.valid = true;
    owner.uid = ownerUid;
    return owner.IsPrivileged();  // root or the service's own account
  }
  return request.requester.valid && request.requester.uid == ownerUid;
}

bool ScanParamFile::Load(const ScanStartRequest& request) {
  Parse({});
  // The owner is that of the file opened, which is the file read and deleted: a name
  // swapped meanwhile changes nothing.
  wfs::PinnedPath file;
  // What stands at the name but cannot be opened as a file (a link another account
  // made, a folder) is left as it is.
  if (!file.OpenFile(request.paramPath)) return false;
  // Another account's file stays for the start it wrote it for.
  if (!MayTake(request, file.OwnerUid())) return false;
  std::vector<uint8_t> bytes;
  const bool read = wfs::ReadHeld(file, kMaxFileBytes, bytes);
  // The file never outlives one start, read or not.
  file.RemoveNameIfSame();
  if (!read) return false;
  return Parse(bytes);
}
