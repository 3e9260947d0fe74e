#pragma once
// The process's fatal-fault filter: a handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and
// SIGABRT, on its own stack, writes a text dump (signal, backtrace, memory map) to
// <program folder>\ApLog\<program file name>.<seconds>.dmp and ends the process with a
// non-zero exit code. Everything the handler needs is prepared when it is installed.
#include <signal.h>

#include <atomic>
#include <cstdint>

#include "platform/win/WinTypes.h"

// The fault being handled.
struct EXCEPTION_POINTERS {
  int signalNumber;
  siginfo_t* info;
  void* context;  // the ucontext_t of the faulting thread
};

constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;

constexpr int MINIDUMP_PATH_UNITS = 260;
constexpr int MINIDUMP_HOST_PATH = 4096;

struct MiniDumpContext {
  EXCEPTION_POINTERS* exceptionPointers = nullptr;
  char16_t dumpFileName[MINIDUMP_PATH_UNITS] = {};
  char16_t programFolder[MINIDUMP_PATH_UNITS] = {};  // with its trailing backslash
  char16_t programName[MINIDUMP_PATH_UNITS] = {};
  // Host forms of the dump folder and the program's file name: the handler cannot map paths.
  char hostDumpFolder[MINIDUMP_HOST_PATH] = {};
  char hostProgramName[MINIDUMP_HOST_PATH] = {};
  char hostDumpFileName[MINIDUMP_HOST_PATH] = {};
};

extern MiniDumpContext* g_pMiniDumpContext;

// Held while a dump is written, so two failing threads write one after the other. A spin
// lock on an atomic, because a signal handler takes it.
class DumpLock {
 public:
  void Lock();
  void Unlock();
  bool HeldByCaller() const;

 private:
  std::atomic<uint32_t> m_owner{0};
};
extern DumpLock g_dumpLock;

// Creates the context from the program's own path and installs the handler for the fatal
// signals (on an alternate stack for the calling thread). False when the program's path has
// no Windows form or a handler cannot be installed.
bool InstallMiniDumpFilter();
// Gives the calling thread an alternate signal stack, so that its stack overflow is dumped
// too; released when the thread ends.
bool EnsureSignalStack();

// Writes the dump and ends the process with exit code 128 + signal; returns
// EXCEPTION_CONTINUE_SEARCH only when there is no context. Async-signal-safe.
LONG MiniDumpFilter(EXCEPTION_POINTERS* pointers);
// "%s\\%s\\%s.%ld.dmp": program folder, "ApLog", program file name, the low 32 bits of
// `now` (seconds since 1970) as a signed number; also fills the host file name.
// Async-signal-safe.
void BuildMiniDumpFileName(MiniDumpContext* context, int64_t now);
void BuildMiniDumpFileName(MiniDumpContext* context);

// No Linux meaning: a process may always read its own memory. Reports success.
bool EnableDebugPrivilege(void* token, void* previousState);
