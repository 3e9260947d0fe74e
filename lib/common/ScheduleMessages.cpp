/*
 * Builds and parses the schedule pipe's two messages, each a type number at offset 0, the total
 * size at offset 4 and the payload from offset 8. A decoder checks pointer, type and size before
 * it reads the payload, and leaves its output untouched when it returns false.
 */
#include "common/ScheduleMessages.h"

#include "common/WireBytes.h"

namespace schedule_msg {
namespace {
constexpr size_t kHeader = 8;
constexpr uint32_t kRunSize = 12;
}  // namespace

std::vector<uint8_t> EncodeUserName(const CString& user) {
  // The extra unit is the terminating zero, which the zero fill supplies: a three-letter name
  // takes 8 + 4 * 2 = 16 bytes.
  const uint32_t size = static_cast<uint32_t>(kHeader + (user.size() + 1) * 2);
  std::vector<uint8_t> b(size, 0);
  wire::StoreI32(b.data(), DEF_PMID_SCHEDULE_USER_NAME);
  wire::StoreU32(b.data() + 4, size);
  for (size_t i = 0; i < user.size(); ++i) wire::StoreU16(b.data() + kHeader + 2 * i, user[i]);
  return b;
}

bool DecodeUserName(const uint8_t* data, size_t size, CString& user) {
  if (!data || size < kHeader || wire::LoadI32(data) != DEF_PMID_SCHEDULE_USER_NAME ||
      wire::LoadU32(data + 4) != size)
    return false;
  user = wire::LoadText(data + kHeader, (size - kHeader) / 2);
  return true;
}

std::vector<uint8_t> EncodeRun(int32_t number) {
  std::vector<uint8_t> b(kRunSize, 0);
  wire::StoreI32(b.data(), DEF_PMID_SCHEDULE_RUN);
  wire::StoreU32(b.data() + 4, kRunSize);
  wire::StoreI32(b.data() + kHeader, number);
  return b;
}

bool DecodeRun(const uint8_t* data, size_t size, int32_t& number) {
  if (!data || size != kRunSize || wire::LoadI32(data) != DEF_PMID_SCHEDULE_RUN || wire::LoadU32(data + 4) != kRunSize)
    return false;
  number = wire::LoadI32(data + kHeader);
  return true;
}

}  // namespace schedule_msg
