#pragma once
// CSysInfoUpdate: what the update service knows of the user while nobody is at the
// console (logged off, or on a remote desktop).
#include "platform/text/Text.h"

class CSysInfoUpdate {
 public:
  // The user name of "user_info.dat" while the agent runs; "" otherwise, and when
  // the record cannot be read.
  static CString GetUserName();
};
