// The archive reader on arbitrary bytes: the first byte picks a sequence of reads,
// the rest is the archive. Whatever loads must store back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/Encoding.h"
#include "platform/archive/Archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t program = data[0];
  const std::span<const uint8_t> body(data + 1, size - 1);
  CArchive in(body);
  CArchive out;
  std::vector<bool> stored;  // true: a wide string, false: a byte array
  for (int step = 0; step < 16 && in.Ok() && !in.AtEnd(); ++step) {
    switch ((program >> (step % 4 * 2)) & 3) {
      case 0: {
        CString s;
        if (in.ReadString(s)) {
          out.WriteString(s);
          stored.push_back(true);
        }
        break;
      }
      case 1: {
        std::vector<uint8_t> b;
        if (in.ReadByteArray(b)) {
          out.WriteByteArray(b);
          stored.push_back(false);
        }
        break;
      }
      case 2: {
        CString s;
        if (in.ReadComplementedString(s)) {
          CByteArray bytes;
          StringToComplementBytes(s, bytes);
          CString back;
          ComplementBytesToString(bytes, back);
          if (back != s) std::abort();
        }
        break;
      }
      default: {
        LONG v;
        int16_t sh;
        double d;
        std::string a;
        in.ReadLong(v);
        in.ReadShort(sh);
        in.ReadDouble(d);
        in.ReadStringA(a);
        break;
      }
    }
  }
  // What was stored loads back and stores again to the same bytes.
  CArchive again(std::span<const uint8_t>(out.Buffer()));
  CArchive copy;
  for (bool wide : stored) {
    if (wide) {
      CString s;
      if (!again.ReadString(s)) std::abort();
      copy.WriteString(s);
    } else {
      std::vector<uint8_t> b;
      if (!again.ReadByteArray(b)) std::abort();
      copy.WriteByteArray(b);
    }
  }
  if (!again.AtEnd()) std::abort();
  if (copy.Buffer() != out.Buffer()) std::abort();
  return 0;
}
