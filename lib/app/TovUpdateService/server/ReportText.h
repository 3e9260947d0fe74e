#pragma once
// Helpers of the report bodies the update service formats by hand.
#include "platform/text/Text.h"

namespace report {

// A value as it goes between the quotes of a body: '"' and the control characters
// are escaped as JSON does, so a name can neither end the string nor add members.
// A run of backslashes before such an escape or at the end is doubled, so it cannot
// swallow the escape or the closing quote; other backslashes stay as they stand: the
// server reads paths such as C:\dir with them.
CString JsonText(WStr value);

// The current local time as "%Y%m%d%H%M%S".
CString NowStamp();

}  // namespace report
