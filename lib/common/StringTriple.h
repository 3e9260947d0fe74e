#pragma once
// Three strings: a patch-list row, a patcher's list entry, the machine identifier's parts.
#include "platform/text/Text.h"

struct StringTriple {
  CString first;
  CString second;
  CString third;
};
