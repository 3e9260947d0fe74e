// The schedule list reader on arbitrary bytes: it either rejects them or yields a
// list that stores and loads back to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/ScheduleListFile.h"
#include "platform/archive/Archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CArchive in(std::span<const uint8_t>(data, size));
  ScheduleListFile list;
  if (!list.Serialize(in)) return 0;
  CArchive out;
  if (!list.Serialize(out)) std::abort();
  CArchive back(out.Buffer());
  ScheduleListFile again;
  if (!again.Serialize(back) || again.GetRecords() != list.GetRecords() || !back.AtEnd()) std::abort();
  return 0;
}
