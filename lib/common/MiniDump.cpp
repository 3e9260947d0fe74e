/*
 * Splits crash reporting into two phases, because allocating memory and mapping paths are off
 * limits once a signal has arrived. InstallMiniDumpFilter prepares the paths in
 * g_pMiniDumpContext, an alternate stack and the handlers beforehand. On a fatal signal
 * OnFatalSignal wraps its arguments and calls MiniDumpFilter, which takes g_dumpLock, builds the
 * file name from the prepared parts, lets WriteDump fill the file and ends the process.
 */
#include "common/MiniDump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/fs/FileSystem.h"
#include "platform/module/Module.h"
#include "platform/text/Text.h"

MiniDumpContext* g_pMiniDumpContext = nullptr;
DumpLock g_dumpLock;

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// WriteDump alone puts about 9 KB of arrays on this stack (4224 for line, 4096 for chunk, 1024 for
// 128 frame pointers of 8 bytes), and the unwinder needs room besides.
constexpr size_t kSignalStackSize = 256 * 1024;

uint32_t Tid() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// Bounded appenders for fixed buffers; nothing here allocates.
template <typename C>
struct Buf {
  C* data;
  size_t cap;  // including the terminating 0
  size_t len = 0;
  // The last slot stays reserved for the terminator: with cap 4 the fourth unit fails 3 + 1 < 4
  // and is dropped, and the text remains ended at data[3].
  void Put(C c) {
    if (len + 1 < cap) data[len++] = c;
    data[len] = 0;
  }
  void Put(const C* s) {
    while (s && *s) Put(*s++);
  }
  void PutAscii(const char* s) {
    while (s && *s) Put(static_cast<C>(*s++));
  }
  void PutNumber(long long v) {
    char digits[24];
    int n = 0;
    const bool neg = v < 0;
    // Negating in unsigned arithmetic keeps the smallest long long defined, whose magnitude has no
    // signed form.
    unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (neg) Put(static_cast<C>('-'));
    while (n) Put(static_cast<C>(digits[--n]));
  }
  void PutHex(unsigned long long v) {
    PutAscii("0x");
    for (int shift = 60; shift >= 0; shift -= 4) Put(static_cast<C>("0123456789abcdef"[(v >> shift) & 0xF]));
  }
};

void CopyUnits(char16_t* dst, size_t cap, const CString& s) {
  Buf<char16_t> b{dst, cap};
  for (char16_t c : s) b.Put(c);
}

bool CopyNarrow(char* dst, size_t cap, const std::string& s) {
  if (s.size() + 1 > cap) return false;
  memcpy(dst, s.c_str(), s.size() + 1);
  return true;
}

// A write may take fewer bytes than asked, so the rest is offered again; an error other than EINTR
// abandons the text, as the handler has nowhere to report it.
void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}
void WriteStr(int fd, const char* s) { WriteAll(fd, s, strlen(s)); }

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void WriteDump(int fd, const MiniDumpContext* ctx, const EXCEPTION_POINTERS* p) {
  char line[MINIDUMP_HOST_PATH + 128];
  Buf<char> b{line, sizeof line};
  b.PutAscii("Unhandled fault in ");
  b.PutAscii(ctx->hostProgramName);
  b.PutAscii("\nSignal: ");
  b.PutNumber(p ? p->signalNumber : 0);
  b.PutAscii(" (");
  b.PutAscii(SignalName(p ? p->signalNumber : 0));
  b.PutAscii(")\n");
  if (p && p->info) {
    b.PutAscii("Code: ");
    b.PutNumber(p->info->si_code);
    b.PutAscii("\nAddress: ");
    b.PutHex(reinterpret_cast<uintptr_t>(p->info->si_addr));
    b.Put('\n');
  }
  b.PutAscii("Process: ");
  b.PutNumber(::getpid());
  b.PutAscii("\nThread: ");
  b.PutNumber(Tid());
  b.PutAscii("\nBacktrace:\n");
  // Written before the unwinding starts, so the signal and address are already in the file should
  // the backtrace itself fault.
  WriteAll(fd, line, b.len);

  void* frames[128];
  // Frames beyond 128 are left out. The _fd variant prints straight to the file, where
  // backtrace_symbols would allocate.
  const int n = ::backtrace(frames, 128);
  ::backtrace_symbols_fd(frames, n, fd);

  WriteStr(fd, "Memory map:\n");
  // Load addresses can differ between runs; the map lets a reader turn backtrace addresses into
  // module offsets.
  const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    char chunk[4096];
    for (;;) {
      const ssize_t r = ::read(maps, chunk, sizeof chunk);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      WriteAll(fd, chunk, static_cast<size_t>(r));
    }
    ::close(maps);
  }
  WriteStr(fd, "End of dump\n");
}

// Uses _exit so that no exit handlers or destructors run in a damaged process. SIGSEGV (11) gives
// 139; a null pointer counts as SIGABRT (6) and gives 134.
[[noreturn]] void EndProcess(const EXCEPTION_POINTERS* p) {
  // A crash is not a success.
  ::_exit(128 + (p && p->signalNumber > 0 ? p->signalNumber : SIGABRT));
}

extern "C" void OnFatalSignal(int sig, siginfo_t* info, void* uc) {
  EXCEPTION_POINTERS pointers{sig, info, uc};
  MiniDumpFilter(&pointers);
  // No filter context: the default action ends the process by the signal once this returns.
  struct sigaction dfl {};
  // The signal is blocked while its handler runs, so the raise below stays pending and takes this
  // default action on return.
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

struct SignalStack {
  void* memory = nullptr;
  ~SignalStack() {
    if (!memory) return;
    // Switched off before the free, or a later signal on this thread would run on released memory.
    stack_t off {};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    std::free(memory);
  }
};

}  // namespace

void DumpLock::Lock() {
  const uint32_t me = Tid();
  uint32_t expected = 0;
  while (!m_owner.compare_exchange_weak(expected, me, std::memory_order_acquire)) {
    // A failed exchange has overwritten expected with the owner's id; without the reset the next
    // round could take the lock from that owner.
    expected = 0;
    const struct timespec ts {0, 1000000};
    ::nanosleep(&ts, nullptr);
  }
}

void DumpLock::Unlock() { m_owner.store(0, std::memory_order_release); }

bool DumpLock::HeldByCaller() const { return m_owner.load(std::memory_order_acquire) == Tid(); }

bool EnsureSignalStack() {
  thread_local SignalStack s_stack;
  if (s_stack.memory) return true;
  void* mem = std::malloc(kSignalStackSize);
  if (!mem) return false;
  stack_t st {};
  st.ss_sp = mem;
  st.ss_size = kSignalStackSize;
  if (::sigaltstack(&st, nullptr) != 0) {
    std::free(mem);
    return false;
  }
  // Recorded only once the kernel has accepted the stack, so the destructor undoes nothing that
  // was not set up.
  s_stack.memory = mem;
  return true;
}

bool InstallMiniDumpFilter() {
  const CString program = mod::GetModuleFileName();
  const size_t slash = program.find_last_of(u'\\');
  if (slash == CString::npos) return false;
  const CString folder = program.substr(0, slash + 1);
  const CString name = program.substr(slash + 1);
  const std::string hostFolder = wfs::ToHost(folder + u"ApLog");
  if (hostFolder.empty()) return false;

  if (!g_pMiniDumpContext) g_pMiniDumpContext = new MiniDumpContext();  // lives as long as the process
  MiniDumpContext* ctx = g_pMiniDumpContext;
  CopyUnits(ctx->programFolder, MINIDUMP_PATH_UNITS, folder);
  CopyUnits(ctx->programName, MINIDUMP_PATH_UNITS, name);
  if (!CopyNarrow(ctx->hostDumpFolder, sizeof ctx->hostDumpFolder, hostFolder) ||
      !CopyNarrow(ctx->hostProgramName, sizeof ctx->hostProgramName, text::ToUtf8(name)))
    return false;

  // The first backtrace loads the unwinder; afterwards it is safe inside the handler.
  void* warm[2];
  ::backtrace(warm, 2);

  // Failure is tolerated: without an alternate stack, SA_ONSTACK runs the handler on the normal
  // one.
  EnsureSignalStack();
  struct sigaction sa {};
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) ::sigaddset(&sa.sa_mask, sig);
  for (int sig : kFatalSignals)
    if (::sigaction(sig, &sa, nullptr) != 0) return false;
  return true;
}

void BuildMiniDumpFileName(MiniDumpContext* ctx, int64_t now) {
  // Beyond 2147483647 the number wraps: 2147483648 becomes -2147483648 in both names.
  const long seconds = static_cast<int32_t>(static_cast<uint32_t>(now));
  Buf<char16_t> w{ctx->dumpFileName, MINIDUMP_PATH_UNITS};
  w.Put(ctx->programFolder);
  w.PutAscii("\\ApLog\\");
  w.Put(ctx->programName);
  w.Put(u'.');
  w.PutNumber(seconds);
  w.PutAscii(".dmp");

  Buf<char> h{ctx->hostDumpFileName, MINIDUMP_HOST_PATH};
  h.PutAscii(ctx->hostDumpFolder);
  h.Put('/');
  h.PutAscii(ctx->hostProgramName);
  h.Put('.');
  h.PutNumber(seconds);
  h.PutAscii(".dmp");
}

void BuildMiniDumpFileName(MiniDumpContext* ctx) {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  BuildMiniDumpFileName(ctx, ts.tv_sec);
}

bool EnableDebugPrivilege(void* /*token*/, void* /*previousState*/) { return true; }

LONG MiniDumpFilter(EXCEPTION_POINTERS* pointers) {
  MiniDumpContext* ctx = g_pMiniDumpContext;
  if (!ctx) return EXCEPTION_CONTINUE_SEARCH;
  // A fault while this thread writes its dump: end at once rather than wait for ourselves.
  if (g_dumpLock.HeldByCaller()) EndProcess(pointers);
  // The name is built and the file created under the lock too: two threads failing in the
  // same second must not truncate each other's dump.
  g_dumpLock.Lock();
  // Nothing releases the lock after this point: EndProcess takes down the threads still waiting in
  // Lock, so the first one's dump is the one written.
  ctx->exceptionPointers = pointers;
  BuildMiniDumpFileName(ctx);
  EnableDebugPrivilege(nullptr, nullptr);
  const int fd = ::open(ctx->hostDumpFileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    WriteDump(fd, ctx, pointers);
    ::close(fd);
  }
  EndProcess(pointers);
}
