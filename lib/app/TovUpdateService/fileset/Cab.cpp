/*
 * Packs files into cabinets on disk or in memory and unpacks them, behind a process-wide bound
 * flag. LoadCabinetDll has to set the flag first, since packing and unpacking return false while
 * it is clear. Extractions run one at a time around a shared name list; packing takes no lock.
 */
#include "fileset/Cab.h"

#include <atomic>
#include <mutex>

#include "platform/cab/Cabinet.h"
#include "platform/fs/FileSystem.h"

namespace {

std::atomic<bool> g_bound{false};
// Extraction keeps its name list process-wide, so extractions take turns.
std::mutex g_extractLock;
// Never destroyed: an update thread may be extracting during exit().
std::vector<CString>& g_cabExtractedFiles = *new std::vector<CString>;

}  // namespace

bool CCab::LoadCabinetDll(const CString& path) {
  g_bound = true;
  return true;
}

void CCab::FreeCabinetDll() { g_bound = false; }

bool CCab::IsBound() { return g_bound; }

bool CCab::Extract(std::vector<CString>* names, const CabExtractContext* context, const CString& cabPath,
                   const CString& destFolder) {
  if (!g_bound) return false;
  std::lock_guard<std::mutex> g(g_extractLock);
  g_cabExtractedFiles.clear();
  // The callback runs while g_extractLock is held, so calling Extract from inside it would
  // deadlock.
  cab::MemberDone done;
  if (context && context->callback) {
    done = [context](const std::u16string& path) { return context->callback(path, context->user); };
  }
  if (!cab::Extract(cabPath, destFolder, done, &g_cabExtractedFiles, context ? context->maxBytes : 0)) return false;
  // Copied only on success and still under the lock; after a failure the caller's list is
  // unchanged.
  if (names) *names = g_cabExtractedFiles;
  return true;
}

bool CCab::CompressInMemory(const std::vector<cab::MemberData>& members, std::vector<uint8_t>& out) {
  out.clear();
  if (members.empty() || !g_bound) return false;
  return cab::CreateInMemory(members, out);
}

bool CCab::Compress(const std::vector<CString>& sources, const CString& cabFolder, CString* cabName) {
  if (sources.empty()) return false;
  for (const CString& s : sources) {
    // One missing source or directory refuses the whole batch before any cabinet is created.
    if (!wfs::Exists(s) || wfs::IsDirectory(s)) return false;
  }
  CString name;
  if (cabName && !cabName->empty()) {
    name = *cabName;
  } else {
    const CString& last = sources.back();
    name = last.substr(last.find_last_of(u'\\') + 1);
    const size_t dot = name.find_last_of(u'.');
    if (dot != CString::npos) name.resize(dot);
    name += u".cab";
  }
  // The name is a plain file name: the cabinet lands in cabFolder and nowhere else.
  if (name.find_first_of(u"\\/:") != CString::npos || name == u"." || name == u"..") return false;
  if (!g_bound) return false;
  CString folder = cabFolder;
  if (folder.empty() || folder.back() != u'\\') folder += u'\\';
  if (!cab::Create(sources, folder + name)) return false;
  // Written back only once the cabinet exists, so a failed call leaves cabName as it was.
  if (cabName) *cabName = name;
  return true;
}
