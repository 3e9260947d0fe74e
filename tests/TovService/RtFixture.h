#pragma once
// The real-time manager inside the test, over the real test engine: the program at
// C:\Prog\TovService.exe, the engine "TovScan.dll" beside it with the standard
// signatures in slot 0, every detection category reported.
#include <gtest/gtest.h>

#include <atomic>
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
#include "platform/clock/Clock.h"
#include "platform/module/Module.h"
#include "platform/thread/Thread.h"
#include "protection/ExclusionListFile.h"
#include "realtime/OnAccessMgr.h"

namespace rttest {

namespace fs = std::filesystem;

inline void CallbackToManager(VtScanResult* r, DetectionRecord* d, void* ctx) {
  COnAccessMgr::CbScanResult(r, d, static_cast<COnAccessMgr*>(ctx));
}

// The library's engine functions, called through the fixture so that it knows when the
// last engine (a reload's included) has been released and its release has returned:
// the library may go only then, however long a late thread held an engine.
struct EngineCount {
  static inline PFN_CreateVtEngine create = nullptr;
  static inline PFN_ReleaseVtEngine release = nullptr;
  static inline std::atomic<int> alive{0};

  static CVtEngine* Create() {
    CVtEngine* e = create();
    if (e) ++alive;
    return e;
  }
  static void Release(CVtEngine* e) {
    release(e);
    --alive;
  }
};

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
    EngineCount::create = reinterpret_cast<PFN_CreateVtEngine>(mod::GetProcAddress(lib_, VT_EXPORT_CREATE));
    EngineCount::release = reinterpret_cast<PFN_ReleaseVtEngine>(mod::GetProcAddress(lib_, VT_EXPORT_RELEASE));
    ASSERT_TRUE(EngineCount::create && EngineCount::release);
    g_pfnCreateVtEngine = &EngineCount::Create;
    g_pfnReleaseVtEngine = &EngineCount::Release;
    g_pVtEngine.Set(AdoptVtEngine(g_pfnCreateVtEngine(), g_pfnReleaseVtEngine));
    VtEngineOption opt;
    opt.bdEngineOn = 1;
    opt.bdSigDir = u"C:\\Prog\\BD\\Sig0\\";
    ASSERT_TRUE(CurrentVtEngine()->Initialize(&opt));
    mgrFreed_ = std::make_shared<thr::Event>(true, false);
    mgr_ = std::shared_ptr<COnAccessMgr>(new COnAccessMgr, [freed = mgrFreed_](COnAccessMgr* m) {
      delete m;
      freed->Set();
    });
    // No signer check reaches out to real files in these tests unless one asks.
    mgr_->SetSignatureCheckForTests([](const CString&, const CScanExclude::SignerSet&) { return false; });
  }

  void TearDown() override {
    clk::Set(nullptr);
    scanner_.reset();
    ReleaseManager();
    // The last reference releases the engine; its library goes once that release has
    // returned. A library some thread may still be in stays loaded, as the service
    // keeps it.
    g_pVtEngine.Take();
    const bool released = testsupport::WaitUntil([] { return EngineCount::alive.load() == 0; });
    EXPECT_TRUE(released) << "an engine is still held";
    if (lib_ && released) mod::FreeLibrary(lib_);
    g_pfnCreateVtEngine = nullptr;
    g_pfnReleaseVtEngine = nullptr;
    HostFixture::TearDown();
  }

  // Lets the test's reference go and waits until the last holder (a pipe thread ending
  // its call) has freed the manager, its destructor returned: that destructor still
  // joins the manager's threads and lets the engine go. The real clock is back before:
  // the destructor's stop bounds are counted on it.
  void ReleaseManager() {
    clk::Set(nullptr);
    mgr_.reset();
    if (mgrFreed_) {
      EXPECT_TRUE(mgrFreed_->Wait(static_cast<uint32_t>(testsupport::kWaitBound.count())))
          << "the manager is still held";
    }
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
  // Set once the manager's destructor has returned.
  std::shared_ptr<thr::Event> mgrFreed_;
  std::shared_ptr<COnAccessMgr> mgr_;
  VtScannerRef scanner_;
};

}  // namespace rttest
