/*
 * Carries out one POST as a profile describes it and decides which transport is tried next. Run
 * calls WinHttp and WinInet, which each split the URL, log the target, open and set up a request,
 * send the body and judge the status. A failing step goes through FailStep, which logs it and
 * turns it into m_nError, and Run reads that code to choose between an NTLM retry, the WinInet
 * fallback and giving up. Each attempt first resets m_nError and m_answer, so both describe the
 * last attempt only. The proxy scheme is what passes from one attempt to the next, through the
 * target.
 */
#include "common/HttpSender.h"

#include <algorithm>

#include "common/LogFile.h"
#include "platform/text/Format.h"

namespace {

constexpr const char16_t* kAgent = u"Vantrel/6.0";
// Service types of the class library's URL parser, as they are logged.
constexpr int kServiceHttp = 3;
constexpr int kServiceHttps = 4104;
// The class library cuts an exception's message to this many characters.
constexpr size_t kMaxExceptionText = 1024;

// The step is the index into the array, which has HttpStep::Count entries, so Count itself must
// not be passed.
const StepRule& RuleOf(const AttemptProfile& a, HttpStep s) { return a.steps[static_cast<size_t>(s)]; }

// The profile's text serves as the format and the caller's value only as its argument, so caller
// data must not be moved into the header text.
std::string HeaderText(const char* headers, const std::string& value) {
  if (!headers) return std::string();
  return FormatA(headers, value);
}

// Called once the URL is split and before the connection is opened, so the log shows the target
// even when connecting fails. The port printed is the target's, the one the request really uses,
// not the one in the URL.
void LogBlock(const AttemptProfile& a, const ExchangeTarget& t, const http::Url& u, const CString& url) {
  if (a.heading) CLogFile::Print(a.heading);
  // Any scheme other than https is logged as plain HTTP, 3.
  const int service = u.scheme == http::kSchemeHttps ? kServiceHttps : kServiceHttp;
  switch (a.block) {
    case HttpBlock::WinHttpFull:
    case HttpBlock::WinHttpShort:
      CLogFile::Print(u"  strServer     = %s \n", u.host);
      CLogFile::Print(u"  usPort        = %d \n", t.usPort);
      if (a.block == HttpBlock::WinHttpFull) CLogFile::Print(u"  strAccountID  = %s \n", t.strAccountID);
      CLogFile::Print(u"  strURL        = %s \n", u.path);
      if (a.block == HttpBlock::WinHttpFull) CLogFile::Print(u"  strUserKey    = %s \n", t.strUserKey);
      CLogFile::Print(u"  ----------------------------------------------------------------- \n");
      break;
    // The label strURL means the whole URL in the WinInet blocks but only the path in the WinHTTP
    // ones; here the path is under strObject.
    case HttpBlock::WinInetFull:
      CLogFile::Print(u"strServer     = %s \n", u.host);
      CLogFile::Print(u"nPort         = %d \n", t.usPort);
      CLogFile::Print(u"AccountID     = %s \n", t.strAccountID);
      CLogFile::Print(u"strURL        = %s \n", url);
      CLogFile::Print(u"dwServiceType = %d \n", service);
      CLogFile::Print(u"strObject     = %s \n", u.path);
      CLogFile::Print(u"UserKey       = %s \n", t.strUserKey);
      CLogFile::Print(u"--------------------------------------------------------------------------- \n");
      break;
    case HttpBlock::WinInetShort:
      CLogFile::Print(u"strURL        = %s \n", url);
      CLogFile::Print(u"dwServiceType = %d \n", service);
      CLogFile::Print(u"strServer     = %s \n", u.host);
      CLogFile::Print(u"strObject     = %s \n", u.path);
      CLogFile::Print(u"nPort         = %d \n", t.usPort);
      CLogFile::Print(u"--------------------------------------------------------------------------- \n");
      break;
    case HttpBlock::WinInetIndented:
      CLogFile::Print(u"  strServer     = %s \n", u.host);
      CLogFile::Print(u"  nPort         = %d \n", t.usPort);
      CLogFile::Print(u"  strAccountID  = %s \n", t.strAccountID);
      CLogFile::Print(u"  strURL        = %s \n", url);
      CLogFile::Print(u"  dwServiceType = %d \n", service);
      CLogFile::Print(u"  strObject     = %s \n", u.path);
      CLogFile::Print(u"  strUserKey    = %s \n", t.strUserKey);
      CLogFile::Print(u"  ------------------------------------------------------------------------- \n");
      break;
  }
}

// A timeoutMs of 5000 gives {5000, 5000, 0} for WinInet and 5000 for every step for WinHTTP. With
// 0 the bound set by ApplyPace still holds.
http::Timeouts TimeoutsOf(const AttemptProfile& a, bool winInet) {
  if (!a.timeoutMs) return http::Timeouts{};
  // The class library's session takes connect and send time-outs only.
  return winInet ? http::Timeouts{a.timeoutMs, a.timeoutMs, 0} : http::Timeouts::All(a.timeoutMs);
}

}  // namespace

// The record's bUsed flag is not carried over, so the caller must check it before applying the
// result; ExchangeTarget keeps it as proxyUsed.
http::Proxy ToHttpProxy(const ProxySettings& p) {
  http::Proxy out;
  out.server = p.strServer;
  out.port = p.nPort;
  out.user = p.strUser;
  out.password = p.strPassword;
  out.authScheme = p.nAuthScheme;
  out.bypass = p.strBypass;
  return out;
}

namespace TovUtil {

// The codes steer Run as well as the sender. A 451 gives 6, so most profiles stop there, since the
// server has answered and another transport would not help; an unlisted status such as 408 gives 1
// and leads to the WinInet fallback.
int MapServerStatus(DWORD status) {
  switch (status) {
    case 407:
      CLogFile::Print(u"  Need Proxy authentication \n");
      return kExchangeProxyAuth;
    case 450:
      CLogFile::Print(u"  User account Error \n");
      return kExchangeAccount;
    case 451:
      CLogFile::Print(u"  User key error \n");
      return kExchangeUserKey;
    case 455:
      CLogFile::Print(u"  Other error \n");
      return kExchangeServer;
    default:
      return kExchangeFailure;
  }
}

}  // namespace TovUtil

namespace Util {

// The chosen scheme is written back through the reference, so that Run and later KeepAuthScheme
// see what was really used.
void SetWinHttpProxy(http::Request& request, http::Proxy& proxy) {
  if (proxy.authScheme == http::kAuthNotChosen) proxy.authScheme = http::kAuthBasic;
  request.SetProxy(proxy);
}

// Works on a converted copy, so the scheme has to be copied back to the record by hand; the other
// fields do not change.
void SetWinHttpProxy(http::Request& request, ProxySettings& proxy) {
  http::Proxy p = ToHttpProxy(proxy);
  SetWinHttpProxy(request, p);
  proxy.nAuthScheme = p.authScheme;
}

// Reads block by block until the transport reports nothing more. Success needs at least one byte;
// on each failing path out is left empty, so a partial body is never mistaken for an answer.
bool WinHttpReadAll(http::Request& request, std::vector<uint8_t>& out, size_t limit) {
  out.clear();
  for (;;) {
    DWORD available = 0;
    if (out.size() > limit || !request.QueryDataAvailable(available)) break;
    if (available == 0) return !out.empty();
    // SIZE_MAX is handled apart because limit + 1 would wrap to 0. With a limit of 10,000, 8,192
    // bytes held and 4,096 available, room is 1,809: the buffer reaches 10,001 and the next turn's
    // size test ends the loop as a failure.
    const size_t room = limit == SIZE_MAX ? available : std::min<size_t>(available, limit + 1 - out.size());
    const size_t at = out.size();
    out.resize(at + room);
    DWORD got = 0;
    if (!request.ReadData(out.data() + at, static_cast<DWORD>(room), &got)) break;
    // A read may bring less than was asked for, so the unused tail is cut off before the next
    // block is appended.
    out.resize(at + got);
  }
  out.clear();
  return false;
}

}  // namespace Util

// A small exchange gets a fixed end, a transfer only a floor on its speed: 16,384 bytes per 30
// seconds is about 546 bytes a second, so a slow but moving upload is not cut off.
void ApplyPace(http::Request& request, HttpPace pace) {
  if (pace == HttpPace::Transfer)
    request.SetMinimumProgress(kTransferMinBytes, kTransferWindowMs);
  else
    request.SetTotalTimeout(kSmallExchangeTotalMs);
}

// Only used when the profile reads a body: 10,000 for the policy answer, 65,536 for
// HttpAnswer::All.
size_t CHttpExchange::AnswerLimit() const {
  return m_profile.answer == HttpAnswer::IntoBuffer ? m_profile.answerCap : kMaxAnswerBytes;
}

// The query is appended with its own "?", so strURL must come without one. Key and account id go
// in just as the target holds them.
CString CHttpExchange::RequestUrl(const ExchangeTarget& t) const {
  if (m_profile.query == HttpQuery::UserKeyAccount)
    return t.strURL + u"?userkey=" + t.strUserKey + u"&accountid=" + t.strAccountID;
  return t.strURL;
}

std::vector<uint8_t> CHttpExchange::RequestBody(const ExchangeTarget& t, const std::vector<uint8_t>& body) const {
  if (m_profile.body != HttpBody::Form) return body;
  // Sent as the server has always read it: in the ANSI code page, not percent-encoded.
  const std::string form = text::ToAnsi(Format(u"userkey=%s&accountid=%s", t.strUserKey, t.strAccountID));
  return std::vector<uint8_t>(form.begin(), form.end());
}

// Logs first and sets the code after, so the line MapServerStatus prints follows the step's own
// lines. It returns false without exception, which lets an attempt end with "return
// FailStep(...)".
bool CHttpExchange::FailStep(const AttemptProfile& a, HttpStep step, DWORD error, DWORD status) {
  const StepRule& r = RuleOf(a, step);
  const bool statusStep = step == HttpStep::BadStatus;
  const CString message = http::ErrorText(error).substr(0, kMaxExceptionText);
  // Each line gets its arguments by its kind: a BadStatus line the status, a line with "%s" the
  // message and then the error, the rest the error alone. A new line in a profile must fit one of
  // these.
  for (const char16_t* line : {r.line, r.line2}) {
    if (!line) continue;
    if (statusStep)
      CLogFile::Print(line, status);
    else if (std::u16string_view(line).find(u"%s") != std::u16string_view::npos)
      CLogFile::Print(line, message, error);
    else
      CLogFile::Print(line, error);
  }
  // Keep and StatusLine rely on the attempt having set m_nError to 0 at its start.
  switch (r.rule) {
    case ErrorRule::Keep:
      break;
    case ErrorRule::One:
      m_nError = kExchangeFailure;
      break;
    case ErrorRule::Login:
      m_nError = error == http::ERROR_INTERNET_LOGIN_FAILURE ? kExchangeProxyAuth : kExchangeFailure;
      break;
    case ErrorRule::Status:
      // The range test keeps other statuses away from the mapping: 406 and 456 give 1, 407 gives
      // 3.
      m_nError = status >= 407 && status <= 455 ? TovUtil::MapServerStatus(status) : kExchangeFailure;
      break;
    case ErrorRule::StatusLine:
      if (status >= 407 && status <= 455) TovUtil::MapServerStatus(status);
      break;
    case ErrorRule::Proxy407:
      m_nError = status == 407 ? kExchangeProxyAuth : kExchangeFailure;
      break;
  }
  return false;
}

// After a false result Error() may still be 0, when the last attempt's rules keep the code. A
// successful call may leave a changed proxy scheme in target, which the sender can save with
// KeepAuthScheme.
bool CHttpExchange::Run(ExchangeTarget& target, const std::vector<uint8_t>& body, const std::string& headerValue) {
  m_nError = kExchangeOk;
  m_attempts.clear();
  // Asked after each failed WinHTTP attempt, because an abort makes the attempt fail like any
  // network error and would otherwise start the next one.
  const auto aborted = [&target] { return target.pAbort && target.pAbort->load(); };
  if (target.bWinInetOnly) return WinInet(target, body, headerValue);
  if (WinHttp(target, body, headerValue)) return true;
  if (aborted()) return false;
  // The scheme test limits this to one retry: a target that already came with NTLM would only
  // repeat the same login.
  if (m_nError == kExchangeProxyAuth && target.proxy.authScheme != http::kAuthNtlm) {
    target.proxy.authScheme = http::kAuthNtlm;
    if (WinHttp(target, body, headerValue)) return true;
    if (aborted()) return false;
  }
  // The code tested is that of the latest WinHTTP attempt. For example, 407 gives 3, the NTLM
  // retry then gets 500 and gives 1, and WinInet runs; had the retry given 3 again, only
  // HttpFallback::Always would go on.
  if (m_profile.fallback == HttpFallback::Always || m_nError == kExchangeFailure) {
    if (m_profile.fallbackLine && m_nError == kExchangeFailure) CLogFile::Print(m_profile.fallbackLine, m_nError);
    return WinInet(target, body, headerValue);
  }
  return false;
}

bool CHttpExchange::WinHttp(ExchangeTarget& t, const std::vector<uint8_t>& body, const std::string& headerValue) {
  const AttemptProfile& a = m_profile.winHttp;
  m_attempts.push_back("WinHttp");
  if (a.name) CLogFile::Print(a.name);
  if (a.started) CLogFile::Print(a.started);
  m_nError = kExchangeOk;
  m_answer.clear();

  const CString url = RequestUrl(t);
  http::Url u;
  // The system error is read as an argument, before FailStep runs, so its logging cannot overwrite
  // the value.
  if (!http::CrackUrl(url, u)) return FailStep(a, HttpStep::Url, win::GetLastError());
  LogBlock(a, t, u, url);
  http::Request request(http::Flavour::WinHttp, kAgent);
  // The caller's port, not the URL's.
  if (!request.Open(u"POST", u.host, t.usPort, u.path, u.scheme == http::kSchemeHttps))
    return FailStep(a, HttpStep::Connect, win::GetLastError());
  // Time-outs, pace, abort flag, proxy and headers all go onto the opened request before Send, so
  // that they apply to it.
  request.SetTimeouts(TimeoutsOf(a, false));
  ApplyPace(request, m_profile.pace);
  request.SetAbortFlag(t.pAbort);
  if (t.proxyUsed) Util::SetWinHttpProxy(request, t.proxy);
  if (a.headers) request.AddHeaders(HeaderText(a.headers, headerValue));
  // Kept in a local because Send is given a pointer into it.
  const std::vector<uint8_t> payload = RequestBody(t, body);
  if (!request.Send(payload.data(), payload.size())) return FailStep(a, HttpStep::Send, win::GetLastError());
  if (!request.ReceiveResponse()) return FailStep(a, HttpStep::Receive, win::GetLastError());
  DWORD status = 0;
  if (!request.QueryStatus(status)) return FailStep(a, HttpStep::StatusQuery, win::GetLastError());
  // Only 200 counts; 201 or 204 fail as well. The error is passed as 0 since the transport itself
  // worked.
  if (status != 200) return FailStep(a, HttpStep::BadStatus, 0, status);
  if (m_profile.answer != HttpAnswer::Status) {
    std::vector<uint8_t> all;
    // An answer over its bound fails too (WinHttpReadAll stops one byte past it).
    if (!Util::WinHttpReadAll(request, all, AnswerLimit())) return FailStep(a, HttpStep::Read, win::GetLastError());
    // Filled only after a complete read, so Answer() is empty after a failed attempt.
    m_answer = std::move(all);
  }
  return true;
}

// Follows the steps of WinHttp but reports fewer kinds of failure and leaves the target's proxy
// scheme untouched. Run returns its result directly, so a proxy refusal here is not retried.
bool CHttpExchange::WinInet(ExchangeTarget& t, const std::vector<uint8_t>& body, const std::string& headerValue) {
  const AttemptProfile& a = m_profile.winInet;
  m_attempts.push_back("WinInet");
  if (a.name) CLogFile::Print(a.name);
  if (a.started) CLogFile::Print(a.started);
  m_nError = kExchangeOk;
  m_answer.clear();

  const CString url = RequestUrl(t);
  http::Url u;
  if (!http::CrackUrl(url, u, 0x7FFFFFFF, 0x7FFFFFFF)) return FailStep(a, HttpStep::Url, win::GetLastError());
  LogBlock(a, t, u, url);
  http::Request request(http::Flavour::WinInet, kAgent);
  if (!request.Open(u"POST", u.host, t.usPort, u.path, u.scheme == http::kSchemeHttps))
    return FailStep(a, HttpStep::Connect, win::GetLastError());
  // Both lines follow the one successful Open; a profile sets whichever its sender logs.
  if (a.connected) CLogFile::Print(a.connected);
  if (a.opened) CLogFile::Print(a.opened);
  request.SetTimeouts(TimeoutsOf(a, true));
  // The pace bound also covers reading the answer, for which the session has no time-out of its
  // own.
  ApplyPace(request, m_profile.pace);
  request.SetAbortFlag(t.pAbort);
  if (t.proxyUsed) {
    // The session's named proxy; the credentials answer whichever scheme it asks for.
    http::Proxy p = t.proxy;
    request.SetProxy(p);
  }
  if (a.headers) request.AddHeaders(HeaderText(a.headers, headerValue), true);
  const std::vector<uint8_t> payload = RequestBody(t, body);
  // The class library's send returns once the answer's headers are in.
  if (!request.Send(payload.data(), payload.size()) || !request.ReceiveResponse())
    return FailStep(a, HttpStep::Send, win::GetLastError());
  DWORD status = 0;
  // The class library leaves the status 0 when it cannot be read: a bad status.
  if (!request.QueryStatus(status)) status = 0;
  if (status != 200) return FailStep(a, HttpStep::BadStatus, 0, status);
  if (m_profile.answer != HttpAnswer::Status) {
    std::vector<uint8_t> all;
    const size_t limit = AnswerLimit();
    char block[4096];
    for (;;) {
      DWORD got = 0;
      // One byte past the bound tells an answer too large, which is refused rather than cut off.
      const size_t room = std::min<size_t>(sizeof block, limit + 1 - all.size());
      // A transport failure in the middle of the body is reported as Exception, while Read stands
      // for an answer that arrived but is too large or empty.
      if (!request.ReadData(block, static_cast<DWORD>(room), &got))
        return FailStep(a, HttpStep::Exception, win::GetLastError());
      if (got == 0) break;
      all.insert(all.end(), block, block + got);
      if (all.size() > limit) return FailStep(a, HttpStep::Read, 0);
    }
    // An empty body is a failure only when the caller wants it in a buffer; with HttpAnswer::All
    // it passes here, though WinHttpReadAll refuses it.
    if (m_profile.answer == HttpAnswer::IntoBuffer && all.empty()) return FailStep(a, HttpStep::Read, 0);
    m_answer = std::move(all);
  }
  return true;
}
