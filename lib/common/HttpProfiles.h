#pragma once
// The exchange profiles of the server senders: one constant per sender, all of
// them in HttpProfiles.cpp as one table, so what the senders do differently can
// be read side by side.
//
//   profile            server call                     body               answer
//   kSysInfoProfile    .../updateChk                   deflated JSON      status
//   kDbInfoProfile     .../updateOK?userkey=&accountid= deflated JSON     status
//   kLogProfile        .../userLog?userkey=&accountid= deflated JSON      status
//   kPolicyProfile     .../policyChk/                  userkey/accountid form  body (10,000 bytes)
//   kReportProfile     .../setReportInfo               multipart (header value: the boundary)
//   kUninstallProfile  .../uninstallOK                 userkey/accountid form  status
//   kFwReportProfile   .../fwDangerMail?userkey=&accountid= deflated text (header value: "en" or "ja")
#include "common/HttpSender.h"

extern const ExchangeProfile kSysInfoProfile;
extern const ExchangeProfile kDbInfoProfile;
extern const ExchangeProfile kLogProfile;
extern const ExchangeProfile kPolicyProfile;
extern const ExchangeProfile kReportProfile;
extern const ExchangeProfile kUninstallProfile;
extern const ExchangeProfile kFwReportProfile;

// The size of the policy answer buffer.
constexpr size_t kPolicyAnswerSize = 10000;
// The family's time-out of every network step, and the firewall report's WinInet one.
constexpr uint32_t kExchangeTimeoutMs = 10000;
constexpr uint32_t kFwReportWinInetTimeoutMs = 5000;
