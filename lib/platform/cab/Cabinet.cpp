/*
 * Unpacks and builds cabinet files through libgcab, putting staging names and renames around the
 * library's file output. Extraction checks the header, loads the cabinet, collects a Member for
 * each file with a checked name and a staging name, lets the library write the staging files, and
 * then moves them into place one by one. Creation describes the sources as MemberData, which
 * BuildCabinet packs for both the file and the memory writer. Failures return false or null, with
 * the reason left in the win last-error value.
 */
#include "platform/cab/Cabinet.h"

#include <libgcab.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/fs/FileSystem.h"

namespace cab {
namespace {

// Used as a mask in both directions, so other attribute bits neither enter a cabinet nor reach an
// extracted file.
constexpr DWORD kKeptAttributes = win::FILE_ATTRIBUTE_READONLY | win::FILE_ATTRIBUTE_HIDDEN |
                                  win::FILE_ATTRIBUTE_SYSTEM | win::FILE_ATTRIBUTE_ARCHIVE;

bool Fail(DWORD e) {
  win::SetLastError(e);
  return false;
}

// Lets unique_ptr give back one GObject reference instead of deleting the object, so early returns
// need no cleanup of their own.
template <typename T>
struct GUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

// GLib expects the error pointer to be null when a call starts. Extract can pass one holder to
// several calls because it returns at the first failure.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
};

// The fixed header of a cabinet: "MSCF", then the flags word at offset 30.
constexpr size_t kHeaderSize = 36;
constexpr uint16_t kPrevCabinet = 0x0001, kNextCabinet = 0x0002;

// Taking the array by reference keeps its size in the type, so sizeof header is 36 and not the
// size of a pointer. A file shorter than that is reported as a bad format.
bool ReadHeader(WStr path, uint8_t (&header)[kHeaderSize]) {
  wfs::File f;
  if (!f.Open(path, wfs::Access::Read, wfs::Disposition::OpenExisting, wfs::SHARE_READ)) return false;
  if (!f.ReadExact(header, sizeof header)) return Fail(win::ERROR_BAD_FORMAT);
  return true;
}

// The trailing separator lets callers append a name directly: "C:\Out" becomes "C:\Out\".
std::u16string Folder(WStr folder) {
  std::u16string f(folder);
  if (f.empty() || f.back() != u'\\') f += u'\\';
  return f;
}

// A unique name beside the targets, for the bytes before they are renamed into place.
std::u16string StagingName() {
  // Not to be guessed: the folder may be open to other accounts.
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != sizeof r) {
    static std::atomic<uint64_t> counter{0};
    r = (static_cast<uint64_t>(::getpid()) << 32) ^ counter++ ^ static_cast<uint64_t>(::time(nullptr));
  }
  // Sixteen digits and the terminator. The zero padding gives each staging name the same length,
  // 21 characters with the prefix.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(r));
  return u".~cab" + text::FromUtf8(hex);
}

// DOS date and time fields are local time without a zone.
wfs::FileTime LocalFieldsToFileTime(GDateTime* dt) {
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
  tm.tm_year = g_date_time_get_year(dt) - 1900;
  tm.tm_mon = g_date_time_get_month(dt) - 1;
  tm.tm_mday = g_date_time_get_day_of_month(dt);
  tm.tm_hour = g_date_time_get_hour(dt);
  tm.tm_min = g_date_time_get_minute(dt);
  tm.tm_sec = g_date_time_get_second(dt);
  // A negative value makes mktime work out whether daylight saving time applied on that date.
  tm.tm_isdst = -1;
  const time_t t = ::mktime(&tm);
  return wfs::FileTimeFromUnix(t == static_cast<time_t>(-1) ? 0 : t);
}

// The libgcab date of a member carries the DOS fields as they are; a zone-free
// holder (UTC) keeps them from being shifted.
GDateTime* FileTimeToLocalFields(wfs::FileTime ft) {
  const time_t t = static_cast<time_t>(wfs::UnixFromFileTime(ft));
  struct tm tm {};
  // DOS dates begin in 1980, which is tm_year 80; an earlier time, or one that cannot be
  // converted, is stored as 1 January 1980.
  if (!::localtime_r(&t, &tm) || tm.tm_year < 80) return g_date_time_new_utc(1980, 1, 1, 0, 0, 0);
  return g_date_time_new_utc(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

struct Member {
  GCabFile* file;         // owned by the cabinet
  std::u16string name;    // safe form, '\' separators
  std::u16string staging; // file name in the destination folder
};

// libgcab asks this for each file before writing it. The file pointer is the key into the list,
// and the name set here has no separator, so each file lands directly in the destination folder
// whatever its name in the cabinet says.
gboolean NameForExtraction(GCabFile* file, gpointer user) {
  auto* members = static_cast<std::vector<Member>*>(user);
  for (const Member& m : *members) {
    if (m.file == file) {
      gcab_file_set_extract_name(file, text::ToUtf8(m.staging).c_str());
      return TRUE;
    }
  }
  return FALSE;  // never listed: not written at all
}

}  // namespace

// Cuts the name at either separator, checks each piece and joins the pieces with '\': "sub/a.txt"
// gives "sub\a.txt". A leading, doubled or trailing separator yields an empty piece and fails, and
// "C:x" fails on the colon. After a false result, out may hold the pieces accepted so far, so it
// counts only on true.
bool SafeMemberName(WStr name, std::u16string& out) {
  out.clear();
  if (name.empty() || name.size() > 259) return false;
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < name.size() && name[end] != u'\\' && name[end] != u'/') ++end;
    const WStr piece = name.substr(start, end - start);
    if (piece.empty() || piece == u"." || piece == u"..") return false;
    for (char16_t c : piece) {
      if (c < 0x20 || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' || c == u'>' || c == u'|')
        return false;
    }
    // Windows drops trailing dots and blanks, which would make "..." or "x. " another name.
    if (piece.back() == u'.' || piece.back() == u' ') return false;
    if (!out.empty()) out += u'\\';
    out += piece;
    if (end == name.size()) return true;
    start = end + 1;
  }
}

bool IsCabinet(WStr path) {
  uint8_t header[kHeaderSize];
  if (!ReadHeader(path, header)) return false;
  if (std::memcmp(header, "MSCF", 4) != 0) return Fail(win::ERROR_BAD_FORMAT);
  // The flags word is little-endian and is put together from bytes, independent of the host's byte
  // order.
  const uint16_t flags = static_cast<uint16_t>(header[30] | (header[31] << 8));
  if (flags & (kPrevCabinet | kNextCabinet)) return Fail(win::ERROR_BAD_FORMAT);
  return true;
}

bool Extract(WStr cabPath, WStr destFolder, const MemberDone& done, std::vector<std::u16string>* names,
             uint64_t maxBytes) {
  if (!IsCabinet(cabPath)) return false;
  const std::string cabHost = wfs::ToHost(cabPath);
  if (cabHost.empty()) return Fail(win::ERROR_PATH_NOT_FOUND);

  GPtr<GFile> cabFile(g_file_new_for_path(cabHost.c_str()));
  ErrorHolder err;
  GPtr<GFileInputStream> in(g_file_read(cabFile.get(), nullptr, &err.error));
  if (!in) return Fail(win::ERROR_FILE_NOT_FOUND);
  GPtr<GCabCabinet> cabinet(gcab_cabinet_new());
  if (!gcab_cabinet_load(cabinet.get(), G_INPUT_STREAM(in.get()), nullptr, &err.error)) return Fail(win::ERROR_BAD_FORMAT);

  // Every name and the sizes are checked before anything is written.
  std::vector<Member> members;
  // Summed in 64 bits, so two members of 3 GB count as 6 GB instead of wrapping at 4 GB.
  uint64_t total = 0;
  GPtrArray* folders = gcab_cabinet_get_folders(cabinet.get());
  for (guint i = 0; folders && i < folders->len; ++i) {
    GSList* files = gcab_folder_get_files(static_cast<GCabFolder*>(g_ptr_array_index(folders, i)));
    for (GSList* l = files; l; l = l->next) {
      auto* file = static_cast<GCabFile*>(l->data);
      const char* raw = gcab_file_get_name(file);
      Member m{file, {}, {}};
      if (!raw || !SafeMemberName(text::FromAnsi(raw), m.name)) {
        // The list nodes must be freed on this path too; the files they point to stay with the
        // cabinet.
        g_slist_free(files);
        return Fail(win::ERROR_BAD_FORMAT);
      }
      m.staging = StagingName();
      total += gcab_file_get_size(file);
      members.push_back(std::move(m));
    }
    g_slist_free(files);
  }

  // Tested before the destination is created, so a refused cabinet leaves nothing on disk. A total
  // equal to maxBytes still passes.
  if (maxBytes && total > maxBytes) return Fail(win::ERROR_FILE_TOO_LARGE);

  const std::u16string dest = Folder(destFolder);
  if (!wfs::CreateDirectoryTree(dest)) return false;
  const std::string destHost = wfs::ToHost(dest);
  if (destHost.empty()) return Fail(win::ERROR_PATH_NOT_FOUND);

  // Entries before from have already been renamed, so only the later ones still have a staging
  // file to delete.
  auto removeStaging = [&](size_t from) {
    for (size_t i = from; i < members.size(); ++i) wfs::DeleteFile(dest + members[i].staging);
  };
  GPtr<GFile> destDir(g_file_new_for_path(destHost.c_str()));
  // The library decodes the whole cabinet into staging files here. Existing targets are still
  // untouched if it fails halfway.
  if (!gcab_cabinet_extract_simple(cabinet.get(), destDir.get(), NameForExtraction, &members, nullptr, &err.error)) {
    removeStaging(0);
    return Fail(win::ERROR_BAD_FORMAT);
  }

  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    const std::u16string staging = dest + m.staging;
    const std::u16string target = dest + m.name;
    // dest ends in a separator, so one is found even for a plain name; "sub\a.dat" under "C:\Out\"
    // needs the folder "C:\Out\sub".
    const size_t slash = target.find_last_of(u'\\');
    if (!wfs::CreateDirectoryTree(target.substr(0, slash)) || !wfs::MoveFile(staging, target, true)) {
      // Saved first, because deleting the staging files may replace the last error.
      const DWORD e = win::GetLastError();
      removeStaging(i);
      return Fail(e);
    }
    if (names) names->push_back(m.name);
    GDateTime* dt = gcab_file_get_date_time(m.file);
    if (dt) {
      wfs::SetFileTimes(target, LocalFieldsToFileTime(dt));
      g_date_time_unref(dt);
    }
    wfs::SetAttributes(target, gcab_file_get_attributes(m.file) & kKeptAttributes);
    if (done && done(target) == -1) {
      // Member i is already in place and stays there. With three members and a stop at the first,
      // the staging files of the second and third are removed.
      removeStaging(i + 1);
      return Fail(win::ERROR_CANCELLED);
    }
  }
  return true;
}

namespace {

// One MSZIP folder holding the members; null (error set) when one cannot be added.
GPtr<GCabCabinet> BuildCabinet(const std::vector<MemberData>& members) {
  // A cabinet folder is a unit of compression, not a directory; all members share this one.
  GPtr<GCabFolder> folder(gcab_folder_new(GCAB_COMPRESSION_MSZIP));
  for (const MemberData& m : members) {
    // Only a missing vector is refused; an empty one makes a member of zero bytes.
    if (!m.bytes) {
      Fail(win::ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    // Stored in the ANSI code page, the same one Extract assumes when it reads names back.
    const std::string name = text::ToAnsi(m.name);
    // g_bytes_new copies the data, so the caller's vector is not needed once the cabinet is built.
    GBytes* data = g_bytes_new(m.bytes->data(), m.bytes->size());
    GPtr<GCabFile> file(gcab_file_new_with_bytes(name.c_str(), data));
    g_bytes_unref(data);
    GDateTime* dt = FileTimeToLocalFields(m.lastWrite);
    gcab_file_set_date_time(file.get(), dt);
    g_date_time_unref(dt);
    gcab_file_set_attributes(file.get(), m.attributes & kKeptAttributes);
    ErrorHolder err;
    if (!gcab_folder_add_file(folder.get(), file.get(), FALSE, nullptr, &err.error)) {
      Fail(win::ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  GPtr<GCabCabinet> cabinet(gcab_cabinet_new());
  ErrorHolder err;
  if (!gcab_cabinet_add_folder(cabinet.get(), folder.get(), &err.error)) {
    Fail(win::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return cabinet;
}

}  // namespace

bool CreateInMemory(const std::vector<MemberData>& members, std::vector<uint8_t>& out) {
  out.clear();
  GPtr<GCabCabinet> cabinet = BuildCabinet(members);
  if (!cabinet) return false;
  GPtr<GOutputStream> stream(g_memory_output_stream_new_resizable());
  ErrorHolder err;
  bool ok = gcab_cabinet_write_simple(cabinet.get(), stream.get(), nullptr, nullptr, nullptr, &err.error);
  // The close stands before the && so that it runs even after a failed write, and its own failure
  // also counts.
  ok = g_output_stream_close(stream.get(), nullptr, nullptr) && ok;
  if (!ok) return Fail(win::ERROR_WRITE_FAULT);
  auto* mem = G_MEMORY_OUTPUT_STREAM(stream.get());
  const auto* p = static_cast<const uint8_t*>(g_memory_output_stream_get_data(mem));
  // The buffer belongs to the stream, so it is copied before the stream is released on return.
  out.assign(p, p + g_memory_output_stream_get_data_size(mem));
  return true;
}

bool Create(const std::vector<std::u16string>& sources, WStr cabPath) {
  // Both vectors get their full size at once: members keeps pointers to elements of contents,
  // which growing the vector would invalidate.
  std::vector<std::vector<uint8_t>> contents(sources.size());
  std::vector<MemberData> members(sources.size());
  for (size_t k = 0; k < sources.size(); ++k) {
    const std::u16string& src = sources[k];
    wfs::FindData info;
    if (!wfs::Stat(src, info) || (info.attributes & win::FILE_ATTRIBUTE_DIRECTORY)) return Fail(win::ERROR_FILE_NOT_FOUND);
    if (!wfs::ReadAll(src, contents[k])) return false;
    const size_t slash = src.find_last_of(u'\\');
    members[k].name = slash == std::u16string::npos ? src : src.substr(slash + 1);
    members[k].bytes = &contents[k];
    members[k].lastWrite = info.lastWriteTime;
    members[k].attributes = info.attributes;
  }
  GPtr<GCabCabinet> cabinet = BuildCabinet(members);
  if (!cabinet) return false;

  const std::u16string path = wfs::Normalize(cabPath);
  const size_t slash = path.find_last_of(u'\\');
  if (path.empty() || slash == std::u16string::npos) return Fail(win::ERROR_PATH_NOT_FOUND);
  // Staged in the target's own folder, so the final move is a rename within one volume and not a
  // copy.
  const std::u16string staging = path.substr(0, slash + 1) + StagingName();
  const std::string stagingHost = wfs::ToHost(staging);
  // For "C:\x.cab" the last separator is at index 2, and the folder must keep it: "C:\" is the
  // root, while "C:" would mean the drive's current directory.
  if (stagingHost.empty() || !wfs::IsDirectory(path.substr(0, slash == 2 ? 3 : slash))) return Fail(win::ERROR_PATH_NOT_FOUND);

  bool ok = false;
  {
    // The inner scope releases the stream and file objects before the staging file is moved or
    // deleted.
    GPtr<GFile> out(g_file_new_for_path(stagingHost.c_str()));
    ErrorHolder err;
    GPtr<GFileOutputStream> stream(g_file_replace(out.get(), nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, &err.error));
    if (stream) {
      ok = gcab_cabinet_write_simple(cabinet.get(), G_OUTPUT_STREAM(stream.get()), nullptr, nullptr, nullptr, &err.error);
      ok = g_output_stream_close(G_OUTPUT_STREAM(stream.get()), nullptr, nullptr) && ok;
    }
  }
  if (ok && wfs::MoveFile(staging, path, true)) return true;
  // If ok is still true, the write worked and the move failed, so the move's error is the one to
  // report. It is read before DeleteFile can change it.
  const DWORD e = ok ? win::GetLastError() : win::ERROR_WRITE_FAULT;
  wfs::DeleteFile(staging);
  return Fail(e);
}

}  // namespace cab
