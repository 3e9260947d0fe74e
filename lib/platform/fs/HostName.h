#pragma once
// Host names and their one Windows form. A Linux name is any bytes but '/' and NUL;
// a Windows name is UTF-16 without control characters and without " * : < > ? \ |.
// Each byte a Windows name cannot hold (those characters, and every byte that is not
// part of well-formed UTF-8) becomes the private-use character U+F000 plus the byte,
// and a host name that already holds one of those private-use characters has it
// spelled byte by byte the same way. So every host name has exactly one Windows form,
// the form maps back to the same bytes, and no two host names share a form: a file is
// never scanned, treated or logged under another file's name. Pure text, no look at
// the file system.
#include <string>
#include <string_view>

#include "platform/text/Text.h"

namespace wfs {

// The private-use character that stands for a byte of a host name.
constexpr char16_t kHostByteBase = 0xF000;

// The Windows form of a host name; '/' of a relative host path becomes '\'.
std::u16string FromHostName(std::string_view host);
// The host bytes of a Windows name; '\' and '/' become '/', so a relative Windows path
// maps component by component. Characters outside the private-use stand-ins are UTF-8
// (an unpaired surrogate, which no host name gives, as U+FFFD).
std::string ToHostName(WStr win);
// Whether the text names one entry of a folder: not empty, not "." or "..", no
// separator and no NUL (which would end the host name early).
bool IsSingleName(WStr name);

}  // namespace wfs
