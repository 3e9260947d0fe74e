/*
 * Gathers the product-specific helpers: who may speak for the machine, starting the product's
 * services and patcher, shell menu registration, and texts and settings. Most calls stand alone
 * and get their paths from the program folder. The string functions are the exception, sharing
 * g_hStringTable: LoadStringDll sets it, LoadStringText reads it and FreeStringDll clears it.
 * AnswersForMachine builds on MayLogInAsAgent, adding the condition that somebody is logged on at
 * the console.
 */
#include "common/TovUtil.h"

#include "common/Encoding.h"
#include "common/LogFile.h"
#include "common/PipeClient.h"
#include "common/RegSettings.h"
#include "common/Registry.h"
#include "common/SysUtil.h"
#include "common/SystemInfo.h"
#include "platform/shell/Shell.h"
#include "platform/process/Process.h"
#include "platform/process/Session.h"

mod::HMODULE g_hStringTable = nullptr;

namespace TovUtil {
namespace {

constexpr const char16_t* kCtxMenuKeys[] = {u"*\\shellex\\ContextMenuHandlers\\TovCtx",
                                            u"Folder\\shellex\\ContextMenuHandlers\\TovCtx"};

struct Category {
  int code;
  const char16_t* name;
};
// The codes jump from 9 to 25, so GetMalwareCategoryName searches by code; a position in this
// table is not a code.
constexpr Category kCategories[] = {
    {0, u"ウイルス/ワーム"},
    {1, u"トロイの木馬"},
    {2, u"アドウェア"},
    {3, u"スパイウェア"},
    {4, u"ハイジャッカー"},
    {5, u"Hosts改変ツール"},
    {6, u"トラッキングCookie"},
    {7, u"その他"},
    {8, u"グレーツール"},
    {9, u"Boot Secter"},
    {25, u"グレーツール(P2P)"},
    {26, u"グレーツール(メッセンジャー)"},
    {27, u"グレーツール(ポップアップ広告など)"},
    {28, u"グレーツール(偽セキュリティソフト)"},
    {29, u"グレーツール(その他)"},
};

// Leaves out the terminating zero, for which LoadStringText's buffer has one more unit.
constexpr int kStringBufferChars = 1023;
constexpr const char16_t* kPreviousKey = u"SOFTWARE\\Tovin\\VantrelV5\\Palvern";

}  // namespace

// Compares the file name alone, whatever the folder or session; MayLogInAsAgent compares the full
// path.
bool IsTovAgentRunning() {
  for (const proc::ProcessEntry32& e : proc::Snapshot())
    if (text::EqualsNoCase(e.exeFile, u"TovAgent.exe")) return true;
  return false;
}

bool MayLogInAsAgent(const npipe::PeerCred& peer, WStr consoleUser) {
  if (!peer.valid) return false;
  if (peer.IsPrivileged()) return true;
  if (!consoleUser.empty()) {
    uint32_t uid = 0;
    // A console user whose account cannot be resolved is refused, just like one with a different
    // uid.
    if (!sess::HostAccountUid(consoleUser, uid) || uid != peer.uid) return false;
  }
  // The program folder is the services' own: only their installer puts programs there.
  const CString image = proc::ImagePathOf(static_cast<DWORD>(peer.pid));
  // An empty image means the path could not be determined, which counts as a refusal.
  return !image.empty() && text::EqualsNoCase(image, SysUtil::GetModuleDir(true) + u"TovAgent.exe");
}

bool AnswersForMachine(const npipe::PeerCred& sender) {
  if (!sender.valid) return false;
  if (sender.IsPrivileged()) return true;
  // Any account may run the program folder's agent: with nobody at the console its
  // login stands for no one, so it answers only for its own detections.
  const DWORD session = sess::ActiveConsoleSessionId();
  CString user;
  // 0xFFFFFFFF means no session is attached to the console. An empty user must be refused here,
  // because MayLogInAsAgent skips its account check for an empty name.
  if (session == 0xFFFFFFFFu || !sess::QuerySessionUserName(session, user) || user.empty()) return false;
  return MayLogInAsAgent(sender, user);
}

// True also while the service is starting or stopping; false also when it cannot be opened.
bool IsUpdateServiceRunning() { return SysUtil::IsServiceRunning(u"TovUpdateService"); }
bool StartUpdateService() { return SysUtil::StartService_(u"TovUpdateService"); }
bool StartTovVtFlt() { return SysUtil::StartService_(u"TovVtFlt"); }

bool RunTovPatch(const CString& arguments) {
  // The quotes keep a program folder with spaces in one piece. The arguments are appended as they
  // are, so the caller quotes those that need it.
  const CString commandLine = u"\"" + SysUtil::GetModuleDir(true) + u"TovPatch.exe\" " + arguments;
  proc::StartOptions options;
  options.hidden = true;
  return proc::Create(u"", commandLine, options, nullptr);
}

bool RunTovPatchSvcStart() {
  CSystemInfo info;
  // Code 11 is Vista and later systems have higher codes; there "runas" asks for elevation. Server
  // 2003 (10) and older, or an unrecognised system (-2), use "open".
  const char16_t* verb = info.GetInfo().osCode > 10 ? u"runas" : u"open";
  const CString patcher = SysUtil::GetModuleDir(true) + u"TovPatch.exe";
  // ShellExecute reports success as a value above 32; smaller values are error codes.
  return shell::ShellExecute(verb, patcher, u"/svc_start", u"", shell::SW_HIDE) > 32;
}

bool RequestUpdateServiceStop() {
  CSystemInfo info;
  // Matches the Vista workstation only: Server 2008 has code 12 and goes on to the pipe.
  if (info.GetInfo().osCode == 11) {
    CLogFile::Print(u"** TovService Stop Error!!:Windows Vista \n");
    return true;
  }
  CPipeClient client;
  PipeClientConfig config;
  config.strPipeName = u"\\\\.\\pipe\\tov_proc_update_service";
  config.nRecvBufferSize = 1024;
  config.nReconnect = 0;
  config.nRetryInterval = 1000;
  if (!client.Connect(config)) return false;
  const std::vector<uint8_t> msg = MakePipeMessage(18);
  // The result covers the sending alone; no reply is read, so true does not mean the service has
  // acted.
  const bool sent = client.Send(msg.data());
  client.Disconnect();
  return sent;
}

bool IsPreviousVersionInstalled() {
  // On 64-bit Windows the answer is false without a look at the registry.
  if (SysUtil::Is64BitOS()) return false;
  return CRegistry::KeyExists(win::HKEY_LOCAL_MACHINE, kPreviousKey);
}

void UninstallPreviousVersion() {
  const CString dir = CRegistry::GetStringValue(win::HKEY_LOCAL_MACHINE, kPreviousKey, u"ProductPath", u"");
  // Without its folder the uninstaller's path would be "\XqUpdate.exe" at the root
  // of whatever drive is current: nothing of the previous product to run there.
  if (dir.empty()) return;
  SysUtil::RunProcess(dir + u"\\XqUpdate.exe", u"/uninstall /hide");
}

// Language 1 selects Texlan1.dll and every other value Texlan0.dll. The handle is overwritten, so
// call FreeStringDll before loading again.
bool LoadStringDll() {
  const int language = SysUtil::GetLanguageType();
  const CString path = SysUtil::GetModuleDir(true) + (language == 1 ? u"Texlan1.dll" : u"Texlan0.dll");
  g_hStringTable = mod::LoadLibrary(path);
  if (g_hStringTable) return true;
  CLogFile::Print(u"  Error!! : String dll(%d, %s) NG \n", language, path);
  return false;
}

void RegisterTovCtxMenu(bool registerHandler) {
  for (const char16_t* key : kCtxMenuKeys) {
    if (!registerHandler) {
      // Removes the key with everything below it.
      CRegistry::DeleteKeyTree(win::HKEY_CLASSES_ROOT, key, true);
      continue;
    }
    CRegistry existing;
    // A key that opens is skipped, so a handler already registered under it keeps its value even
    // if that differs from kTovCtxClsid.
    if (existing.Open(win::HKEY_CLASSES_ROOT, key, win::KEY_ALL_ACCESS, true)) continue;
    CRegistry::SetStringValue(win::HKEY_CLASSES_ROOT, key, u"", kTovCtxClsid);
  }
}

bool GetProxyCredentials(CString& user, CString& password) {
  CRegSettings::CreateInstance();
  // Both values are decrypted before the results are combined, so one output may be filled
  // although the call returns false. Use them only after true.
  const bool userOk = DecryptRegistryString(user, CRegSettings::GetProxyUser());
  const bool passwordOk = DecryptRegistryString(password, CRegSettings::GetProxyPassword());
  return userOk && passwordOk;
}

CString GetMalwareCategoryName(int category) {
  for (const Category& c : kCategories)
    if (c.code == category) return c.name;
  return CString();
}

CString GetTreatTypeName(int type) {
  switch (type) {
    case 0: return u"CANCEL";
    case 1: return u"ONLY_LOG";
    case 2: return u"QUARANTINE";
    case 3: return u"RESTORE";
    case 4: return u"EXCLUDE";
    default: return u"NONE";
  }
}

void FreeStringDll() {
  if (g_hStringTable) mod::FreeLibrary(g_hStringTable);
  // Clearing the handle makes a second call do nothing and LoadStringText return "" from here on.
  g_hStringTable = nullptr;
}

CString LoadStringText(int id) {
  // A negative id is refused before the cast, which would turn -1 into 4294967295.
  if (!g_hStringTable || id < 0) return CString();
  char16_t buffer[kStringBufferChars + 1] = {};
  const int n = mod::LoadString(g_hStringTable, static_cast<uint32_t>(id), buffer, kStringBufferChars);
  // n is the number of units copied; zero or less gives an empty text. Strings longer than 1023
  // units arrive cut.
  return CString(buffer, static_cast<size_t>(n > 0 ? n : 0));
}

// The result has no trailing slash, so a caller adding a path must begin it with one.
CString GetServerBaseUrl() {
  CRegSettings::CreateInstance();
  const CString server = CRegSettings::GetServer();
  const DWORD port = CRegSettings::GetPort();
  if (CRegSettings::GetProductType() == 1) return Format(u"http://%s:%d/rivo6", server, port);
  return Format(u"http://%s:%d/rizu6", server, port);
}

}  // namespace TovUtil
