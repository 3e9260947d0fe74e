/*
 * Builds the seven constant profiles that tell CHttpExchange how each sender's POST is made,
 * logged and judged. Each builder function starts from the defaults of ExchangeProfile, sets what
 * its sender does differently, and fills one AttemptProfile per transport. The step rules in those
 * attempts matter beyond the log: the code they give after a WinHTTP failure decides whether Run
 * repeats with NTLM (3) or goes on to WinInet (1). The finished profiles hold pointers to string
 * literals only, so they can be copied freely while they are built.
 */
#include "common/HttpProfiles.h"

#include <initializer_list>
#include <utility>

namespace {

using S = HttpStep;
using R = ErrorRule;

// Replaces the whole rule of each listed step, lines included, and leaves the others as they came
// in. A step listed twice keeps the later rule. The profile is taken and returned by value, so
// calls nest: With goes around Quiet, because Quiet on the outside would wipe the rules With had
// set.
AttemptProfile With(AttemptProfile a, std::initializer_list<std::pair<HttpStep, StepRule>> steps) {
  for (const auto& [step, rule] : steps) a.steps[static_cast<size_t>(step)] = rule;
  return a;
}

// Every step of an attempt with one rule and no line.
AttemptProfile Quiet(AttemptProfile a, ErrorRule rule) {
  // The default of a StepRule is ErrorRule::One, so an attempt whose failures must leave the code
  // at 0 has to be passed through Quiet with Keep. Only the steps are overwritten; name, heading,
  // headers and time-out stay.
  for (auto& s : a.steps) s = StepRule{nullptr, nullptr, rule};
  return a;
}

// The WinHTTP attempt of the family: a line per failed step, proxy login
// failures told apart, statuses mapped.
AttemptProfile FamilyWinHttp(AttemptProfile a) {
  // Send and Receive use Login because a proxy can refuse the login at either point: system error
  // 12015 becomes 3, which makes Run try NTLM, and any other error becomes 1, which lets it fall
  // back to WinInet. BadStatus does the same from the status: 407 gives 3, 500 gives 1.
  return With(a, {
                     {S::Session, {u"Error!! : WinHttpOpen() err=%d NG \n", nullptr, R::One}},
                     {S::Url, {u"Error!! : WinHttpCrackUrl() err=%d NG \n", nullptr, R::One}},
                     {S::Connect, {u"Error!! : WinHttpConnect() err=%d NG \n", nullptr, R::One}},
                     {S::Request, {u"Error!! : WinHttpOpenRequest() err=%d NG \n", nullptr, R::One}},
                     {S::Send, {u"Error!! : WinHttpSendRequest() err=%d NG \n", nullptr, R::Login}},
                     {S::Receive, {u"Error!! : WinHttpReceiveResponse() err=%d NG \n", nullptr, R::Login}},
                     {S::StatusQuery, {u"Error!! : WinHttpQueryHeaders() err=%d NG \n", nullptr, R::Login}},
                     {S::BadStatus, {u"Error!! : Http Status Code = %d \n", nullptr, R::Status}},
                     {S::Read, {nullptr, nullptr, R::One}},
                 });
}

// The WinInet attempt of the system-information sender. The class library
// reports a failed send or read by an exception.
AttemptProfile FamilyWinInet(AttemptProfile a) {
  // Receive and StatusQuery are not listed because CHttpExchange::WinInet reports a failed receive
  // as Send and an unreadable status as BadStatus with 0. A line holding "%s" gets the message
  // first and the error number second, so the marks must stay in that order.
  return With(a, {
                     {S::Url, {nullptr, nullptr, R::One}},
                     {S::Connect, {nullptr, nullptr, R::One}},
                     {S::Request, {u"Error!! : pHttpFile = NULL \n", nullptr, R::One}},
                     {S::Send, {u"Error!! : Exception(%s) error no = %d", nullptr, R::Login}},
                     {S::BadStatus, {u"Error!! : Http Status Code = %d \n", nullptr, R::Status}},
                     {S::Read, {nullptr, nullptr, R::One}},
                     {S::Exception, {u"Error!! : Exception(%s) error no = %d", nullptr, R::Login}},
                 });
}

// Header lines are parted by CR LF with none needed after the last. This text goes with the
// WinInet attempts of the deflated bodies; the WinHTTP attempts of those same senders add no
// header lines.
constexpr const char* kOctetHeaders = "Content-Type:application/octet-stream\r\nConnection:Keep-Alive";
constexpr const char* kFormHeader = "Content-Type:application/x-www-form-urlencoded";
constexpr const char* kFormHeaders = "Content-Type:application/x-www-form-urlencoded\r\nConnection:Keep-Alive";
// Run prints this just before the WinInet fallback and only when the code is 1, so a failure that
// ended in 3, 6, 8 or 9 never shows it.
constexpr const char16_t* kWinHttpNg = u"Error!! : WinHttp() NG err=%d \n";
// Shared by the WinInet attempts of SysInfo and Report, so this heading alone does not tell which
// of the two senders wrote a block.
constexpr const char16_t* kServerInfoWinInet =
    u"--- Server Info ----------------------------------------------------------- \n";
// Heads both attempts of Policy and also the WinHTTP attempt of FwReport.
constexpr const char16_t* kPolicyHeading = u"  --- POLICY ------------------------------------------------------ \n";

// The plainest profile: no query, the caller's body, status only, small pace. It sets no
// fallbackLine, so the switch to WinInet shows only through that attempt's own name line. Its
// WinInet attempt maps errors as fully as its WinHTTP one, so a 451 gives 6 over either transport.
ExchangeProfile SysInfo() {
  ExchangeProfile p{"sysinfo"};
  p.winHttp = FamilyWinHttp(AttemptProfile{.name = u"CSysInfoUpdate::WinHttp() \n",
                             .heading = u"  --- Server Info ------------------------------------------------- \n",
                             .block = HttpBlock::WinHttpFull,
                             .timeoutMs = kExchangeTimeoutMs});
  p.winInet = FamilyWinInet(AttemptProfile{.name = u"CSysInfoUpdate::WinInet() \n",
                             .heading = kServerInfoWinInet,
                             .block = HttpBlock::WinInetFull,
                             .timeoutMs = kExchangeTimeoutMs,
                             .headers = kOctetHeaders,
                             .opened = u"** Http Connection OK \n"});
  return p;
}

// When the WinInet fallback fails too, Run returns false while Error() is 0: the attempt resets
// the code and its Keep rules leave it there. The sender must therefore go by Run's result, not by
// the code alone. The attempt names are those of Policy as well; the headings tell the two apart
// in the log.
ExchangeProfile DbInfo() {
  ExchangeProfile p{"dbinfo"};
  p.query = HttpQuery::UserKeyAccount;
  p.fallbackLine = kWinHttpNg;
  p.winHttp = FamilyWinHttp(AttemptProfile{.name = u"CPolicyUpdate::WinHttp \n",
                             .heading = u"  --- Sig DB Info ------------------------------------------------ \n",
                             .block = HttpBlock::WinHttpFull,
                             .timeoutMs = kExchangeTimeoutMs});
  // The version report's WinInet attempt never sets an error code.
  p.winInet = With(Quiet(AttemptProfile{.name = u"CPolicyUpdate::WinInet \n",
                          .heading = u"--- DB Ver ---------------------------------------------------------------- \n",
                          .block = HttpBlock::WinInetFull,
                          .timeoutMs = kExchangeTimeoutMs,
                          .headers = kOctetHeaders,
                          .opened = u"** Http Connection OK \n"},
                         R::Keep),
                   {{S::BadStatus, {u"Error!! : StatusCode = %d \n", nullptr, R::Keep}}});
  return p;
}

// A WinInet failure is 1 whatever its cause. A 407 thus gives 3 over WinHTTP, where it starts the
// NTLM retry, but 1 over WinInet, where nothing follows it.
ExchangeProfile Log() {
  ExchangeProfile p{"log"};
  p.pace = HttpPace::Transfer;  // a large backlog may take long to upload on a slow link
  p.query = HttpQuery::UserKeyAccount;
  p.fallbackLine = kWinHttpNg;
  p.winHttp = FamilyWinHttp(AttemptProfile{.name = u"CLogUpdate::WinHttp \n",
                             .heading = u"  --- Log -------------------------------------------------------- \n",
                             .block = HttpBlock::WinHttpFull,
                             .timeoutMs = kExchangeTimeoutMs});
  p.winInet = With(Quiet(AttemptProfile{.name = u"CLogUpdate::WinInet \n",
                          .heading = u"  --- LOG ---------------------------------------------------------------- \n",
                          .block = HttpBlock::WinInetFull,
                          .timeoutMs = kExchangeTimeoutMs,
                          .headers = kOctetHeaders,
                          .opened = u"** Http Connection OK \n"},
                         R::One),
                   {{S::BadStatus, {u"Error!! : StatusCode = %d \n", nullptr, R::One}}});
  return p;
}

// The one profile that reads an answer body, so a 200 is not enough: an empty answer or one over
// the cap fails the attempt at the Read step.
ExchangeProfile Policy() {
  ExchangeProfile p{"policy"};
  p.body = HttpBody::Form;
  p.answer = HttpAnswer::IntoBuffer;
  // Taken from the constant that also sizes the answer buffer, so the two change together. 10,000
  // bytes pass, 10,001 are refused whole.
  p.answerCap = kPolicyAnswerSize;
  p.fallbackLine = kWinHttpNg;
  p.winHttp = FamilyWinHttp(AttemptProfile{.name = u"CPolicyUpdate::WinHttp \n",
                             .heading = kPolicyHeading,
                             .block = HttpBlock::WinHttpFull,
                             .timeoutMs = kExchangeTimeoutMs,
                             .headers = kFormHeader});
  // The code depends on how far the attempt got. A URL or connection failure leaves 0, while from
  // sending onwards failures count: error 12015 gives 3, status 450 gives 8, a failed or oversized
  // read gives 1.
  p.winInet = With(Quiet(AttemptProfile{.name = u"CPolicyUpdate::WinInet \n",
                          .started = u"** Policy Update Start \n",
                          .heading = kPolicyHeading,
                          .block = HttpBlock::WinInetFull,
                          .timeoutMs = kExchangeTimeoutMs,
                          .headers = kFormHeaders,
                          .connected = u"** Server Connection OK \n"},
                         R::Keep),
                   {
                       {S::Connect, {u"Error!! : GetHttpConnection(); \n", nullptr, R::Keep}},
                       {S::Request, {u"Error!! : HTTP OpenRequest NG \n", nullptr, R::Keep}},
                       {S::Send, {u"Error!! : Exception(%s)", nullptr, R::Login}},
                       {S::BadStatus, {u"Error!! : Http Status Code = %d \n", nullptr, R::Status}},
                       {S::Read, {nullptr, nullptr, R::One}},
                       {S::Exception, {u"Error!! : Exception(%s)", nullptr, R::Login}},
                   });
  return p;
}

// The body is the caller's finished multipart text, and the boundary in it must be the headerValue
// passed to Run, which fills "%s" in both header texts. Neither attempt has a name, so the heading
// is the first line each one logs.
ExchangeProfile Report() {
  ExchangeProfile p{"report"};
  p.pace = HttpPace::Transfer;  // a report's attachments may take long to upload
  p.fallbackLine = kWinHttpNg;
  p.winHttp = FamilyWinHttp(AttemptProfile{.heading = u"  --- Report ----------------------------------------------------- \n",
                             .block = HttpBlock::WinHttpShort,
                             .timeoutMs = kExchangeTimeoutMs,
                             .headers = "accept:text/*\r\nConnection:Keep-Alive\r\n"
                                        "content-type:multipart/form-data; boundary=%s\r\n"});
  // Only a bad status sets a code here: 451 gives 6 and 500 gives 1, but a send that times out
  // leaves 0 and logs nothing.
  p.winInet = With(Quiet(AttemptProfile{.heading = kServerInfoWinInet,
                          .block = HttpBlock::WinInetShort,
                          .timeoutMs = kExchangeTimeoutMs,
                          .headers = "accept: text/*\r\nConnection:Keep-Alive\r\n"
                                     "content-type: multipart/form-data; boundary=%s\r\n",
                          .opened = u"** Http Connection OK \n"},
                         R::Keep),
                   {{S::BadStatus, {u"Error!! : Http Status Code = %d \n", nullptr, R::Status}}});
  return p;
}

// The form body is built from the target's user key and account id, so a body handed to Run is
// ignored.
ExchangeProfile Uninstall() {
  ExchangeProfile p{"uninstall"};
  p.body = HttpBody::Form;
  p.fallbackLine = kWinHttpNg;
  p.winHttp = FamilyWinHttp(AttemptProfile{.name = u"CUninstallInfoUpdate::WinHttp() \n",
                             .heading = u"  --- Uninstall Info ----------------------------------------------- \n",
                             .block = HttpBlock::WinHttpFull,
                             .timeoutMs = kExchangeTimeoutMs,
                             .headers = kFormHeader});
  // Used for both Send and Exception. The first line has no "%s" and the second has one, which is
  // how FailStep knows to put the error's message into the second.
  constexpr StepRule kConnectNg{u"Error!! : HTTP connect NG \n", u"  msg : %s \n", R::Keep};
  // No time-outs, and no error code whatever happens.
  p.winInet = With(Quiet(AttemptProfile{.name = u"CUninstallInfoUpdate::WinInet() \n",
                          .started = u"** Uninstall Info Update Start \n",
                          .heading = u"  --- Uninstall Info ---------------------------------------------- \n",
                          .block = HttpBlock::WinInetFull,
                          .headers = kFormHeaders,
                          .connected = u"** Server Connection OK \n"},
                         R::Keep),
                   {
                       {S::Request, {u"Error!! : HTTP OpenRequest NG \n", nullptr, R::Keep}},
                       {S::Send, kConnectNg},
                       {S::BadStatus,
                        {u"Error!! : HTTP status NG (%d)\n", u"Error!! : Http Status Code = %d \n", R::StatusLine}},
                       {S::Exception, kConnectNg},
                   });
  return p;
}

// With HttpFallback::Always the WinInet attempt also follows a proxy failure that NTLM did not
// cure, where the other profiles would stop at 3. No fallbackLine is set, so that switch is not
// logged by itself. The headerValue given to Run becomes the Accept-Language of both attempts.
ExchangeProfile FwReport() {
  ExchangeProfile p{"fwreport"};
  p.query = HttpQuery::UserKeyAccount;
  p.fallback = HttpFallback::Always;
  // No time-outs, no lines, every failure 1 but a proxy's 407.
  p.winHttp = With(Quiet(AttemptProfile{.name = u"CLogUpdate::WinHttp() \n",
                          .heading = kPolicyHeading,
                          .block = HttpBlock::WinHttpFull,
                          .headers = "Accept-Language:%s"},
                         R::One),
                   {{S::BadStatus, {nullptr, nullptr, R::Proxy407}}});
  // WinInet is the last attempt and keeps the code at 0, so a report that failed on both
  // transports ends with Run false and Error() 0. Only a failed send leaves a line; a bad status
  // is silent.
  p.winInet = With(Quiet(AttemptProfile{.name = u"CLogUpdate::WinInet() \n",
                          .heading = u"  --- LOG ---------------------------------------------------------------- \n",
                          .block = HttpBlock::WinInetIndented,
                          .timeoutMs = kFwReportWinInetTimeoutMs,
                          .headers = "Content-Type:application/octet-stream\r\nConnection:Keep-Alive\r\n"
                                     "Accept-Language:%s",
                          .opened = u"** Http Connection OK \n"},
                         R::Keep),
                   {{S::Send, {u"Error!!: SendRequest() \n", nullptr, R::Keep}}});
  return p;
}

}  // namespace

// CHttpExchange keeps a reference to its profile, which holds good because these constants live
// until the program ends. The builders are ordinary functions, so the constants may be filled
// during start-up; a static object in another source file must not run an exchange from its
// constructor. The extern declarations in the header give these const objects external linkage.
const ExchangeProfile kSysInfoProfile = SysInfo();
const ExchangeProfile kDbInfoProfile = DbInfo();
const ExchangeProfile kLogProfile = Log();
const ExchangeProfile kPolicyProfile = Policy();
const ExchangeProfile kReportProfile = Report();
const ExchangeProfile kUninstallProfile = Uninstall();
const ExchangeProfile kFwReportProfile = FwReport();
