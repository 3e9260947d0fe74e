#include "Engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

#include "ScanHold.h"
#include "app/TovService/ondemand/CmdLineParser.h"
#include "protection/DetectionRecord.h"
#include "platform/fs/FileSystem.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/system/SystemFacts.h"

namespace tovscan {
namespace {

CString SigFilePath(const CString& folder) {
  CString p = folder;
  if (!p.empty() && p.back() != u'\\') p.push_back(u'\\');
  return p + SIG_FILE_NAME;
}

}  // namespace

// ---- engine ---------------------------------------------------------------

bool Engine::Load(const VtEngineOption& option) {
  if (!option.bdEngineOn || option.bdSigDir.empty()) return false;
  std::vector<uint8_t> bytes;
  if (!wfs::ReadAll(SigFilePath(option.bdSigDir), bytes)) return false;
  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A signature file may ask for its load to be held; the signatures follow the marker.
  const std::string head(data.substr(0, 80));
  if (!HoldNameOf(head).empty()) {
    static const std::atomic<bool> never{false};
    HoldWhileAsked(head, never);
    data.remove_prefix(head.find('\n') + 1);
  }
  auto set = std::make_shared<SigSet>();
  if (!ParseSigFile(data, set->sigs))
    return false;
  set->size = static_cast<unsigned>(bytes.size());
  std::lock_guard<std::mutex> g(m_lock);
  m_option = option;
  m_sigs = std::move(set);
  return true;
}

bool Engine::Initialize(VtEngineOption* option) { return option && Load(*option); }

// A failed reload keeps the signatures in force.
bool Engine::Reload(VtEngineOption* option) { return option && Load(*option); }

void Engine::GetOption(VtEngineOption* option) {
  if (!option) return;
  std::lock_guard<std::mutex> g(m_lock);
  *option = m_option;
}

unsigned Engine::GetSignatureSize() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_sigs ? m_sigs->size : 0;
}

std::shared_ptr<const SigSet> Engine::Current() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_sigs;
}

CVtScanner* Engine::CreateScanner() {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_sigs) return nullptr;
  auto* s = new Scanner(this);
  m_scanners.insert(s);
  return s;
}

void Engine::ReleaseScanner(CVtScanner* scanner) {
  auto* s = static_cast<Scanner*>(scanner);
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_scanners.erase(s)) return;  // not ours, or released already
  }
  delete s;
}

CVtQuarantiner* Engine::CreateVtQuarantiner() {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_quarantiner) m_quarantiner = std::make_unique<Quarantiner>();
  return m_quarantiner.get();
}

Engine::~Engine() {
  for (Scanner* s : m_scanners) delete s;
}

// ---- scanner --------------------------------------------------------------

void Scanner::SetOptions(const VtScanOption* option) {
  if (!option) return;
  std::lock_guard<std::mutex> g(m_lock);
  m_option = *option;
}

void Scanner::GetOptions(VtScanOption* option) {
  if (!option) return;
  std::lock_guard<std::mutex> g(m_lock);
  *option = m_option;
}

void Scanner::SetCallback(VtScanCallback callback, void* context) {
  std::lock_guard<std::mutex> g(m_lock);
  m_callback = callback;
  m_context = context;
}

int Scanner::Report(const std::string& content, const CString& path, CString* malwareName) {
  HoldWhileAsked(content, m_abort);
  const auto sigs = m_engine->Current();
  if (!sigs) return VT_SCAN_ERROR;
  VtScanCallback cb;
  void* ctx;
  {
    std::lock_guard<std::mutex> g(m_lock);
    cb = m_callback;
    ctx = m_context;
  }
  int result = 0;
  bool hit = false;
  for (const Signature& sig : sigs->sigs) {
    if (m_abort) break;
    const auto it = std::search(content.begin(), content.end(),
                                std::boyer_moore_horspool_searcher(sig.pattern.begin(), sig.pattern.end()));
    if (it == content.end()) continue;
    hit = true;
    VtScanResult res;
    res.path = path;
    res.status = VT_STATUS_DETECTED;
    if (cb) {
      DetectionRecord rec;
      rec.no = ++m_count;
      rec.category = sig.category;
      rec.kind = sig.kind;
      rec.malwareName = text::FromUtf8(sig.name);
      rec.path = path;
      cb(&res, &rec, ctx);
    }
    if (res.skip) continue;
    if (result != VT_SCAN_MALWARE && malwareName) *malwareName = text::FromUtf8(sig.name);
    result = VT_SCAN_MALWARE;
  }
  // Every object scanned is reported, a clean one too: callers follow the scan's
  // progress through the callback.
  if (!hit && !m_abort) Notify(path, VT_STATUS_CLEAN, cb, ctx);
  return result;
}

void Scanner::Notify(const CString& path, int status, VtScanCallback cb, void* ctx) {
  if (!cb) return;
  VtScanResult res;
  res.path = path;
  res.status = status;
  DetectionRecord rec;  // names the object only
  rec.path = path;
  cb(&res, &rec, ctx);
}

void Scanner::Notify(const CString& path, int status) {
  VtScanCallback cb;
  void* ctx;
  {
    std::lock_guard<std::mutex> g(m_lock);
    cb = m_callback;
    ctx = m_context;
  }
  Notify(path, status, cb, ctx);
}

int Scanner::ScanFd(int fd, const CString& path, CString* malwareName) {
  if (fd < 0) return VT_SCAN_ERROR;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return VT_SCAN_ERROR;
  uint64_t limit;
  {
    std::lock_guard<std::mutex> g(m_lock);
    limit = m_option.maxFileSize;
  }
  if (limit && static_cast<uint64_t>(st.st_size) > limit) {
    Notify(path, VT_STATUS_NOTHING);  // too big to scan: looked at, not read
    return 0;
  }
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  off_t off = 0;
  for (;;) {
    if (m_abort) return 0;
    const ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return VT_SCAN_ERROR;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return Report(content, path, malwareName);
}

int Scanner::Scan(VtFileHandle file, const CString& path, CString* malwareName) {
  return ScanFd(file, path, malwareName);
}

int Scanner::ScanFile(const CString& path, int) {
  wfs::File f;
  if (!f.Open(path, wfs::Access::Read, wfs::Disposition::OpenExisting, wfs::SHARE_ALL)) return VT_SCAN_ERROR;
  return ScanFd(f.Fd(), path, nullptr);
}

int Scanner::ScanFileBuffer(const CString& path, int) {
  std::vector<uint8_t> bytes;
  if (!wfs::ReadAll(path, bytes)) return VT_SCAN_ERROR;
  return Report(std::string(bytes.begin(), bytes.end()), path, nullptr);
}

namespace {

// The file a command line or path in the registry starts or names; "" when none.
CString FileNamedBy(const CString& commandLine) {
  if (commandLine.empty()) return {};
  // The forms the service manager itself takes for driver and service images.
  CString line = commandLine;
  auto starts = [&](WStr prefix) {
    return line.size() >= prefix.size() && text::EqualsNoCase(WStr(line).substr(0, prefix.size()), prefix);
  };
  if (starts(u"\\??\\")) line.erase(0, 4);
  else if (starts(u"\\SystemRoot\\")) line = sysfacts::WindowsDirectory() + line.substr(11);
  else if (starts(u"system32\\")) line = sysfacts::WindowsDirectory() + u"\\" + line;
  CCmdLineParser64 parser(line, CCmdLineParser::kSystemFolders | CCmdLineParser::kExtensions);
  const CString& path = parser.Path();
  return !path.empty() && wfs::Exists(path) && !wfs::IsDirectory(path) ? path : CString();
}

}  // namespace

// flag 0: one value, looked at itself and through the file it names; flag 1: a
// service's key, scanned through the program file its "ImagePath" names.
int Scanner::ScanRegistry(uintptr_t rootKey, const CString& key, const CString& valueName, uint8_t flag, int) {
  HKEY h = nullptr;
  if (win::RegOpenKeyEx(reinterpret_cast<HKEY>(rootKey), key.c_str(), 0, win::KEY_READ, &h) != win::ERROR_SUCCESS)
    return VT_SCAN_ERROR;
  DWORD type = 0;
  std::vector<uint8_t> data;
  const LONG rc = reg::QueryValue(h, flag == 1 ? CString(u"ImagePath") : valueName, type, data);
  win::RegCloseKey(h);
  if (flag == 1) {
    if (rc != win::ERROR_SUCCESS) return 0;  // a key without a program: nothing to look at
  } else if (rc != win::ERROR_SUCCESS) {
    return VT_SCAN_ERROR;
  }
  const bool isText = type == win::REG_SZ || type == win::REG_EXPAND_SZ || type == win::REG_MULTI_SZ;
  int result = 0;
  if (flag != 1) {
    // Text values are looked at as the narrow text they hold as well as their raw bytes.
    std::string content(data.begin(), data.end());
    if (isText) content += '\n' + text::ToAnsi(reg::TextFromBytes(data));
    result = Report(content, key + u"\\" + valueName, nullptr);
  }
  const CString file = isText && !m_abort ? FileNamedBy(reg::TextFromBytes(data)) : CString();
  if (!file.empty() && ScanFile(file, 0) == VT_SCAN_MALWARE) result = VT_SCAN_MALWARE;
  return result;
}

void Scanner::ScanHostsFile(const CString& path) {
  // The hosts file is scanned like any file: a redirect entry carrying a known
  // pattern is reported through the callback.
  ScanFileBuffer(path, 0);
}

// This stand-in has no browser profiles to look into: there are no cookies to report.
void Scanner::ScanCookies() {}

// The program files of the running processes, each once.
int Scanner::SystemScan() {
  std::set<CString> seen;
  int result = 0;
  for (DWORD pid : proc::EnumProcessIds()) {
    if (m_abort) break;
    const CString image = proc::ImagePathOf(pid);
    if (image.empty() || !seen.insert(text::Upper(image)).second) continue;
    if (ScanFile(image, 0) == VT_SCAN_MALWARE) result = VT_SCAN_MALWARE;
  }
  return result;
}

}  // namespace tovscan

// ---- exports ----------------------------------------------------------------

namespace {
std::atomic<int> g_enginesAlive{0};
}  // namespace

extern "C" __attribute__((visibility("default"))) CVtEngine* CreateVtEngine() {
  CVtEngine* engine = new (std::nothrow) tovscan::Engine();
  if (engine) ++g_enginesAlive;
  return engine;
}

extern "C" __attribute__((visibility("default"))) void ReleaseVtEngine(CVtEngine* engine) {
  if (!engine) return;
  delete static_cast<tovscan::Engine*>(engine);
  --g_enginesAlive;
}

// Test equipment: the engines made and not yet released, each release's work done.
extern "C" __attribute__((visibility("default"))) int TovScanEnginesAlive() { return g_enginesAlive.load(); }
