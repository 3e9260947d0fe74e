/*
 * Carries out one HTTP exchange at a time on libcurl's multi interface and reports failures as
 * Windows Internet error codes through the last error; it also splits URLs into their parts. Open
 * builds the URL, Send configures the curl handles and starts the transfer, ReceiveResponse waits
 * for the answer, and ReadData hands out the body. The transfer advances mainly inside Impl::Pump,
 * on the calling thread, while curl's callbacks store headers, body bytes and progress counters in
 * Impl for the query methods to read. Options other than the agent and the status callback belong
 * between Open and Send, because Open starts from a fresh Impl.
 */
#include "platform/http/Http.h"

#include <curl/curl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/machine/Machine.h"

namespace http {

namespace {

// Used when the caller leaves the matching timeout at zero.
constexpr uint32_t kDefaultConnectMs = 60000;
// Limits silence on the connection, not the length of a transfer: Pump restarts the count whenever
// something moves.
constexpr uint32_t kDefaultSendReceiveMs = 30000;
// An answer's header blocks (proxy hand-shakes included) may not exceed this.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Body bytes held for the reader before the transfer is paused.
constexpr size_t kMaxBuffered = 1024 * 1024;

// curl's global setup is not guaranteed to be thread-safe, so the first Request runs it exactly
// once, even if several are constructed together.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Strips CR and LF too, because curl passes header lines with their line ending; a line of blanks
// gives an empty string.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (IsBlank(s[b]) || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (IsBlank(s[e - 1]) || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// Folds ASCII letters only, so header names compare the same whatever the process locale is.
bool EqualsNoCaseA(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A line without a colon is returned whole, trimmed.
std::string HeaderName(std::string_view line) {
  const size_t colon = line.find(':');
  return Trim(line.substr(0, colon == std::string_view::npos ? line.size() : colon));
}

// libcurl's results in the Internet error codes the services branch on.
struct CurlCodeRow {
  CURLcode code;
  DWORD error;
};
constexpr CurlCodeRow kCurlCodes[] = {
    {CURLE_COULDNT_RESOLVE_HOST, ERROR_INTERNET_NAME_NOT_RESOLVED},
    {CURLE_COULDNT_RESOLVE_PROXY, ERROR_INTERNET_NAME_NOT_RESOLVED},
    {CURLE_COULDNT_CONNECT, ERROR_INTERNET_CANNOT_CONNECT},
    {CURLE_OPERATION_TIMEDOUT, ERROR_INTERNET_TIMEOUT},
    {CURLE_URL_MALFORMAT, ERROR_INTERNET_INVALID_URL},
    {CURLE_UNSUPPORTED_PROTOCOL, ERROR_INTERNET_UNRECOGNIZED_SCHEME},
    {CURLE_LOGIN_DENIED, ERROR_INTERNET_LOGIN_FAILURE},
    {CURLE_AUTH_ERROR, ERROR_INTERNET_LOGIN_FAILURE},
    {CURLE_WEIRD_SERVER_REPLY, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    {CURLE_BAD_CONTENT_ENCODING, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    {CURLE_HTTP2, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    {CURLE_SSL_CONNECT_ERROR, ERROR_WINHTTP_SECURE_FAILURE},
    {CURLE_PEER_FAILED_VERIFICATION, ERROR_WINHTTP_SECURE_FAILURE},
    {CURLE_SSL_CERTPROBLEM, ERROR_WINHTTP_SECURE_FAILURE},
    {CURLE_SSL_CIPHER, ERROR_WINHTTP_SECURE_FAILURE},
    {CURLE_SSL_CACERT_BADFILE, ERROR_WINHTTP_SECURE_FAILURE},
    {CURLE_GOT_NOTHING, ERROR_INTERNET_CONNECTION_ABORTED},
    {CURLE_SEND_ERROR, ERROR_INTERNET_CONNECTION_ABORTED},
    {CURLE_RECV_ERROR, ERROR_INTERNET_CONNECTION_ABORTED},
    {CURLE_PARTIAL_FILE, ERROR_INTERNET_CONNECTION_ABORTED},
    {CURLE_WRITE_ERROR, ERROR_INTERNET_CONNECTION_ABORTED},
};

// A linear search of the table; a result it does not list becomes the general internal error.
DWORD FromCurl(CURLcode c) {
  for (const auto& row : kCurlCodes)
    if (row.code == c) return row.error;
  return ERROR_INTERNET_INTERNAL_ERROR;
}

struct TextRow {
  DWORD code;
  const char16_t* text;
};
constexpr TextRow kTexts[] = {
    {ERROR_INTERNET_TIMEOUT, u"The operation timed out\r\n"},
    {ERROR_INTERNET_INTERNAL_ERROR, u"An internal error occurred in the Microsoft Internet extensions\r\n"},
    {ERROR_INTERNET_INVALID_URL, u"The URL is invalid\r\n"},
    {ERROR_INTERNET_UNRECOGNIZED_SCHEME, u"The URL does not use a recognized protocol\r\n"},
    {ERROR_INTERNET_NAME_NOT_RESOLVED, u"The server name or address could not be resolved\r\n"},
    {ERROR_INTERNET_LOGIN_FAILURE, u"The login attempt failed\r\n"},
    {ERROR_INTERNET_INCORRECT_HANDLE_STATE, u"The operation could not be completed because the handle is in the wrong state\r\n"},
    {ERROR_INTERNET_CANNOT_CONNECT, u"A connection with the server could not be established\r\n"},
    {ERROR_INTERNET_CONNECTION_ABORTED, u"The connection with the server was terminated abnormally\r\n"},
    {ERROR_HTTP_HEADER_NOT_FOUND, u"The requested header could not be located\r\n"},
    {ERROR_HTTP_INVALID_SERVER_RESPONSE, u"The server response could not be parsed\r\n"},
    {ERROR_WINHTTP_SECURE_FAILURE, u"A security error occurred\r\n"},
    {ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, u"The size of the headers exceeds the limit\r\n"},
};

// Returns false so that callers can set the last error and leave in one statement.
bool Fail(DWORD e) {
  win::SetLastError(e);
  return false;
}

// Rejects characters that would end or split the host part once it is placed in a URL. A colon
// passes here: CrackUrl tests for it separately, and Open puts brackets around such a host.
bool ValidHost(const std::u16string& host) {
  if (host.empty()) return false;
  for (char16_t c : host)
    if (c <= 0x20 || c == '/' || c == '\\' || c == '@' || c == '?' || c == '#' || c == 0x7F) return false;
  return true;
}

}  // namespace

// Gives an empty string for a code without a row in the table.
std::u16string ErrorText(DWORD code) {
  for (const auto& row : kTexts)
    if (row.code == code) return row.text;
  return std::u16string();
}

bool CrackUrl(WStr url, Url& out, size_t hostMax, size_t pathMax) {
  out = Url();
  const size_t sep = url.find(u"://");
  if (sep == WStr::npos || sep == 0) return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
  const std::u16string scheme = text::Lower(url.substr(0, sep));
  if (scheme == u"http") {
    out.scheme = kSchemeHttp;
    out.port = 80;
  } else if (scheme == u"https") {
    out.scheme = kSchemeHttps;
    out.port = 443;
  } else {
    return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
  }
  WStr rest = url.substr(sep + 3);
  // Without a slash, question mark or hash the search gives npos, and the minimum makes the
  // authority run to the end.
  const size_t authEnd = std::min(rest.find_first_of(u"/?#"), rest.size());
  WStr authority = rest.substr(0, authEnd);
  WStr tail = rest.substr(authEnd);

  // The last @ separates the credentials, so "a@b@h" gives user "a@b" and host h.
  const size_t at = authority.rfind(u'@');
  if (at != WStr::npos) {
    WStr cred = authority.substr(0, at);
    // With no colon, substr takes npos as its length and the whole text becomes the user name.
    const size_t colon = cred.find(u':');
    out.user = std::u16string(cred.substr(0, colon));
    if (colon != WStr::npos) out.password = std::u16string(cred.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  WStr hostPart = authority, portPart;
  bool hasPort = false;
  // Brackets keep an IPv6 address's own colons apart from the port's: "[::1]:8080" gives host
  // "::1" and port 8080. The brackets are dropped here, and Request::Open adds them again.
  if (!authority.empty() && authority[0] == u'[') {
    const size_t close = authority.find(u']');
    if (close == WStr::npos) return Fail(ERROR_INTERNET_INVALID_URL);
    hostPart = authority.substr(1, close - 1);
    WStr after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != u':') return Fail(ERROR_INTERNET_INVALID_URL);
      portPart = after.substr(1);
      hasPort = true;
    }
  } else {
    // Splitting at the last colon leaves any earlier one in the host, which the check further down
    // then refuses: "a:b:80" fails on host "a:b".
    const size_t colon = authority.rfind(u':');
    if (colon != WStr::npos) {
      hostPart = authority.substr(0, colon);
      portPart = authority.substr(colon + 1);
      hasPort = true;
    }
  }
  if (hasPort) {
    unsigned long long port = 0;
    if (portPart.empty() || portPart.size() > 5 || !text::ParseUInt(portPart, port, 10) || port == 0 ||
        port > 65535)
      return Fail(ERROR_INTERNET_INVALID_URL);
    // Requires plain digits whatever else ParseUInt may accept, such as a sign.
    for (char16_t c : portPart)
      if (c < u'0' || c > u'9') return Fail(ERROR_INTERNET_INVALID_URL);
    out.port = static_cast<uint16_t>(port);
  }
  out.host = std::u16string(hostPart);
  if (!authority.empty() && authority[0] == u'[') {
    // An IPv6 literal: hex digits, ':' and '.' only.
    if (out.host.empty()) return Fail(ERROR_INTERNET_INVALID_URL);
    for (char16_t c : out.host)
      if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u':' || c == u'.'))
        return Fail(ERROR_INTERNET_INVALID_URL);
  } else if (!ValidHost(out.host) || out.host.find(u':') != std::u16string::npos) {
    return Fail(ERROR_INTERNET_INVALID_URL);
  }

  // The fragment is meant for the client only and is not part of the request.
  const size_t hash = tail.find(u'#');
  if (hash != WStr::npos) tail = tail.substr(0, hash);
  if (tail.empty()) {
    out.path = u"/";
  } else if (tail[0] == u'?') {
    // A query directly after the host still needs a root path: "?q" becomes "/?q".
    out.path = u"/" + std::u16string(tail);
  } else {
    out.path = std::u16string(tail);
  }
  for (char16_t c : out.path)
    if (c < 0x20 || c == 0x7F) return Fail(ERROR_INTERNET_INVALID_URL);
  // A host of 5 characters needs hostMax of at least 6. When either part does not fit, everything
  // except the scheme is cleared again, so no half-filled result goes out with this error.
  if (out.host.size() + 1 > hostMax || out.path.size() + 1 > pathMax) {
    const int scheme2 = out.scheme;
    out = Url();
    out.scheme = scheme2;
    return Fail(win::ERROR_INSUFFICIENT_BUFFER);
  }
  return true;
}

// The machine setting can only shorten a timeout: for a request of 30000, a setting of 10000 gives
// 10000 and one of 50000 leaves 30000. Text that atoll reads as zero or less is ignored.
uint32_t EffectiveTimeout(uint32_t requestedMs, uint32_t defaultMs) {
  uint32_t ms = requestedMs ? requestedMs : defaultMs;
  if (const auto cap = machine::Setting("net.http.timeoutMs")) {
    const long long c = std::atoll(cap->c_str());
    if (c > 0 && static_cast<unsigned long long>(c) < ms) ms = static_cast<uint32_t>(c);
  }
  return ms;
}

// The state of a single exchange. curl holds this object's address as the user pointer of its
// callbacks, so it has to stay in place and alive until Reset has released the handles.
struct Request::Impl {
  Flavour flavour;
  std::string agent;
  std::string method;
  std::string url;
  bool opened = false;
  bool started = false;
  Timeouts timeouts;
  uint32_t totalMs = 0;
  uint32_t minBytes = 0, windowMs = 0;
  // Borrowed from the caller, so the flag must outlive the transfer; it is atomic because another
  // thread may set it.
  const std::atomic<bool>* abortFlag = nullptr;
  bool hasProxy = false;
  Proxy proxy;
  std::vector<std::string> lines;  // caller's header lines
  StatusCallback onStatus;
  std::u16string host;

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* slist = nullptr;
  // Whether easy is currently registered with multi; it keeps the handle from being removed twice.
  bool attached = false;
  // Kept alive for the transfer: curl keeps pointers to these.
  std::string proxyUrl, proxyUser, proxyPassword, noProxy;

  // The answer.
  DWORD status = 0;
  // True after the blank line that ends a header block, and false again when a further block
  // begins.
  bool headersDone = false;
  size_t headerBytes = 0;
  std::vector<std::string> answerHeaders;
  std::string buffer;
  // Bytes before this offset have already been handed to the reader; moving the offset avoids
  // shifting the buffer on each read.
  size_t bufferPos = 0;
  bool paused = false;
  bool bodyStarted = false;
  bool connected = false;
  curl_socket_t sock = CURL_SOCKET_BAD;  // the connection's socket, for its send queue
  bool done = false;
  CURLcode result = CURLE_OK;
  // An error set by this code takes precedence over curl's result, which would name only the side
  // effect, such as a failed write.
  DWORD ownError = 0;
  // Counts callback calls; Pump looks only at whether it changed, not at its size.
  uint64_t activity = 0;
  // The length of the request body, unlike bodyBytes, which counts the answer's.
  uint64_t bodySize = 0;
  uint64_t bodyBytes = 0;  // body bytes received
  // The whole exchange's end, and the progress window (time spent waiting only).
  std::chrono::steady_clock::time_point deadline;
  // Carried from one Pump call to the next, so many short waits add up to a window. Time the
  // caller spends between calls is not counted.
  uint64_t windowWaitedMs = 0;
  uint64_t windowStartBytes = 0;

  size_t Buffered() const { return buffer.size() - bufferPos; }

  static size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    const size_t len = size * n;
    self->headerBytes += len;
    self->activity++;
    // The total runs over all blocks of the exchange and is not reset by a new status line.
    // Returning 0 for a line that is not empty makes curl abort the transfer.
    if (self->headerBytes > kMaxHeaderBytes) {
      self->ownError = ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
      return 0;
    }
    std::string_view line(p, len);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      // A new answer (a proxy's challenge is followed by the real one).
      self->answerHeaders.clear();
      self->headersDone = false;
      self->status = 0;
      // "HTTP/1.1 200 OK" gives 200. With fewer than three digits the status stays 0, which
      // ReceiveResponse and QueryStatus treat as no valid answer.
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        unsigned s = 0;
        size_t i = sp + 1;
        int digits = 0;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 3) {
          s = s * 10 + static_cast<unsigned>(line[i] - '0');
          ++i;
          ++digits;
        }
        if (digits == 3) self->status = s;
      }
    } else if (Trim(line).empty()) {
      self->headersDone = true;
    } else {
      self->answerHeaders.push_back(Trim(line));
    }
    return len;
  }

  static size_t OnBody(char* p, size_t size, size_t n, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    const size_t len = size * n;
    // The test comes before the append, so the buffer can pass the limit by one delivery. curl
    // keeps the refused bytes and delivers them again once QueryDataAvailable resumes the
    // transfer.
    if (self->Buffered() >= kMaxBuffered) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Moves the unread bytes to the front only when more than half of the buffer is used up, which
    // keeps the copying small in relation to the data.
    if (self->bufferPos > 0 && self->bufferPos * 2 > self->buffer.size()) {
      self->buffer.erase(0, self->bufferPos);
      self->bufferPos = 0;
    }
    self->buffer.append(p, len);
    self->bodyBytes += len;
    self->bodyStarted = true;
    self->activity++;
    return len;
  }

  static int OnSocket(void* ud, curl_socket_t fd, curlsocktype) {
    static_cast<Impl*>(ud)->sock = fd;
    return CURL_SOCKOPT_OK;
  }

  static int OnCloseSocket(void* ud, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(ud);
    // The system may reuse a closed descriptor number, so it is forgotten before UploadTaken could
    // query some other socket.
    if (self->sock == fd) self->sock = CURL_SOCKET_BAD;
    return ::close(fd);
  }

  // curl calls this when the connection is ready and the request is about to go out. The status
  // callbacks fire for the first connection only, and connected starts the idle clock in Pump.
  static int OnConnected(void* ud, char* connIp, char*, int, int) {
    auto* self = static_cast<Impl*>(ud);
    if (self->onStatus && !self->connected) {
      const std::u16string ip = text::FromUtf8(connIp ? connIp : "");
      self->onStatus(11, ip);
      self->onStatus(20, ip);
      self->onStatus(21, ip);
    }
    self->connected = true;
    return CURL_PREREQFUNC_OK;
  }

  // The easy handle leaves the multi handle before either is destroyed, and the header list is
  // freed last because the easy handle refers to it. Cleanup can still call OnCloseSocket, so this
  // object must be alive. Cleared pointers make a second call harmless.
  void Reset() {
    if (multi && easy && attached) curl_multi_remove_handle(multi, easy);
    attached = false;
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (slist) curl_slist_free_all(slist);
    easy = nullptr;
    multi = nullptr;
    slist = nullptr;
  }

  void Finish(CURLcode code) {
    // The first outcome stands; a later call cannot replace it.
    if (done) return;
    done = true;
    result = code;
    if (multi && easy && attached) curl_multi_remove_handle(multi, easy);
    // Only the link to the multi handle is cut. The easy handle remains until Reset, so its
    // transfer figures can still be queried.
    attached = false;
  }

  DWORD Error() const { return ownError ? ownError : FromCurl(result); }

  bool TimedOut() {
    ownError = ERROR_INTERNET_TIMEOUT;
    Finish(CURLE_OPERATION_TIMEDOUT);
    return false;
  }

  // Request body bytes the peer has taken: those handed to the connection less
  // those still in its send queue. An upload larger than the local buffers then
  // moves for as long as the peer takes it, not only while the buffers fill, and a
  // slow link's last buffered bytes are no silence.
  uint64_t UploadTaken() const {
    curl_off_t up = 0;
    if (easy) curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
    uint64_t taken = static_cast<uint64_t>(up > 0 ? up : 0);
    // With 100000 bytes handed over and 30000 still queued, 70000 count as taken. The queue can
    // also hold request headers, so the subtraction is limited to keep the unsigned value from
    // wrapping.
    int queued = 0;
    if (sock != CURL_SOCKET_BAD && ::ioctl(sock, SIOCOUTQ, &queued) == 0 && queued > 0)
      taken -= std::min<uint64_t>(taken, static_cast<uint64_t>(queued));
    return taken;
  }

  // Bytes moved both ways so far.
  uint64_t Moved() const { return bodyBytes + UploadTaken(); }

  // False when the whole-exchange bounds are exceeded; waitedMs is the time this
  // wait has spent on the connection since the last check.
  bool WithinBounds(uint64_t waitedMs) {
    // The deadline is clock time from Send onwards, so unlike the progress window it includes time
    // the caller spends between reads.
    if (totalMs && std::chrono::steady_clock::now() >= deadline) return false;
    if (!minBytes || !windowMs) return true;
    windowWaitedMs += waitedMs;
    if (windowWaitedMs < windowMs) return true;
    const uint64_t moved = Moved();
    // With minBytes 1000 and windowMs 10000, a window that began at 5000 bytes fails if only 5800
    // have moved after 10000 ms of waiting; at 6000 it passes and the next window begins there.
    if (moved - windowStartBytes < minBytes) return false;
    windowWaitedMs = 0;
    windowStartBytes = moved;
    return true;
  }

  // Runs the transfer until `reached` holds or it ends. False when nothing moved
  // on the connection for idleMs once it was connected (the transfer is then over).
  template <typename Pred>
  bool Pump(Pred reached, uint32_t idleMs) {
    using Clock = std::chrono::steady_clock;
    // Each call starts its own idle clock, so a pause between two reads by the caller does not
    // count as silence from the peer.
    auto last = Clock::now();
    auto lastCheck = last;
    uint64_t lastActivity = activity;
    // An impossible value, so the first round counts as movement.
    curl_off_t lastUp = -1;
    uint64_t lastTaken = 0;
    while (!done && !reached()) {
      // An abort returns false, as a timeout does. Failures that curl reports end the loop with
      // true instead, so callers also have to look at done and result.
      if (abortFlag && abortFlag->load()) {
        ownError = ERROR_INTERNET_OPERATION_CANCELLED;
        Finish(CURLE_ABORTED_BY_CALLBACK);
        return false;
      }
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        ownError = ERROR_INTERNET_INTERNAL_ERROR;
        Finish(CURLE_FAILED_INIT);
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) Finish(msg->data.result);
      }
      // Tested again after the callbacks have run, so that data already in hand is returned
      // without another wait.
      if (done || reached()) break;
      curl_off_t up = 0;
      curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
      const uint64_t taken = UploadTaken();
      const auto now = Clock::now();
      // Until the connection is up the clock is restarted in every round; curl's own connect
      // timeout limits that phase.
      if (activity != lastActivity || up != lastUp || taken != lastTaken || !connected) {
        lastActivity = activity;
        lastUp = up;
        lastTaken = taken;
        last = now;
      }
      const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
      if (connected && idle >= static_cast<long long>(idleMs)) return TimedOut();
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastCheck).count();
      lastCheck = now;
      if (!WithinBounds(static_cast<uint64_t>(waited))) return TimedOut();
      long wait = 100;
      curl_multi_timeout(multi, &wait);
      // A negative value means curl has no timer set. The 100 ms limit bounds each wait, so the
      // abort flag and the time limits are looked at regularly.
      if (wait < 0 || wait > 100) wait = 100;
      // Shortens the wait to the idle time left, but at least 1 ms: with 30000 allowed and 29950
      // passed, it waits at most 50 ms.
      if (connected) wait = std::min<long>(wait, std::max<long long>(1, idleMs - idle));
      if (wait > 0) curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
    }
    // The last wait counts too: a peer whose every byte comes within one wait would
    // otherwise never be measured against the minimum progress.
    windowWaitedMs += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastCheck).count());
    return true;
  }
};

Request::Request(Flavour flavour, WStr agent) : m(std::make_unique<Impl>()) {
  GlobalInit();
  m->flavour = flavour;
  m->agent = text::ToUtf8(agent);
}

Request::~Request() { Close(); }

Flavour Request::GetFlavour() const { return m->flavour; }

bool Request::Open(WStr method, WStr host, uint16_t port, WStr path, bool secure) {
  // Drops the previous exchange along with its timeouts, proxy, header lines and abort flag, so
  // those have to be set after Open.
  Close();
  if (!ValidHost(std::u16string(host)) && !(host.find(u':') != WStr::npos && host.find(u'/') == WStr::npos))
    return Fail(ERROR_INTERNET_INVALID_URL);
  if (port == 0) return Fail(ERROR_INTERNET_INVALID_URL);
  m->method = text::ToUtf8(method);
  std::string h = text::ToUtf8(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  std::string p = text::ToUtf8(path);
  if (p.empty() || p[0] != '/') p = "/" + p;
  m->url = std::string(secure ? "https://" : "http://") + h + ":" + std::to_string(port) + p;
  m->host = std::u16string(host);
  m->opened = true;
  return true;
}

void Request::SetTimeouts(const Timeouts& t) { m->timeouts = t; }

// Zero means no limit and is kept apart, since the machine setting would otherwise turn it into
// one.
void Request::SetTotalTimeout(uint32_t totalMs) { m->totalMs = totalMs ? EffectiveTimeout(totalMs, totalMs) : 0; }

// A zero in either value switches the check off.
void Request::SetMinimumProgress(uint32_t minBytes, uint32_t windowMs) {
  m->minBytes = minBytes;
  m->windowMs = windowMs ? EffectiveTimeout(windowMs, windowMs) : 0;
}

void Request::SetAbortFlag(const std::atomic<bool>* flag) { m->abortFlag = flag; }

void Request::SetStatusCallback(StatusCallback callback) { m->onStatus = std::move(callback); }

void Request::SetProxy(const Proxy& proxy) {
  // An empty server name means a direct connection.
  m->hasProxy = !proxy.server.empty();
  m->proxy = proxy;
}

void Request::BypassProxyCache() {
  AddHeaders("Pragma: no-cache\r\nCache-Control: no-cache", true);
}

// Takes several lines separated by LF or CR LF and skips those that are blank or have no colon.
// With ifNew a line is dropped if its name is already present; otherwise it is added beside the
// earlier one, not in its place. Send copies the lines into curl's list, so later additions do not
// reach that request.
void Request::AddHeaders(std::string_view lines, bool ifNew) {
  size_t pos = 0;
  while (pos < lines.size()) {
    size_t end = lines.find('\n', pos);
    if (end == std::string_view::npos) end = lines.size();
    std::string line(lines.substr(pos, end - pos));
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (Trim(line).empty() || line.find(':') == std::string::npos) continue;
    const std::string name = HeaderName(line);
    if (name.empty()) continue;
    bool present = false;
    for (const auto& have : m->lines)
      if (EqualsNoCaseA(HeaderName(have), name)) present = true;
    if (ifNew && present) continue;
    m->lines.push_back(line);
  }
}

// Returns once the request body has been handed to the connection or an answer has begun, not when
// the exchange is over. One Send is allowed per Open, and a failed one also uses it up.
bool Request::Send(const void* body, size_t size) {
  if (!m->opened || m->started) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  m->started = true;
  m->easy = curl_easy_init();
  m->multi = curl_multi_init();
  if (!m->easy || !m->multi) return Fail(ERROR_INTERNET_INTERNAL_ERROR);
  CURL* e = m->easy;
  curl_easy_setopt(e, CURLOPT_URL, m->url.c_str());
  // Keeps curl from using signals for timeouts, which would affect the whole process when several
  // threads are running.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is returned to the caller as an ordinary answer with its status and Location
  // header.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, m->agent.c_str());
  // Without this, the proxy's reply to a CONNECT would reach OnHeader and look like an answer from
  // the server.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(EffectiveTimeout(m->timeouts.connectMs, kDefaultConnectMs)));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, m.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, m.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::OnConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, m.get());
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Impl::OnSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, m.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::OnCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, m.get());

  if (m->method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m->method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // The POST option below supplies the body handling, and this replaces only the verb, so a PUT,
    // for example, is sent with the body in the same way.
    if (m->method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m->method.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The size must be set before the body is copied: otherwise curl would measure the body as a
    // null-terminated string and cut binary data at its first zero byte.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    // Copied: a proxy hand-shake sends the body again after Send has returned.
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, size ? static_cast<const char*>(body) : "");
  }
  m->bodySize = size;

  // Our own headers only: none of curl's Content-Type, Expect or Accept.
  bool hasType = false, hasAccept = false;
  for (const auto& line : m->lines) {
    const std::string name = HeaderName(line);
    hasType = hasType || EqualsNoCaseA(name, "Content-Type");
    hasAccept = hasAccept || EqualsNoCaseA(name, "Accept");
    m->slist = curl_slist_append(m->slist, line.c_str());
  }
  // A name followed by a colon and no value tells curl to leave out its own header of that name.
  if (!hasType) m->slist = curl_slist_append(m->slist, "Content-Type:");
  if (!hasAccept) m->slist = curl_slist_append(m->slist, "Accept:");
  // With an Expect header curl could hold a larger body back while it waits for the server's
  // interim answer.
  m->slist = curl_slist_append(m->slist, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, m->slist);

  if (m->hasProxy) {
    std::string host = text::ToUtf8(m->proxy.server);
    // An IPv6 proxy address needs brackets, or its colons would run into the port.
    if (host.find(':') != std::string::npos && host[0] != '[') host = "[" + host + "]";
    m->proxyUrl = "http://" + host + ":" + std::to_string(m->proxy.port);
    curl_easy_setopt(e, CURLOPT_PROXY, m->proxyUrl.c_str());
    std::string bypass = text::ToUtf8(m->proxy.bypass);
    std::string list;
    size_t pos = 0;
    // Turns a Windows-style bypass list into curl's comma-separated one: "a.com;<local> b.com"
    // becomes "a.com,b.com". The <local> marker is a Windows convention, not a host name. The loop
    // ends because pos goes to size + 1 after the last item.
    while (pos <= bypass.size()) {
      size_t end = bypass.find_first_of("; \t,", pos);
      if (end == std::string::npos) end = bypass.size();
      const std::string item = bypass.substr(pos, end - pos);
      if (!item.empty() && item != "<local>") list += (list.empty() ? "" : ",") + item;
      pos = end + 1;
    }
    m->noProxy = list;
    curl_easy_setopt(e, CURLOPT_NOPROXY, m->noProxy.c_str());
    if (!m->proxy.user.empty()) {
      m->proxyUser = text::ToUtf8(m->proxy.user);
      m->proxyPassword = text::ToUtf8(m->proxy.password);
      curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, m->proxyUser.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, m->proxyPassword.c_str());
      // With several schemes allowed, curl chooses one that the proxy offers. The WinInet flavour
      // permits both; otherwise the caller's authScheme decides, with Basic as the fallback.
      unsigned long auth = CURLAUTH_BASIC;
      if (m->flavour == Flavour::WinInet)
        auth = CURLAUTH_BASIC | CURLAUTH_NTLM;
      else if (m->proxy.authScheme == kAuthNtlm)
        auth = CURLAUTH_NTLM;
      curl_easy_setopt(e, CURLOPT_PROXYAUTH, auth);
    }
  } else {
    // An empty proxy also keeps curl from reading one from the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }

  if (m->onStatus) m->onStatus(10, m->hasProxy ? m->proxy.server : m->host);
  // Only consulted when totalMs is not zero. It is set before the handle is added, so connecting
  // counts towards the total.
  m->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m->totalMs);
  if (curl_multi_add_handle(m->multi, e) != CURLM_OK) return Fail(ERROR_INTERNET_INTERNAL_ERROR);
  m->attached = true;
  const uint32_t idle = EffectiveTimeout(m->timeouts.sendMs, kDefaultSendReceiveMs);
  Impl* s = m.get();
  // The predicate ends the wait at the first sign of an answer, since a server may reply before it
  // has read the whole body. Without a body the wait ends as soon as the connection is up.
  const bool inTime = m->Pump(
      [s] {
        if (s->bodyStarted || s->headersDone) return true;
        if (!s->connected) return false;
        curl_off_t up = 0;
        curl_easy_getinfo(s->easy, CURLINFO_SIZE_UPLOAD_T, &up);
        return static_cast<uint64_t>(up) >= s->bodySize;
      },
      idle);
  if (!inTime) return Fail(m->Error());
  // If the headers arrived before the transfer failed, the answer can still be queried, and the
  // error surfaces when the body is read.
  if (m->done && m->result != CURLE_OK && !m->headersDone) return Fail(m->Error());
  return true;
}

bool Request::ReceiveResponse() {
  if (!m->started) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  Impl* s = m.get();
  const uint32_t idle = EffectiveTimeout(m->timeouts.receiveMs, kDefaultSendReceiveMs);
  // The headers alone are not enough, because a proxy's challenge also completes a header block
  // before the real answer arrives. An answer without a body ends this wait by finishing the
  // transfer.
  if (!m->Pump([s] { return s->bodyStarted && s->headersDone; }, idle)) return Fail(m->Error());
  if (!m->headersDone || m->status == 0) {
    // Prefers the transfer's own error; the invalid-response code is for an exchange that gave no
    // usable status without such an error.
    if (m->done && m->result != CURLE_OK) return Fail(m->Error());
    return Fail(ERROR_HTTP_INVALID_SERVER_RESPONSE);
  }
  return true;
}

bool Request::QueryStatus(DWORD& status) const {
  if (!m->headersDone || m->status == 0) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  status = m->status;
  return true;
}

// Returns the first header of that name with blanks around the value removed; further ones of the
// same name are not reported.
bool Request::QueryHeader(std::string_view name, std::string& value) const {
  if (!m->headersDone) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  for (const auto& line : m->answerHeaders) {
    if (!EqualsNoCaseA(HeaderName(line), name)) continue;
    value = Trim(std::string_view(line).substr(line.find(':') + 1));
    return true;
  }
  return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
}

bool Request::QueryContentLength(uint64_t& length) const {
  std::string v;
  if (!QueryHeader("Content-Length", v)) return false;
  // Nineteen digits at most keep the value below 10000000000000000000, which fits in 64 bits, so
  // stoull cannot throw.
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos)
    return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
  length = std::stoull(v);
  return true;
}

// Waits until at least one body byte is buffered or the transfer ends. True with zero available
// means the body is complete.
bool Request::QueryDataAvailable(DWORD& available) {
  available = 0;
  if (!m->headersDone) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  if (m->Buffered() == 0 && !m->done) {
    if (m->paused) {
      // Cleared before resuming, because curl may deliver the held bytes during the call, and
      // OnBody may then set the flag again.
      m->paused = false;
      curl_easy_pause(m->easy, CURLPAUSE_CONT);
    }
    Impl* s = m.get();
    const uint32_t idle = EffectiveTimeout(m->timeouts.receiveMs, kDefaultSendReceiveMs);
    if (!m->Pump([s] { return s->Buffered() > 0; }, idle)) return Fail(m->Error());
  }
  // Bytes that arrived before a failure are handed out first; the error is reported only when the
  // buffer is empty.
  if (m->Buffered() > 0) {
    available = static_cast<DWORD>(std::min<size_t>(m->Buffered(), 0x7FFFFFFF));
    return true;
  }
  if (m->result != CURLE_OK) return Fail(m->Error());
  return true;
}

// May return fewer bytes than asked for, so callers repeat it until it succeeds with a count of
// zero.
bool Request::ReadData(void* buffer, DWORD size, DWORD* got) {
  *got = 0;
  DWORD available = 0;
  if (!QueryDataAvailable(available)) return false;
  const size_t n = std::min<size_t>(available, size);
  if (n) std::memcpy(buffer, m->buffer.data() + m->bufferPos, n);
  m->bufferPos += n;
  // Once everything has been read the buffer starts again at the front, so it does not grow with
  // the length of the body.
  if (m->bufferPos == m->buffer.size()) {
    m->buffer.clear();
    m->bufferPos = 0;
  }
  *got = static_cast<DWORD>(n);
  return true;
}

void Request::Close() {
  // Has to come before the Impl is replaced, because curl's handles still point to it and nothing
  // else releases them.
  m->Reset();
  const Flavour f = m->flavour;
  // The flavour, agent and status callback belong to the Request rather than to one exchange, so
  // they move into the new state.
  std::string agent = std::move(m->agent);
  StatusCallback onStatus = std::move(m->onStatus);
  m = std::make_unique<Impl>();
  m->flavour = f;
  m->agent = std::move(agent);
  m->onStatus = std::move(onStatus);
}

}  // namespace http
