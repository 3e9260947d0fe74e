#pragma once
// Entry and life cycle of TovUpdateService: the command-line modes, the service
// main function and control handlers, and one run of the service
// (Initialize, RunUpdateMgr, Uninitialize).
#include <atomic>
#include <memory>
#include <vector>

#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

class CUpdateMgr;
class CUsPolicyPipeClient;
class IUpdateExchanges;

extern std::atomic<int> g_bServiceRunning;
extern std::shared_ptr<CUsPolicyPipeClient>& g_pPolicyPipeClient;

// The program entry: args[0] is the program as typed. Always 0.
int TovUpdateServiceMain(const std::vector<CString>& args);

bool InstallService();
void RemoveService();
void ServiceMain(DWORD argc, char16_t** argv);
DWORD ServiceHandler(DWORD control, DWORD eventType, void* eventData, void* context);
BOOL ConsoleCtrlHandler(DWORD ctrlType);
int RunService();
bool Initialize();
void Uninitialize();
bool RunUpdateMgr();
void SendUninstallInfo();
// Removes the product's Security Center registration (antivirus and antispyware).
void WSCUninstallAV();

// The exchanges the next RunUpdateMgr gives its manager (tests); null: the real ones.
void SetExchangesForRun(std::shared_ptr<IUpdateExchanges> exchanges);
