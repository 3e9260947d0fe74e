// The network filter driver's connection record (728 bytes) on arbitrary answers,
// and the change batches of the driver-less watcher: whatever comes, the readers
// stay inside the bytes and a decoded record encodes back to its own layout.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/fs/ChangeWatcher.h"
#include "realtime/FwConnectionRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FwConnectionRecord r;
  if (r.Decode(data, size)) {
    if (r.path.size() >= FwConnectionRecord::kPathUnits + 1 || r.remote.size() >= FwConnectionRecord::kRemoteUnits + 1)
      __builtin_trap();
    std::vector<uint8_t> again;
    r.Encode(again);
    if (again.size() != FwConnectionRecord::kSize) __builtin_trap();
  }
  std::vector<wfs::FileNotifyRecord> records;
  wfs::DecodeFileNotify(data, size, records);
  return 0;
}
