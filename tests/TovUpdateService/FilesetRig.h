/*
 * Gives each test a small machine on disk and decides how its downloads are answered. SetUp routes
 * downloads to Serve, which logs the request in a shared State, applies a planned failure if there
 * is one, and otherwise copies the file from the Server tree into the folder the caller names.
 * Publish fills that tree, Plan schedules failures and Requests reads the log back. UseFixture
 * swaps this for a real HTTP server over the same tree; Plan, Requests and ClearRequests then talk
 * to that server, so call it before planning anything.
 */
#pragma once
// A machine with the program folder C:\Prog, both signature slots and a fileset
// server whose tree lies in C:\Server. Downloads go through the fileset update's
// test seam: each request is recorded and answered from the tree, or failed as
// the test plans it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FilesetBuilder.h"
#include "MgmtServer.h"
#include "common/RegSettings.h"
#include "fileset/Cab.h"
#include "fileset/FilesetUpdate.h"
#include "platform/clock/Clock.h"
#include "platform/fs/FileSystem.h"
#include "platform/module/Module.h"
#include "support/MachineRoot.h"

namespace filesettest {

namespace fs = std::filesystem;

constexpr const char16_t* kBase = u"http://fileset.test/files";

inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A positive count is used up by the attempts, so {1, 12029, 0} fails the first request and lets
// the second reach the tree.
struct FetchPlan {
  int failures = 0;  // this many attempts fail first; -1: every attempt
  int32_t error = 12029;
  int32_t status = 0;
};

class FilesetRig : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    mod::SetModuleFileNameOverride(u"C:\\Prog\\TovUpdateService.exe");
    CRegSettings::CreateInstance();
    CRegSettings::SetBdDirNo(0);
    CCab::LoadCabinetDll(u"C:\\Prog\\cabinet.dll");
    // Time comes from this fake clock, which is why tests can compare retry pauses as exact
    // millisecond differences.
    clock_ = std::make_shared<clk::FakeClock>(1700000000);
    clk::Set(clock_);
    fs::create_directories(HostC("Prog/BD/Sig0/Plugins"));
    fs::create_directories(HostC("Prog/Tov"));
    fs::create_directories(HostC("Server"));
    state_ = std::make_shared<State>();
    // The hook holds its own reference to the state instead of the fixture's this, so the state
    // lives as long as the hook does.
    std::shared_ptr<State> state = state_;
    CFilesetUpdate::SetDownloadHookForTest([state](const CString& url, const CString& folder, int32_t& error, int32_t& status) {
      return Serve(*state, url, folder, error, status);
    });
    endpoint_.strURL = kBase;
    endpoint_.usPort = 80;
  }
  // From here on downloads go over HTTP to the fileset server stand-in, which serves
  // the tree in C:\Server.
  void UseFixture() {
    server_ = std::make_unique<mgmtfix::Server>();
    ASSERT_TRUE(server_->Start());
    server_->ServeFolder("/files", HostC("Server"));
    // With the hook gone, requests leave through the real transports, so the endpoint below has to
    // name the running server and its port.
    CFilesetUpdate::SetDownloadHookForTest(nullptr);
    endpoint_.strURL = text::FromUtf8(server_->BaseUrl()) + u"/files";
    endpoint_.usPort = static_cast<uint16_t>(server_->Port());
  }
  bool UsingFixture() const { return server_ != nullptr; }

  // The hook, the clock and the module name are process-wide and would leak into the next test if
  // they were not reset. The base class goes last, as it was set up first.
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    CFilesetUpdate::SetDownloadHookForTest(nullptr);
    clk::Set(nullptr);
    mod::SetModuleFileNameOverride(u"");
    MachineRootTest::TearDown();
  }

  struct State {
    std::mutex lock;
    std::vector<std::string> requests;  // path below the base URL
    std::map<std::string, FetchPlan> plans;
  };

  static bool Serve(State& s, const CString& url, const CString& folder, int32_t& error, int32_t& status) {
    const std::string u = text::ToUtf8(url);
    const std::string base = text::ToUtf8(kBase) + "/";
    // A URL outside the base fails unrecorded, with error and status left as they were.
    if (u.compare(0, base.size(), base) != 0) return false;
    const std::string rel = u.substr(base.size());
    {
      std::lock_guard<std::mutex> g(s.lock);
      s.requests.push_back(rel);
      auto it = s.plans.find(rel);
      if (it != s.plans.end() && it->second.failures != 0) {
        // A count of -1 is never lowered, so that plan fails for good.
        if (it->second.failures > 0) --it->second.failures;
        error = it->second.error;
        status = it->second.status;
        return false;
      }
    }
    CString winRel = text::FromUtf8(rel);
    for (char16_t& c : winRel) {
      if (c == u'/') c = u'\\';
    }
    std::vector<uint8_t> bytes;
    if (!wfs::ReadAll(u"C:\\Server\\" + winRel, bytes)) {
      status = 404;
      return false;
    }
    // The file is saved under the last piece of its URL: TOV/a.cab becomes a.cab in the folder.
    // Without a backslash npos + 1 wraps to 0 and the whole name is kept.
    const CString name = winRel.substr(winRel.find_last_of(u'\\') + 1);
    wfs::File out;
    return out.Open(folder + u"\\" + name, wfs::Access::Write, wfs::Disposition::CreateAlways, 0) &&
           out.Write(bytes.data(), bytes.size());
  }

  // The old tree is removed first, so lists or files a test writes by hand must be put there after
  // this call.
  void Publish(const std::vector<filesetbuilder::File>& files) {
    fs::remove_all(HostC("Server"));
    ASSERT_TRUE(filesetbuilder::Build(u"C:\\Server", files));
  }
  // Over HTTP a planned failure is an answer with the plan's status (500 when none).
  void Plan(const std::string& rel, FetchPlan p) {
    if (server_) {
      mgmtfix::Script s;
      // The body is read from the tree now, so over HTTP a plan must follow Publish.
      s.body = Get("Server/" + rel);
      s.failTimes = p.failures < 0 ? 1000000 : p.failures;
      s.failStatus = p.status ? p.status : 500;
      server_->SetScript("/files/" + rel, s);
      return;
    }
    std::lock_guard<std::mutex> g(state_->lock);
    state_->plans[rel] = p;
  }
  std::vector<std::string> Requests() {
    if (server_) {
      std::vector<std::string> out;
      for (const mgmtfix::RecordedRequest& r : server_->Requests()) {
        out.push_back(r.path.rfind("/files/", 0) == 0 ? r.path.substr(7) : r.path);
      }
      return out;
    }
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->requests;
  }
  void ClearRequests() {
    if (server_) server_->ClearRequests();
    std::lock_guard<std::mutex> g(state_->lock);
    state_->requests.clear();
  }

  void Put(const std::string& rel, const std::string& body) {
    fs::create_directories(fs::path(HostC(rel)).parent_path());
    std::ofstream(HostC(rel), std::ios::binary) << body;
  }
  // A file that cannot be opened reads as "<missing>", which keeps it apart from an empty one.
  std::string Get(const std::string& rel) {
    std::ifstream f(HostC(rel), std::ios::binary);
    if (!f) return "<missing>";
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  bool Exists(const std::string& rel) { return fs::exists(HostC(rel)); }

  // Null means the seam is in use; the helpers above choose their behaviour by this pointer.
  std::unique_ptr<mgmtfix::Server> server_;
  std::shared_ptr<clk::FakeClock> clock_;
  std::shared_ptr<State> state_;
  EndpointSettings endpoint_;
};

}  // namespace filesettest
