#pragma once
// The real-time manager inside the test, over the real test engine: the program at
// C:\Prog\TovService.exe, the engine "TovScan.dll" beside it with the standard
// signatures in slot 0, every detection category reported.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "HostFixture.h"
#include "SigFile.h"
#include "support/Wait.h"
#include "common/RegSettings.h"
#include "common/Registry.h"
#include "host/ServiceGlobals.h"
#include "platform/module/Module.h"
#include "protection/ExclusionListFile.h"
#include "realtime/OnAccessMgr.h"

namespace rttest {

namespace fs = std::filesystem;

inline void CallbackToManager(VtScanResult* r, DetectionRecord* d, void* ctx) {
  COnAccessMgr::CbScanResult(r, d, static_cast<COnAccessMgr*>(ctx));
}

class RtFixture : public hosttest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    fs::create_directories(HostC("Prog/Log"));
    fs::create_directories(HostC("Data"));
    fs::copy_file(TOV_BINARY_DIR "/tools/TovScan/TovScan.dll", HostC("Prog/TovScan.dll"));
    Put("Prog/BD/Sig0/TovScan.sig", tovscan::FormatSigFile(tovscan::StandardSignatures()));
    ASSERT_TRUE(CRegistry::SetDwordValue(CRegSettings::kKeyPath, u"BdDirNo", 0));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectCategory", 0xFFFFFFFF));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x1));
    lib_ = mod::LoadLibrary(u"C:\\Prog\\TovScan.dll");
    ASSERT_NE(lib_, nullptr);
    g_pfnCreateVtEngine = reinterpret_cast<PFN_CreateVtEngine>(mod::GetProcAddress(lib_, VT_EXPORT_CREATE));
    g_pfnReleaseVtEngine = reinterpret_cast<PFN_ReleaseVtEngine>(mod::GetProcAddress(lib_, VT_EXPORT_RELEASE));
    ASSERT_TRUE(g_pfnCreateVtEngine && g_pfnReleaseVtEngine);
    g_pVtEngine.Set(AdoptVtEngine(g_pfnCreateVtEngine(), g_pfnReleaseVtEngine));
    VtEngineOption opt;
    opt.bdEngineOn = 1;
    opt.bdSigDir = u"C:\\Prog\\BD\\Sig0\\";
    ASSERT_TRUE(CurrentVtEngine()->Initialize(&opt));
    mgr_ = std::make_shared<COnAccessMgr>();
    // No signer check reaches out to real files in these tests unless one asks.
    mgr_->SetSignatureCheckForTests([](const CString&, const CScanExclude::SignerSet&) { return false; });
  }

  void TearDown() override {
    scanner_.reset();
    ReleaseManager();
    // The last reference releases the engine, before its library goes.
    g_pVtEngine.Take();
    if (lib_) mod::FreeLibrary(lib_);
    HostFixture::TearDown();
  }

  // Lets the test's reference go and waits for the last holder (a pipe thread ending its
  // call) to free the manager: its threads use the test's clock and engine, which go next.
  // Letting the watching reference go last orders that holder's teardown before them.
  void ReleaseManager() {
    std::weak_ptr<COnAccessMgr> gone = mgr_;
    mgr_.reset();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return gone.expired(); }));
    gone.reset();
  }

  // A scanner whose detections go to the manager's callback, as a watcher's do.
  CVtScanner* Scanner() {
    if (!scanner_) {
      scanner_ = CreateVtScannerRef(CurrentVtEngine());
      scanner_->SetCallback(&CallbackToManager, mgr_.get());
    }
    return scanner_.get();
  }

  int ScanPath(const CString& path) {
    RtScanRequest req;
    req.openByPath = 1;
    req.path = path;
    req.processId = 1234;
    return mgr_->RtScanFile(req, Scanner());
  }

  // Waits for a condition with a bound (the manager's threads work on their own).
  static bool WaitFor(const std::function<bool()>& cond, int ms = 60000) {
    for (int i = 0; i < ms; i += 5) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
  }

  std::string Eicar() { return tovscan::EicarTestString(); }

  // The user's exclusion list with one entry of the type.
  static bool WriteUserExclusion(int type, const CString& value) {
    ExclusionListFile list;
    ExclusionEntry e;
    e.type = type;
    e.SetValue(value);
    list.AddEntry(e);
    return list.Write(u"C:\\Prog\\TovUExclude.dat");
  }

  mod::HMODULE lib_ = nullptr;
  std::shared_ptr<COnAccessMgr> mgr_;
  VtScannerRef scanner_;
};

}  // namespace rttest
