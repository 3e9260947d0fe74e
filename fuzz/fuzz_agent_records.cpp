// The agent's records the update service reads on arbitrary bytes: the first byte
// picks "ReportTmp" ('R'), else "user_proxy.dat" or "user_info.dat"; the rest is
// the file. Whatever loads
// stores back to a record that loads to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/ProxyInfo.h"
#include "host/UserInfoRecord.h"
#include "server/ReportUpdate.h"
#include "platform/archive/Archive.h"

namespace {

template <typename Record, typename Same>
void RoundTrip(std::span<const uint8_t> body, Same same) {
  Record r;
  CArchive in(body);
  if (!r.Serialize(in)) return;
  CArchive out;
  r.Serialize(out);
  Record again;
  CArchive back(out.Buffer());
  if (!again.Serialize(back) || !same(r, again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  if (data[0] == 'R') {
    RoundTrip<ReportData>(body, [](const ReportData& a, const ReportData& b) {
      return a.strTitle == b.strTitle && a.strMail == b.strMail && a.strMessage == b.strMessage &&
             a.strFilePath == b.strFilePath;
    });
  } else if (data[0] % 2 == 0) {
    RoundTrip<UserProxyRecord>(body, [](const UserProxyRecord& a, const UserProxyRecord& b) {
      return a.strVersion == b.strVersion && a.nProxyType == b.nProxyType && a.strSid == b.strSid &&
             a.strServer == b.strServer && a.nPort == b.nPort && a.strUserName == b.strUserName;
    });
  } else {
    RoundTrip<UserInfoRecord>(body, [](const UserInfoRecord& a, const UserInfoRecord& b) {
      return a.strVersion == b.strVersion && a.strUserName == b.strUserName;
    });
  }
  return 0;
}
