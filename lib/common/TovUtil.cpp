#include "common/TovUtil.h"

#include "common/Encoding.h"
#include "common/RegSettings.h"
#include "common/Registry.h"
#include "common/SysUtil.h"
#include "platform/process/Process.h"

mod::HMODULE g_hStringTable = nullptr;

namespace TovUtil {
namespace {

constexpr const char16_t* kCtxMenuKeys[] = {u"*\\shellex\\ContextMenuHandlers\\TovCtx",
                                            u"Folder\\shellex\\ContextMenuHandlers\\TovCtx"};

struct Category {
  int code;
  const char16_t* name;
};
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

constexpr int kStringBufferChars = 1023;

}  // namespace

bool IsTovAgentRunning() {
  for (const proc::ProcessEntry32& e : proc::Snapshot())
    if (text::EqualsNoCase(e.exeFile, u"TovAgent.exe")) return true;
  return false;
}

bool RunTovPatch(const CString& arguments) {
  const CString commandLine = u"\"" + SysUtil::GetModuleDir(true) + u"TovPatch.exe\" " + arguments;
  proc::StartOptions options;
  options.hidden = true;
  return proc::Create(u"", commandLine, options, nullptr);
}

void RegisterTovCtxMenu(bool registerHandler) {
  for (const char16_t* key : kCtxMenuKeys) {
    if (!registerHandler) {
      CRegistry::DeleteKeyTree(win::HKEY_CLASSES_ROOT, key, true);
      continue;
    }
    CRegistry existing;
    if (existing.Open(win::HKEY_CLASSES_ROOT, key, win::KEY_ALL_ACCESS, true)) continue;
    CRegistry::SetStringValue(win::HKEY_CLASSES_ROOT, key, u"", kTovCtxClsid);
  }
}

bool GetProxyCredentials(CString& user, CString& password) {
  CRegSettings::CreateInstance();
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
  g_hStringTable = nullptr;
}

CString LoadStringText(int id) {
  if (!g_hStringTable || id < 0) return CString();
  char16_t buffer[kStringBufferChars + 1] = {};
  const int n = mod::LoadString(g_hStringTable, static_cast<uint32_t>(id), buffer, kStringBufferChars);
  return CString(buffer, static_cast<size_t>(n > 0 ? n : 0));
}

CString GetServerBaseUrl() {
  CRegSettings::CreateInstance();
  const CString server = CRegSettings::GetServer();
  const DWORD port = CRegSettings::GetPort();
  if (CRegSettings::GetProductType() == 1) return Format(u"http://%s:%d/rivo6", server, port);
  return Format(u"http://%s:%d/rizu6", server, port);
}

}  // namespace TovUtil
