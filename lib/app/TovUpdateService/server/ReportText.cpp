#include "server/ReportText.h"

#include "common/DateUtil.h"

namespace report {

namespace {

bool NeedsEscape(char16_t c) { return c == u'"' || c < 0x20; }

}  // namespace

CString JsonText(WStr value) {
  static const char16_t kHex[] = u"0123456789abcdef";
  CString out;
  out.reserve(value.size());
  size_t slashes = 0;  // the run of backslashes before the current character
  for (const char16_t c : value) {
    if (c == u'\\') {
      ++slashes;
      continue;
    }
    // A run that meets an escape would swallow it: it is doubled there; elsewhere
    // it stays as the server reads paths.
    out.append(NeedsEscape(c) ? 2 * slashes : slashes, u'\\');
    slashes = 0;
    if (c == u'"') {
      out += u"\\\"";
    } else if (c < 0x20) {
      switch (c) {
        case u'\n': out += u"\\n"; break;
        case u'\r': out += u"\\r"; break;
        case u'\t': out += u"\\t"; break;
        default:
          out += u"\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
    } else {
      out += c;
    }
  }
  // ... and at the end it would swallow the closing quote.
  out.append(2 * slashes, u'\\');
  return out;
}

CString NowStamp() { return DateUtil::FormatNow(u"%Y%m%d%H%M%S"); }

}  // namespace report
