#pragma once
// Console control events. A console program's Ctrl+C, Ctrl+Break and window close
// arrive here as SIGINT, SIGQUIT and SIGHUP. The handlers run on a thread of their
// own (not in the signal handler), the most recently added first, until one
// returns TRUE; when none does, the process ends as Windows ends it.
#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace con {

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;

// Exit code of a process ended by a control event nobody handled.
constexpr int EXIT_CONTROL_C = 130;

using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);

// SetConsoleCtrlHandler: adds or removes a handler. A null handler with add = TRUE
// makes the process ignore Ctrl+C, as on Windows.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

// Text for the person at the console (wprintf): written whole to standard output,
// as UTF-8. Nothing happens when there is no console to write to.
void WriteText(WStr text);

// GenerateConsoleCtrlEvent aimed at one process (0: this one): sends the signal
// that stands for the event.
BOOL GenerateConsoleCtrlEvent(DWORD ctrlEvent, DWORD processId);

}  // namespace con
