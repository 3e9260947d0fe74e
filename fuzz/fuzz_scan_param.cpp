// The scan-parameter file and the on-demand scan pipe's messages as the service
// reads them: nothing read past what arrived, no allocation sized from a count,
// and whatever decodes stores again to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/OndemandMessages.h"
#include "ondemand/ScanParamFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> in(data, data + size);
  ScanParamFile p;
  if (p.Parse(in)) {
    CArchive ar;
    p.Serialize(ar);
    ScanParamFile back;
    if (!back.Parse(ar.Buffer()) || back.mode != p.mode || back.options != p.options ||
        back.targets.size() != p.targets.size())
      std::abort();
  }
  CString path;
  ondemand_msg::DecodeScanStart(in.data(), in.size(), path);
  int32_t v;
  ondemand_msg::DecodeInt(in.data(), in.size(), DEF_PMID_SCAN_STATUS_CHANG, v);
  ondemand_msg::RestoreFile r;
  if (ondemand_msg::RestoreFile::Decode(in.data(), in.size(), r) && r.path.size() > 261) std::abort();
  return 0;
}
