#pragma once
// Named kernel objects shared between processes: mutexes and events. Each lives in
// the machine root's "objects" folder: "Global\name" in objects/Global, any other
// name in the namespace of the caller's session (objects/Session<N>), as Windows
// keeps them; session 0's own namespace is the global one. An object exists while
// some handle to it is open (each handle holds a shared lock on the object's file),
// so a crashed holder never leaves it behind. An event is a FIFO beside that file:
// a byte in the FIFO is the signalled state, so another process (a driver simulator)
// can set it, and waits are poll()s.
#include <string>

#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace nobj {

// Host folder of a name's namespace and the file stem of the name in it; false for
// an empty name, a name with a backslash after its prefix, or no machine root.
bool HostPathOf(WStr name, std::string& stem);

class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex() { Close(); }
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // CreateMutexW (not initially owned): true with a handle; the last error is then
  // ERROR_ALREADY_EXISTS when another handle to the name was open, else 0.
  bool Create(WStr name);
  // OpenMutexW: false with ERROR_FILE_NOT_FOUND when no handle to it is open.
  bool Open(WStr name);
  bool IsOpen() const { return m_fd >= 0; }
  void Close();

 private:
  bool Acquire(WStr name, bool create);
  int m_fd = -1;
};

class NamedEvent {
 public:
  NamedEvent() = default;
  ~NamedEvent() { Close(); }
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // CreateEventW: as NamedMutex::Create; a new event starts in initialState, an
  // existing one keeps its state and kind.
  bool Create(WStr name, bool manualReset, bool initialState);
  // OpenEventW: false with ERROR_FILE_NOT_FOUND when no handle to it is open. The
  // event keeps the kind its creator gave it.
  bool Open(WStr name);
  bool IsOpen() const { return m_lockFd >= 0; }
  void Close();

  bool Set();
  bool Reset();
  // WaitForSingleObject: WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED. An auto-reset
  // event is reset by the wait that sees it; a manual-reset one stays signalled.
  DWORD Wait(DWORD timeoutMs);
  // A descriptor that polls readable while the event is signalled.
  int PollFd() const { return m_fifoFd; }

 private:
  bool OpenImpl(WStr name, bool create, bool manualReset, bool initialState);
  int m_lockFd = -1;
  int m_fifoFd = -1;
  bool m_manual = false;
};

}  // namespace nobj
