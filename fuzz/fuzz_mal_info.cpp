// The agent messages of the real-time result pipe as a receiver decodes them: a
// decoded message encodes to one that decodes to the same fields, and nothing is
// read past what arrived.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/MalInfoMessage.h"

namespace {

bool Same(const MalInfoMessage& a, const MalInfoMessage& b) {
  return a.no == b.no && a.action == b.action && a.category == b.category && a.kind == b.kind &&
         a.malwareName == b.malwareName && a.path == b.path && a.notifyOnly == b.notifyOnly &&
         a.detectTime == b.detectTime && a.realTime == b.realTime && a.engineFlag == b.engineFlag &&
         a.engineFlag2 == b.engineFlag2 && a.autoTreat == b.autoTreat;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so a read past the end is caught by the sanitizer.
  const std::vector<uint8_t> in(data, data + size);
  MalInfoMessage m;
  if (MalInfoMessage::Decode(in.data(), in.size(), m)) {
    if (m.malwareName.size() > 261 || m.path.size() > 261) std::abort();
    const std::vector<uint8_t> again = m.Encode();
    MalInfoMessage back;
    if (!MalInfoMessage::Decode(again.data(), again.size(), back)) std::abort();
    // A field filled to its end without a zero is cut to 260 units when encoded.
    MalInfoMessage cut = m;
    if (cut.malwareName.size() > 260) cut.malwareName.resize(260);
    if (cut.path.size() > 260) cut.path.resize(260);
    if (!Same(cut, back)) std::abort();
  }
  TreatResultMessage t;
  if (TreatResultMessage::Decode(in.data(), in.size(), t)) {
    const std::vector<uint8_t> again = t.Encode();
    TreatResultMessage back;
    if (!TreatResultMessage::Decode(again.data(), again.size(), back) || back.result != t.result ||
        back.restart != t.restart || back.no != t.no)
      std::abort();
  }
  ScanTreatMessage s;
  if (ScanTreatMessage::Decode(in.data(), in.size(), s)) {
    if (in.size() < ScanTreatMessage::kSize) std::abort();
    const std::vector<uint8_t> again = s.Encode();
    ScanTreatMessage back;
    if (!ScanTreatMessage::Decode(again.data(), again.size(), back) || back.no != s.no ||
        back.treatType != s.treatType)
      std::abort();
  }
  return 0;
}
