#include "server/ReportText.h"

#include "common/DateUtil.h"

namespace report {

CString JsonText(WStr value) {
  static const char16_t kHex[] = u"0123456789abcdef";
  CString out;
  out.reserve(value.size());
  for (const char16_t c : value) {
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
  return out;
}

CString NowStamp() { return DateUtil::FormatNow(u"%Y%m%d%H%M%S"); }

}  // namespace report
