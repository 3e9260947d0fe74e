#pragma once
// The machine identifier: the user key the management server knows this PC by, an
// upper-case MD5 of the processor id, the first disk's identity and the MAC. The
// disk identity is the model and serial number of its ATA IDENTIFY data, else the
// disk's signature.
//
// A key is stored only when it has something of the PC in it: with no usable part
// at all it would be the digest of nothing, shared by every such PC, so none is
// stored and the server refuses the PC rather than merging it with others.
#include <cstdint>
#include <vector>

#include "common/ServerConnectionTable.h"
#include "common/StringTriple.h"
#include "platform/text/Text.h"

class KxoATAPI {
 public:
  static constexpr size_t kIdentifySize = 512;

  // The IDENTIFY DEVICE data of the first disk and, with a triple, its model,
  // firmware revision and serial number without blanks.
  static bool GetIdentifyDevice(std::vector<uint8_t>& buffer, StringTriple* triple);
  // The same checks and texts over data already read.
  static bool ParseIdentify(const std::vector<uint8_t>& buffer, StringTriple* triple);
  // The bit number of the highest ATA major version word 80 names; the version text.
  static int GetAtaMajorVersion(uint16_t word80, CString& text);
  // Swaps the two bytes of every word of the field.
  static void SwapStringBytes(size_t count, uint8_t* text);
  static void RemoveBlanks(CString& s);
};

namespace TovUtil {

// With compute: the key of the PC's parts (the record filled); "" when no part is
// usable. Without: the stored UserKey.
CString GetUserKey(bool compute, UserKeyInfo& info);
// Keeps a pinned key (UserKeyFix 1) or computes and stores the key.
void UpdateUserKey(UserKeyInfo& info);

}  // namespace TovUtil
