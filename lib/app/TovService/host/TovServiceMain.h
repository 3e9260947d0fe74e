#pragma once
// Entry and life cycle of TovService: the command-line modes, the service main
// function and control handlers, and one run of the service.
#include <vector>

#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

// The program entry: argv[0] is the program as typed. 1 when the run-time cannot
// be set up, else 0.
int TovServiceMain(const std::vector<CString>& args);

bool InstallService();
void RemoveService();
void ServiceMain(DWORD argc, char16_t** argv);
DWORD ServiceHandler(DWORD control, DWORD eventType, void* eventData, void* context);
BOOL ConsoleCtrlHandler(DWORD ctrlType);
int RunProtectionService();
int MainInitializeThread(void* unused);
bool HasNoConsole();
// Closes the single-instance mutex (the shut-down sequence's step).
void ReleaseServiceMutex();

// Delays of the service loop in milliseconds: the pause after a failed start-up
// (5000), the real-time loop's pause (2000) and the start-up poll (200). Tests
// shorten them with the platform settings "tovservice.failwait_ms",
// "tovservice.rtloop_ms" and "tovservice.initpoll_ms".
uint32_t HostDelayMs(const char* setting, uint32_t defaultMs);
