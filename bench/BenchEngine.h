#pragma once
// The machine of the protection service's benchmarks: a fresh root whose program folder
// "C:\Prog" holds the test engine and its signatures, with the service's log open and
// every detection category on. The engine is loaded into the service's globals apart,
// once a benchmark has set up what it scans.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "SigFile.h"
#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "common/Registry.h"
#include "host/ServiceGlobals.h"
#include "host/VtEngineRef.h"
#include "platform/module/Module.h"

namespace benchengine {

// The root's host path; "" when no temporary folder could be made.
inline std::string MakeEngineMachine() {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/tovbench.XXXXXX";
  if (!::mkdtemp(tmpl)) return {};
  const std::string root = tmpl;
  ::setenv("TOV_MACHINE_ROOT", root.c_str(), 1);
  for (const char* d : {"/C/Prog/ApLog", "/C/Prog/BD/Sig0", "/C/Prog/Log", "/C/Prog/Quarantine"})
    fs::create_directories(root + d);
  fs::copy_file(TOV_BINARY_DIR "/tools/TovScan/TovScan.dll", root + "/C/Prog/TovScan.dll");
  std::ofstream(root + "/C/Prog/BD/Sig0/TovScan.sig", std::ios::binary)
      << tovscan::FormatSigFile(tovscan::StandardSignatures());
  mod::SetModuleFileNameOverride(u"C:\\Prog\\TovService.exe");
  LogFileSettings ls;
  ls.path = u"C:\\Prog\\ApLog\\TovService.dat";
  ls.daily = false;
  CLogFile::GetInstance()->Open(ls);
  CRegistry::SetDwordValue(CRegSettings::kKeyPath, u"BdDirNo", 0);
  CRegSettings::SetDword(u"ConfigDetectCategory", 0xFFFFFFFF);
  return root;
}

// Loads the engine from the program folder and initialises it on the first slot.
inline bool LoadEngine(mod::HMODULE& lib) {
  lib = mod::LoadLibrary(u"C:\\Prog\\TovScan.dll");
  if (!lib) return false;
  g_pfnCreateVtEngine = reinterpret_cast<PFN_CreateVtEngine>(mod::GetProcAddress(lib, VT_EXPORT_CREATE));
  g_pfnReleaseVtEngine = reinterpret_cast<PFN_ReleaseVtEngine>(mod::GetProcAddress(lib, VT_EXPORT_RELEASE));
  const VtEngineRef engine = AdoptVtEngine(g_pfnCreateVtEngine(), g_pfnReleaseVtEngine);
  g_pVtEngine.Set(engine);
  VtEngineOption opt;
  opt.bdEngineOn = 1;
  opt.bdSigDir = u"C:\\Prog\\BD\\Sig0\\";
  return engine && engine->Initialize(&opt);
}

inline void ReleaseEngine() {
  g_pVtEngine.Take();  // the last holder releases it
}

}  // namespace benchengine
