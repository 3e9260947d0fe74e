#pragma once
// TovUtil: helpers that know the product's own programs, services, registry places
// and texts.
#include <vector>

#include "platform/module/Module.h"
#include "platform/pipe/Pipe.h"
#include "platform/text/Format.h"
#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

// The string library of the interface language; null while none is loaded. Set at
// start-up and cleared at shut-down, while no other thread formats strings.
extern mod::HMODULE g_hStringTable;

namespace TovUtil {

// The class identifier the shell extension TovCtx registers its menu handler under.
constexpr const char16_t* kTovCtxClsid = u"{6A3F1C52-8E0B-4D7A-9C21-5B3E7F0A9D14}";

// A process whose program file is "TovAgent.exe" (any case) runs.
bool IsTovAgentRunning();
// Whether a pipe peer may log in as the console user's agent: anyone can read that
// user's name, so the peer must be privileged, or be the program folder's
// "TovAgent.exe" running as the host account of the console user (any account
// while nobody is logged on at the console).
bool MayLogInAsAgent(const npipe::PeerCred& peer, WStr consoleUser);
// Whether the writer of a message answers for the machine (may exclude, restore or
// cancel another's update): a privileged process, or the console user's agent
// (MayLogInAsAgent with the console user). With nobody at the console, only a
// privileged process does.
bool AnswersForMachine(const npipe::PeerCred& sender);
bool IsUpdateServiceRunning();
bool StartUpdateService();
// Starts the file-system filter driver's service "TovVtFlt".
bool StartTovVtFlt();

// Starts "<module>\TovPatch.exe" with the arguments, hidden; true when started.
bool RunTovPatch(const CString& arguments);
// Starts the patcher with "/svc_start" through the shell, as administrator on
// Vista and later; true when it started.
bool RunTovPatchSvcStart();
// Asks the update service (message 18 on its pipe) to stop and start the protection
// service again. True without sending on Windows Vista; false when the update
// service cannot be reached.
bool RequestUpdateServiceStop();

// Adds (or removes) the context-menu handler keys "*\..." and "Folder\..." under
// HKEY_CLASSES_ROOT; an existing key is left as it is.
void RegisterTovCtxMenu(bool registerHandler);

// ProxyUser and ProxyPassword in plain text; true only when both could be decrypted.
bool GetProxyCredentials(CString& user, CString& password);

// Display name of a malware category; "" for a code without one.
CString GetMalwareCategoryName(int category);
// "CANCEL", "ONLY_LOG", "QUARANTINE", "RESTORE", "EXCLUDE"; "NONE" for any other.
CString GetTreatTypeName(int type);

// The previous product generation (32-bit Windows only) and its uninstaller.
bool IsPreviousVersionInstalled();
void UninstallPreviousVersion();

// Loads "Texlan0.dll" or "Texlan1.dll" from the program folder by the interface
// language into g_hStringTable; false (and a log line) when it cannot be loaded.
bool LoadStringDll();
// Frees the string library and clears the handle.
void FreeStringDll();

// The string with that id from the string library, used as a format for the
// arguments; "" when no library is loaded or it has no such string.
CString LoadStringText(int id);
template <typename... A>
CString LoadStringFormat(int id, const A&... args) {
  const CString format = LoadStringText(id);
  if (format.empty()) return CString();
  return Format(format, args...);
}

// "http://<Server>:<Port>/rivo6" for ProductType 1, else ".../rizu6".
CString GetServerBaseUrl();

}  // namespace TovUtil
