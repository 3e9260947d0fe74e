// The record readers of the protection data on arbitrary bytes: treatment log,
// quarantine item, typed exclusion list, complemented text list and the upload
// request message. The first byte chooses the reader.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/archive/Archive.h"
#include "protection/ExclusionListFile.h"
#include "protection/IORansomExclude.h"
#include "protection/LogUpdateRequest.h"
#include "protection/QuarantineInfoRecord.h"
#include "protection/TreatmentLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      TreatmentLog log;
      CArchive ar(body);
      if (log.Serialize(ar)) {
        CArchive out;
        log.Serialize(out);
      }
      break;
    }
    case 1: {
      QuarantineInfoRecord q;
      q.Parse(body);
      break;
    }
    case 2: {
      ExclusionListFile list;
      CArchive ar(body);
      list.Serialize(ar);
      CArchive out;
      list.Serialize(out);
      break;
    }
    case 3: {
      const CString text = CIORansomExclude::Decode(std::vector<uint8_t>(body.begin(), body.end()));
      CIORansomExclude::Encode(text);
      break;
    }
    case 4: {
      CString path;
      LogUpdateRequest::Decode(body.data(), body.size(), path);
      break;
    }
  }
  return 0;
}
