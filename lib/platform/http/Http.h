#pragma once
// HTTP requests as WinHTTP and the class library's WinInet classes make them,
// backed by libcurl. One Request is one exchange on one connection: open it for
// a host, port and path, set time-outs, proxy and headers, send the body, wait
// for the answer, then read its status, headers and body in pieces.
//
// The two flavours keep what the services rely on:
// - WinHttp: the proxy is named per request and its credentials go out with the
//   scheme the caller chose (Basic on the first request, NTLM when asked);
//   nothing is added to the caller's headers.
// - WinInet: the proxy is the session's; credentials answer whichever of Basic
//   or NTLM the proxy asks for.
// Neither flavour takes a proxy from the environment, follows redirects, or
// adds a Content-Type, Expect or Accept header of its own.
//
// Time-outs: resolve and connect together, then send and receive as the longest
// silence allowed on the connection (a request body still leaving the local send
// queue for the peer is no silence, nor is it counted as moved before). 0 means the system default (60 s connect,
// 30 s send and receive), so every wait is bounded. The platform setting
// "net.http.timeoutMs" caps every time-out (tests shorten them with it).
//
// Failures set win::GetLastError() to the Internet error codes below (the same
// numbers in both flavours): 12002 time-out, 12005 bad URL, 12007 name not
// resolved, 12015 proxy login failed, 12017 ended by the caller's abort flag,
// 12029 cannot connect, 12030 connection broken (a body cut short included), 12152
// malformed answer, 12182 answer headers too large, 12175 TLS failure, 12150 no
// such header.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace http {

constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_LOGIN_FAILURE = 12015;
constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;
constexpr DWORD ERROR_WINHTTP_HEADER_SIZE_OVERFLOW = 12182;

// The message text of an Internet error code, as the system gives it ("" for others).
std::u16string ErrorText(DWORD code);

enum class Flavour { WinHttp, WinInet };

// Proxy authentication schemes as the settings record stores them.
constexpr int kAuthNotChosen = 0;
constexpr int kAuthBasic = 1;
constexpr int kAuthNtlm = 2;

// A named proxy. user empty: no credentials. bypass: host names separated by ';'
// or blanks ("<local>" is not understood and ignored).
struct Proxy {
  std::u16string server;
  int port = 0;
  std::u16string user;
  std::u16string password;
  int authScheme = kAuthNotChosen;
  std::u16string bypass;
};

constexpr int kSchemeHttp = 1;   // INTERNET_SCHEME_HTTP
constexpr int kSchemeHttps = 2;  // INTERNET_SCHEME_HTTPS

// The parts of a URL, as WinHttpCrackUrl gives them.
struct Url {
  int scheme = 0;
  std::u16string host;
  uint16_t port = 0;  // the URL's port, else 80 or 443
  std::u16string user;
  std::u16string password;
  std::u16string path;  // path and query; "/" when the URL has none
};
// Splits "http[s]://[user[:password]@]host[:port][/path][?query]". False (last
// error 12006 for another scheme, 12005 for anything malformed, 122 when the host
// or path does not fit its buffer of hostMax or pathMax units, each counting the
// terminating zero as the Windows buffers do).
bool CrackUrl(WStr url, Url& out, size_t hostMax = 256, size_t pathMax = 2048);

struct Timeouts {
  uint32_t connectMs = 0;  // resolve and connect
  uint32_t sendMs = 0;
  uint32_t receiveMs = 0;
  static Timeouts All(uint32_t ms) { return Timeouts{ms, ms, ms}; }
};
// The time-out in force for a requested one (0: the default), after the cap.
uint32_t EffectiveTimeout(uint32_t requestedMs, uint32_t defaultMs);

class Request {
 public:
  Request(Flavour flavour, WStr agent);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  Flavour GetFlavour() const;
  // Status events as the WinInet callback reports them (code, text): 10 resolving
  // (the host), then 11 resolved, 20 connecting and 21 connected (the address),
  // all from the thread that makes the call.
  using StatusCallback = std::function<void(int code, const std::u16string& info)>;
  void SetStatusCallback(StatusCallback callback);
  // Prepares a request; nothing goes on the wire before Send. The port is the
  // caller's, whatever the path says. False with 12005 for an unusable host.
  bool Open(WStr method, WStr host, uint16_t port, WStr path, bool secure);
  void SetTimeouts(const Timeouts& t);
  // Bounds on the whole exchange, from Send to the end of the body, that a server
  // sending a trickle cannot stretch (each byte resets the silence time-outs): a
  // small exchange ends after totalMs; a transfer must move (send or receive) at
  // least minBytes in every windowMs spent waiting on the connection. Failures:
  // 12002. 0 means none; both are capped like the time-outs.
  void SetTotalTimeout(uint32_t totalMs);
  void SetMinimumProgress(uint32_t minBytes, uint32_t windowMs);
  void SetProxy(const Proxy& proxy);
  // A flag another thread sets to end the exchange (a service stopping): the wait
  // under way then ends within about 100 ms and fails with 12017, as does every
  // later one. The flag must outlive the request; null: none.
  void SetAbortFlag(const std::atomic<bool>* flag);
  // Asks proxy caches to pass the request on (Pragma and Cache-Control no-cache).
  void BypassProxyCache();
  // Header lines "Name:value" separated by CR LF (a trailing CR LF is allowed).
  // ifNew: a line whose name is already present is left out.
  void AddHeaders(std::string_view lines, bool ifNew = false);
  // Connects and sends the request with its body (with a Content-Length, also
  // for an empty body on POST). Returns once the body is out.
  bool Send(const void* body, size_t size);
  // Waits until the final answer's headers and the first byte of its body (or
  // its end) are here.
  bool ReceiveResponse();
  bool QueryStatus(DWORD& status) const;
  // The first header of that name (any case) of the final answer.
  bool QueryHeader(std::string_view name, std::string& value) const;
  // The answer's Content-Length; false (12150) when it has none or an unreadable one.
  bool QueryContentLength(uint64_t& length) const;
  // Bytes ready to read; 0 once the body has ended. False when the body broke off.
  bool QueryDataAvailable(DWORD& available);
  // Reads up to size bytes; *got 0 at the end of the body.
  bool ReadData(void* buffer, DWORD size, DWORD* got);
  // Ends the exchange and closes the connection; the destructor does the same.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
};

}  // namespace http
