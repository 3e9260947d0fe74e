// Server exchanges against the management server stand-in on loopback: exchanges
// per second for each sender profile and download throughput for both download
// ways, each next to plain libcurl doing the same request in the same run, so the
// cost of our layer (profiles, logging, the pull-style transport) is known.
//
//   build/release/bench/bench_http [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "MgmtServer.h"
#include "common/HttpProfiles.h"
#include "common/HttpSender.h"
#include "server/HttpDownload.h"

namespace {

// Served from memory as the one file each download benchmark fetches. Those benchmarks report
// iterations times this size as bytes processed, so 10 passes count as 167,772,160 bytes.
constexpr size_t kFileSize = 16 * 1024 * 1024;

struct Env {
  mgmtfix::Server server;
  std::string root;
  Env() {
    char tmpl[] = "/tmp/tovbench.XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("TOV_MACHINE_ROOT", root.c_str(), 1);
    // The host side of C:\dl, which both of our download ways write to; the plain libcurl download
    // uses the same folder, so all three write to the same disk.
    std::filesystem::create_directories(root + "/C/dl");
    mgmtfix::Script ok;
    ok.body = "{}";
    // These must cover each entry of kPaths, the trailing slash of "policyChk/" included:
    // BM_Exchange posts to exactly those paths.
    for (const char* p : {"updateChk", "updateOK", "userLog", "policyChk/", "setReportInfo", "uninstallOK",
                          "fwDangerMail"})
      server.SetScript(std::string("/rizu6/clientConnection/") + p, ok);
    mgmtfix::Script file;
    file.body.assign(kFileSize, 'f');
    server.SetScript("/fs/big.bin", file);
    server.Start();
  }
  ~Env() {
    server.Stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string Url(const std::string& path) const { return server.BaseUrl() + path; }
};

// Built on the first call, so the root variable is set and the server is listening before a
// benchmark has a URL to use; destroyed at process exit.
Env& E() {
  static Env env;
  return env;
}

// Parallel to kPaths: one index picks both, so 3 pairs kPolicyProfile with "policyChk/". A new
// profile needs its path at the same position and its index in the ArgsProduct list.
const ExchangeProfile* const kProfiles[] = {&kSysInfoProfile, &kDbInfoProfile, &kLogProfile,   &kPolicyProfile,
                                            &kReportProfile,  &kUninstallProfile, &kFwReportProfile};
const char* const kPaths[] = {"updateChk", "updateOK", "userLog", "policyChk/", "setReportInfo", "uninstallOK",
                              "fwDangerMail"};

void BM_Exchange(benchmark::State& state) {
  const size_t i = static_cast<size_t>(state.range(0));
  const bool winInet = state.range(1) != 0;
  ExchangeTarget t;
  t.strURL = text::FromUtf8(E().Url(std::string("/rizu6/clientConnection/") + kPaths[i]));
  t.usPort = static_cast<uint16_t>(E().server.Port());
  t.strUserKey = u"UK";
  t.strAccountID = u"AC";
  t.bWinInetOnly = winInet;
  const std::vector<uint8_t> body(600, 'b');
  for (auto _ : state) {
    // A new exchange per pass puts its construction and teardown in the timing, as the libcurl
    // baseline does with its handle.
    CHttpExchange ex(*kProfiles[i]);
    if (!ex.Run(t, body, "en")) state.SkipWithError("exchange failed");
  }
  state.SetLabel(std::string(kProfiles[i]->name) + (winInet ? " WinInet" : " WinHttp"));
  state.SetItemsProcessed(state.iterations());
  E().server.ClearRequests();
}
// Seven profiles by two transports gives 14 runs.
BENCHMARK(BM_Exchange)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1}})->Unit(benchmark::kMicrosecond);

// Returning the full byte count tells libcurl the data was taken; any other count would end the
// transfer with a write error.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Posts the same 600 bytes as BM_Exchange, to the first of its paths.
void BM_PlainCurlPost(benchmark::State& state) {
  const std::string url = E().Url("/rizu6/clientConnection/updateChk");
  const std::string body(600, 'b');
  for (auto _ : state) {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // libcurl keeps only the pointer, so the body has to outlive the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    // The option is read as a long through variadic arguments, hence the cast.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("curl failed");
    curl_easy_cleanup(c);
  }
  state.SetItemsProcessed(state.iterations());
  E().server.ClearRequests();
}
BENCHMARK(BM_PlainCurlPost)->Unit(benchmark::kMicrosecond);

void BM_DownloadWinHttp(benchmark::State& state) {
  const CString url = text::FromUtf8(E().Url("/fs/big.bin"));
  for (auto _ : state) {
    DownloadErrorPair pair;
    if (Util::WinHttpDownloadFile(u"C:\\dl", static_cast<uint16_t>(E().server.Port()), url, nullptr, pair) != 1)
      state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  E().server.ClearRequests();
}
BENCHMARK(BM_DownloadWinHttp)->Unit(benchmark::kMillisecond);

// The downloader is made anew for each pass, so its setup is timed too.
void BM_DownloadWinInet(benchmark::State& state) {
  const CString url = text::FromUtf8(E().Url("/fs/big.bin"));
  for (auto _ : state) {
    CHttpDownloader d;
    if (d.Download(url, u"C:\\dl", static_cast<uint16_t>(E().server.Port()), nullptr) != 1)
      state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  E().server.ClearRequests();
}
BENCHMARK(BM_DownloadWinInet)->Unit(benchmark::kMillisecond);

// fwrite counts whole items, so multiplying by size gives bytes. On a full disk, 4096 of 16384
// one-byte items written returns 4096, and libcurl fails the transfer.
size_t ToFile(char* p, size_t size, size_t n, void* f) { return std::fwrite(p, size, n, static_cast<FILE*>(f)) * size; }

void BM_PlainCurlDownload(benchmark::State& state) {
  const std::string url = E().Url("/fs/big.bin");
  const std::string path = E().root + "/C/dl/plain.bin";
  for (auto _ : state) {
    // "wb" empties the file left by the previous pass, so the same 16 MiB is written each time.
    FILE* f = std::fopen(path.c_str(), "wb");
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &ToFile);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("curl failed");
    curl_easy_cleanup(c);
    // Closing inside the loop keeps the flush of stdio's buffer in the measured time.
    std::fclose(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  E().server.ClearRequests();
}
BENCHMARK(BM_PlainCurlDownload)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
