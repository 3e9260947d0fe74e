#pragma once
// The exchange engine every server sender uses: one HTTP POST to the management
// server, tried first over the WinHTTP flavour of the transport and then over
// the WinInet flavour, with the order, log lines and error codes of the sender
// family. What differs between senders (log names and headings, query, body or
// form, headers, time-outs, error policy, what is read of the answer, when the
// fallback runs) is a profile: a constant in HttpProfiles.h.
//
// A sender copies its settings record into an ExchangeTarget (MakeTarget), builds
// its body, and calls CHttpExchange::Run. The target is the sender's own copy: the
// NTLM retry changes its proxy scheme there, and KeepAuthScheme copies it back
// into the sender's record.
//
// Exchange error codes (CHttpExchange::Error): see the kExchange* constants.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ProxySettings.h"
#include "platform/http/Http.h"
#include "platform/text/Text.h"

// Exchange error codes, read by the update pass.
constexpr int kExchangeOk = 0;
constexpr int kExchangeFailure = 1;
constexpr int kExchangeNoBody = 2;
constexpr int kExchangeProxyAuth = 3;
constexpr int kExchangeUserKey = 6;
constexpr int kExchangeAccount = 8;
constexpr int kExchangeServer = 9;

// Where one exchange goes and through which proxy: the fields of a per-call
// settings record that the senders use.
struct ExchangeTarget {
  CString strURL;
  uint16_t usPort = 0;
  CString strUserKey;
  CString strAccountID;
  bool proxyUsed = false;
  http::Proxy proxy;  // its authScheme is the record's nAuthScheme
  bool bWinInetOnly = false;
  // Set by another thread to end the exchange (the service stops): the attempt
  // under way fails and no further one is made. Null: none.
  const std::atomic<bool>* pAbort = nullptr;
};

// The transport's view of a proxy-settings record.
http::Proxy ToHttpProxy(const ProxySettings& p);

// Builds a target from a per-call settings record (strURL, usPort, proxy,
// bWinInetOnly, and strUserKey / strAccountID where the record has them).
template <typename Record>
ExchangeTarget MakeTarget(const Record& r) {
  ExchangeTarget t;
  t.strURL = r.strURL;
  t.usPort = static_cast<uint16_t>(r.usPort);
  if constexpr (requires { r.strUserKey; }) t.strUserKey = r.strUserKey;
  if constexpr (requires { r.strAccountID; }) t.strAccountID = r.strAccountID;
  t.proxyUsed = r.proxy.bUsed != 0;
  t.proxy = ToHttpProxy(r.proxy);
  if constexpr (requires { r.bWinInetOnly; }) t.bWinInetOnly = r.bWinInetOnly != 0;
  return t;
}

// The scheme the exchange settled on, back into the sender's own record.
template <typename Record>
void KeepAuthScheme(Record& r, const ExchangeTarget& t) {
  r.proxy.nAuthScheme = t.proxy.authScheme;
}

// ---- Profiles ----

// The steps of one attempt that can fail.
enum class HttpStep : uint8_t {
  Session,      // WinHttpOpen / the internet session
  Url,          // URL split
  Connect,      // WinHttpConnect / GetHttpConnection
  Request,      // WinHttpOpenRequest / OpenRequest
  Send,         // sending (WinInet: up to the answer's headers)
  Receive,      // WinHttpReceiveResponse
  StatusQuery,  // reading the status as a number
  BadStatus,    // a status other than 200
  Read,         // reading the answer's body
  Exception,    // a failure of the internet classes after sending
  Count
};

// What a failed step does to the exchange error code.
enum class ErrorRule : uint8_t {
  Keep,         // stays 0
  One,          // 1
  Login,        // 3 for the system error 12015, else 1
  Status,       // statuses 407 to 455 through MapServerStatus, others 1
  StatusLine,   // MapServerStatus's line only; the code stays 0
  Proxy407,     // 3 for status 407, else 1
};

// The log lines and the rule of one step. Step lines get the system error
// ("%d"); BadStatus lines the status; Exception lines the message and the error.
struct StepRule {
  const char16_t* line = nullptr;
  const char16_t* line2 = nullptr;
  ErrorRule rule = ErrorRule::One;
};

// Which lines the request block holds.
enum class HttpBlock : uint8_t {
  WinHttpFull,    // host, port, account id, path, user key
  WinHttpShort,   // host, port, path
  WinInetFull,    // host, port, account id, URL, service type, object, user key
  WinInetShort,   // URL, service type, host, object, port
  WinInetIndented // as WinInetFull, indented, with the firewall report's labels
};

struct AttemptProfile {
  const char16_t* name = nullptr;      // first line of the attempt
  const char16_t* started = nullptr;   // second line
  const char16_t* heading = nullptr;   // opens the request block
  HttpBlock block = HttpBlock::WinHttpFull;
  uint32_t timeoutMs = 0;              // 0: none set (the system's defaults)
  // Header lines (CR LF separated, may hold one "%s" for the exchange's header
  // value); the WinInet attempt adds each only when not present yet.
  const char* headers = nullptr;
  const char16_t* connected = nullptr;  // logged once the connection is open
  const char16_t* opened = nullptr;     // logged once the request is open
  StepRule steps[static_cast<size_t>(HttpStep::Count)] = {};
};

enum class HttpQuery : uint8_t { None, UserKeyAccount };  // "?userkey=..&accountid=.."
enum class HttpBody : uint8_t { Given, Form };            // Form: "userkey=%s&accountid=%s"
enum class HttpAnswer : uint8_t { Status, IntoBuffer, All };
enum class HttpFallback : uint8_t { OnFailureOne, Always };

// Whole-exchange bounds (see http::Request::SetTotalTimeout): a small exchange ends
// within kSmallExchangeTotalMs; a transfer (a report upload, a file download) may
// take as long as it keeps moving kTransferMinBytes per kTransferWindowMs.
constexpr uint32_t kSmallExchangeTotalMs = 60000;
constexpr uint32_t kTransferMinBytes = 16 * 1024;
constexpr uint32_t kTransferWindowMs = 30000;
enum class HttpPace : uint8_t { Small, Transfer };
void ApplyPace(http::Request& request, HttpPace pace);

struct ExchangeProfile {
  const char* name = nullptr;
  HttpPace pace = HttpPace::Small;
  HttpQuery query = HttpQuery::None;
  HttpBody body = HttpBody::Given;
  HttpAnswer answer = HttpAnswer::Status;
  size_t answerCap = 0;             // IntoBuffer: the buffer's size
  HttpFallback fallback = HttpFallback::OnFailureOne;
  const char16_t* fallbackLine = nullptr;  // before the WinInet fallback, with 1
  AttemptProfile winHttp = {};
  AttemptProfile winInet = {};
};

// ---- The engine ----

class CHttpExchange {
 public:
  explicit CHttpExchange(const ExchangeProfile& profile) : m_profile(profile) {}

  // The transport order: WinInet alone when the target says so; else WinHTTP,
  // WinHTTP again with NTLM after a proxy-authentication failure, and WinInet
  // after a communication failure (after any failure, for HttpFallback::Always).
  // headerValue fills the "%s" of the profile's headers (a boundary, a language).
  bool Run(ExchangeTarget& target, const std::vector<uint8_t>& body, const std::string& headerValue = {});

  // One attempt each; true only for status 200 (and a readable answer).
  bool WinHttp(ExchangeTarget& target, const std::vector<uint8_t>& body, const std::string& headerValue = {});
  bool WinInet(ExchangeTarget& target, const std::vector<uint8_t>& body, const std::string& headerValue = {});

  int Error() const { return m_nError; }
  // The answer's body (HttpAnswer::IntoBuffer and All).
  const std::vector<uint8_t>& Answer() const { return m_answer; }
  // Attempts made, in order ("WinHttp", "WinInet"): tests and benchmarks.
  const std::vector<std::string>& Attempts() const { return m_attempts; }

  // The most of an answer body HttpAnswer::All reads.
  static constexpr size_t kMaxAnswerBytes = 64 * 1024;

 private:
  size_t AnswerLimit() const;
  CString RequestUrl(const ExchangeTarget& t) const;
  std::vector<uint8_t> RequestBody(const ExchangeTarget& t, const std::vector<uint8_t>& body) const;
  bool FailStep(const AttemptProfile& a, HttpStep step, DWORD error, DWORD status = 0);

  const ExchangeProfile& m_profile;
  int m_nError = 0;
  std::vector<uint8_t> m_answer;
  std::vector<std::string> m_attempts;
};

namespace TovUtil {
// Exchange error code of a status from 407 to 455, with its log line: 407 gives 3,
// 450 gives 8, 451 gives 6, 455 gives 9; any other gives 1 without a line.
int MapServerStatus(DWORD status);
}  // namespace TovUtil

namespace Util {
// Names the proxy on a WinHTTP request; a scheme not chosen yet becomes Basic (in
// the caller's proxy) before the credentials are set.
void SetWinHttpProxy(http::Request& request, http::Proxy& proxy);
void SetWinHttpProxy(http::Request& request, ProxySettings& proxy);
// The whole answer body; false (out empty) for a failed read, an empty body, or one
// over limit bytes (reading stops at limit + 1, so a huge answer is never held).
bool WinHttpReadAll(http::Request& request, std::vector<uint8_t>& out, size_t limit = SIZE_MAX);
}  // namespace Util
