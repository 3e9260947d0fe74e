/*
 * Writes and reads the network filter driver's connection record at fixed offsets, each field
 * starting where the one before ends: 4 + 260 * 2 = 524 for the port, 528 + 100 * 2 = 728 for the
 * whole record.
 */
#include "realtime/FwConnectionRecord.h"

#include "common/WireBytes.h"

namespace {
constexpr size_t kPathAt = 4;
constexpr size_t kPortAt = 524;
constexpr size_t kRemoteAt = 528;
}  // namespace

void FwConnectionRecord::Encode(std::vector<uint8_t>& out) const {
  out.assign(kSize, 0);
  wire::StoreText(out.data() + kPathAt, kPathUnits, path);
  wire::StoreI32(out.data() + kPortAt, port);
  wire::StoreText(out.data() + kRemoteAt, kRemoteUnits, remote);
}

bool FwConnectionRecord::Decode(const uint8_t* data, size_t size) {
  if (!data || size < kSize) return false;
  path = wire::LoadText(data + kPathAt, kPathUnits);
  port = wire::LoadI32(data + kPortAt);
  remote = wire::LoadText(data + kRemoteAt, kRemoteUnits);
  return true;
}
