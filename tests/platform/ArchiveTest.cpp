/*
 * Pins the byte format that CArchive writes and checks that a loading CArchive reads the same
 * bytes back. Most tests store values into one archive, compare its buffer with literal bytes,
 * then load from that buffer, either through a span over it or by taking it over with TakeBuffer.
 * The stream holds no type marks for scalars, so reads have to follow the order of the writes.
 * Other tests feed hand-made damaged input, where a failed read clears its output and leaves the
 * archive failed for later reads.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/archive/Archive.h"
#include "platform/fs/FileSystem.h"
#include "support/MachineRoot.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Puts the low byte of each code unit first and adds no terminator, which is how string text is
// expected after its length prefix.
Bytes Utf16Le(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  return b;
}

TEST(Archive, ScalarsAreLittleEndian) {
  CArchive ar;
  ar.WriteByte(0xAB);
  ar.WriteBool(true);
  ar.WriteWord(0x1234);
  ar.WriteShort(-2);
  ar.WriteDword(0xDEADBEEF);
  ar.WriteLong(-1);
  ar.WriteInt64(0x0102030405060708LL);
  ar.WriteDouble(1.0);
  // Low byte first throughout: 0x1234 gives 34 12 and -2 gives FE FF. The double 1.0 has the bit
  // pattern 0x3FF0000000000000, so its last two bytes are F0 3F.
  const Bytes want = {0xAB, 0x01, 0x34, 0x12, 0xFE, 0xFF, 0xEF, 0xBE, 0xAD, 0xDE, 0xFF, 0xFF, 0xFF, 0xFF,
                      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  ASSERT_EQ(ar.Buffer(), want);

  CArchive in{std::span<const uint8_t>(want)};
  BYTE b;
  bool f;
  WORD w;
  int16_t sh;
  DWORD d;
  LONG l;
  INT64 q;
  double dbl;
  EXPECT_TRUE(in.ReadByte(b) && in.ReadBool(f) && in.ReadWord(w) && in.ReadShort(sh) && in.ReadDword(d) &&
              in.ReadLong(l) && in.ReadInt64(q) && in.ReadDouble(dbl));
  EXPECT_EQ(b, 0xAB);
  EXPECT_TRUE(f);
  EXPECT_EQ(w, 0x1234);
  EXPECT_EQ(sh, -2);
  EXPECT_EQ(d, 0xDEADBEEFu);
  EXPECT_EQ(l, -1);
  EXPECT_EQ(q, 0x0102030405060708LL);
  EXPECT_EQ(dbl, 1.0);
  EXPECT_TRUE(in.AtEnd());
  EXPECT_TRUE(in.Ok());
}

// The wide form with each of the three length sizes, byte for byte.
TEST(Archive, WideStringForms) {
  // The tag FF FE FF marks wide text, and the length after it counts code units, not bytes. Below
  // 255 it is one byte; otherwise FF leads to a 16-bit length, so 300 (0x012C) becomes FF 2C 01. A
  // 16-bit 0xFFFE would look like the tag itself, so from there on FF FF leads to a 32-bit length.
  struct Case {
    size_t units;
    Bytes prefix;
  } cases[] = {
      {0, {0xFF, 0xFE, 0xFF, 0x00}},
      {5, {0xFF, 0xFE, 0xFF, 0x05}},
      {254, {0xFF, 0xFE, 0xFF, 0xFE}},
      {255, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0x00}},
      {300, {0xFF, 0xFE, 0xFF, 0xFF, 0x2C, 0x01}},
      {0xFFFD, {0xFF, 0xFE, 0xFF, 0xFF, 0xFD, 0xFF}},
      {0xFFFE, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
      {0x10000, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.units);
    std::u16string s(c.units, u'\0');
    // Every seventh unit gets a non-zero high byte, starting with 0x0161 at index 0. Plain ASCII
    // would not show a high byte that was dropped.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(u'a' + i % 26 + (i % 7 == 0 ? 0x100 : 0));
    CArchive ar;
    ar.WriteString(s);
    EXPECT_EQ(ar.Buffer(), Concat({c.prefix, Utf16Le(s)}));

    CArchive in(ar.TakeBuffer());
    CString back;
    EXPECT_TRUE(in.ReadString(back));
    EXPECT_EQ(back, s);
    EXPECT_TRUE(in.AtEnd());
  }
}

TEST(Archive, VersionStringBytes) {
  CArchive ar;
  ar.WriteString(u"6.000");
  EXPECT_EQ(ar.Buffer(), (Bytes{0xFF, 0xFE, 0xFF, 0x05, '6', 0, '.', 0, '0', 0, '0', 0, '0', 0}));
}

TEST(Archive, NarrowStringForms) {
  // Same length steps as the wide form but without the tag, and here the length counts bytes.
  // 70000 is 0x00011170, stored as 70 11 01 00 after the three FF bytes.
  struct Case {
    size_t len;
    Bytes prefix;
  } cases[] = {
      {0, {0x00}},
      {3, {0x03}},
      {254, {0xFE}},
      {255, {0xFF, 0xFF, 0x00}},
      {0xFFFD, {0xFF, 0xFD, 0xFF}},
      {0xFFFE, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
      {70000, {0xFF, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const std::string s(c.len, 'x');
    CArchive ar;
    ar.WriteStringA(s);
    EXPECT_EQ(ar.Buffer(), Concat({c.prefix, Bytes(s.begin(), s.end())}));

    // Both read directions accept the narrow form.
    CArchive in(std::span<const uint8_t>(ar.Buffer()));
    CString wide;
    EXPECT_TRUE(in.ReadString(wide));
    EXPECT_EQ(wide, std::u16string(c.len, u'x'));
    // A second loader is needed because the first has already read to its end. Both view the
    // buffer of ar, which therefore has to outlive them.
    CArchive in2(std::span<const uint8_t>(ar.Buffer()));
    std::string narrow;
    EXPECT_TRUE(in2.ReadStringA(narrow));
    EXPECT_EQ(narrow, s);
  }
}

TEST(Archive, NarrowTextIsTakenInTheAnsiCodePage) {
  CArchive ar;
  ar.WriteStringA(text::ToAnsi(u"Grüße"));
  ar.WriteString(u"Grüße");
  // The reads are crossed on purpose: the narrow string is read as wide and the wide one as
  // narrow, so each has to be converted through the ANSI code page. The non-ASCII letters make a
  // plain widening of UTF-8 bytes fail.
  CArchive in(ar.TakeBuffer());
  CString a;
  std::string b;
  ASSERT_TRUE(in.ReadString(a));
  ASSERT_TRUE(in.ReadStringA(b));
  EXPECT_EQ(a, u"Grüße");
  EXPECT_EQ(b, text::ToAnsi(u"Grüße"));
}

TEST(Archive, ByteArrayAndComplementedString) {
  CArchive ar;
  ar.WriteComplementedString(u"ab");
  ar.WriteComplementedString(u"");
  // A complemented string is a byte array of inverted UTF-16 units. Two letters make a count of 4,
  // and 'a' (0x0061) becomes 0xFF9E, stored as 9E FF. An empty string is just the zero count.
  EXPECT_EQ(ar.Buffer(), (Bytes{0x04, 0x00, 0x9E, 0xFF, 0x9D, 0xFF, 0x00, 0x00}));

  // Count 0xFFFF and above takes the long form.
  for (size_t n : {size_t{0xFFFE}, size_t{0xFFFF}}) {
    // The 16-bit value 0xFFFF announces a 32-bit count, so an array of exactly that size can't use
    // the short form. Its prefix is six bytes, against two for 0xFFFE.
    SCOPED_TRACE(n);
    CArchive big;
    big.WriteByteArray(Bytes(n, 7));
    const Bytes& out = big.Buffer();
    if (n < 0xFFFF) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + 2), (Bytes{0xFE, 0xFF}));
      EXPECT_EQ(out.size(), n + 2);
    } else {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}));
      EXPECT_EQ(out.size(), n + 6);
    }
    CArchive in{std::span<const uint8_t>(out)};
    Bytes back;
    EXPECT_TRUE(in.ReadByteArray(back));
    EXPECT_EQ(back, Bytes(n, 7));
  }

  CArchive in(ar.TakeBuffer());
  // The old text shows that a read replaces the target instead of appending to it. The second read
  // does the same with "ab" and an empty result.
  CString s = u"junk";
  EXPECT_TRUE(in.ReadComplementedString(s));
  EXPECT_EQ(s, u"ab");
  EXPECT_TRUE(in.ReadComplementedString(s));
  EXPECT_EQ(s, u"");
}

TEST(Archive, ComplementedStringDropsAnOddLastByte) {
  // The count of 3 covers one whole unit, 9E FF, which inverts to 'a', and a lone 9D. Half a unit
  // is dropped and is not an error.
  const Bytes data = {0x03, 0x00, 0x9E, 0xFF, 0x9D};
  CArchive in{std::span<const uint8_t>(data)};
  CString s;
  EXPECT_TRUE(in.ReadComplementedString(s));
  EXPECT_EQ(s, u"a");
}

// Short reads and absurd counts fail cleanly, and the failure sticks.
TEST(Archive, BadInputFails) {
  // The cut cases promise more than they hold: "wide text cut" declares three units, six bytes,
  // and has five. The absurd ones declare sizes up to 0x7FFFFFFFFFFFFFFF units, so the length has
  // to be checked against the remaining bytes before anything is allocated or multiplied.
  struct Case {
    const char* name;
    Bytes data;
    int kind;  // 0 wide/narrow string, 1 byte array, 2 complemented string
  } cases[] = {
      {"empty", {}, 0},
      {"tag cut", {0xFF, 0xFE}, 0},
      {"wide length cut", {0xFF, 0xFE, 0xFF, 0xFF, 0x01}, 0},
      {"wide text cut", {0xFF, 0xFE, 0xFF, 0x03, 'a', 0, 'b', 0, 'c'}, 0},
      {"wide absurd 32-bit length", {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0x7F, 'a', 0}, 0},
      {"wide absurd 64-bit length",
       {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       0},
      {"narrow text cut", {0x05, 'a', 'b'}, 0},
      {"narrow absurd length", {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80}, 0},
      {"array count cut", {0x01}, 1},
      {"array bytes cut", {0x04, 0x00, 1, 2, 3}, 1},
      {"array absurd count", {0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 1, 2}, 1},
      {"array absurd 64-bit count", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0x40}, 1},
      {"complemented cut", {0x10, 0x00, 0x9E, 0xFF}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CArchive in{std::span<const uint8_t>(c.data)};
    bool ok = true;
    if (c.kind == 0) {
      // Starts with old content, since an output that was empty beforehand could not show that a
      // failed read clears it.
      CString s = u"old";
      ok = in.ReadString(s);
      EXPECT_EQ(s, u"");
    } else if (c.kind == 1) {
      Bytes b{9};
      ok = in.ReadByteArray(b);
      EXPECT_TRUE(b.empty());
    } else {
      CString s = u"old";
      ok = in.ReadComplementedString(s);
      EXPECT_EQ(s, u"");
    }
    EXPECT_FALSE(ok);
    EXPECT_FALSE(in.Ok());
    // Sticky: a later read fails even though bytes may remain.
    BYTE b = 1;
    EXPECT_FALSE(in.ReadByte(b));
    EXPECT_EQ(b, 0);
  }
}

TEST(Archive, ShortScalarReadFailsAndZeroes) {
  const Bytes data = {1, 2, 3};
  CArchive in{std::span<const uint8_t>(data)};
  LONG v = 99;
  // A LONG takes four bytes and three are there. The failed read zeroes the value and also leaves
  // nothing remaining, so the three bytes can't be picked up by a smaller read.
  EXPECT_FALSE(in.ReadLong(v));
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(in.Ok());
  EXPECT_EQ(in.Remaining(), 0u);
}

TEST(Archive, MovedLoadingArchiveKeepsItsBytes) {
  // This loader is given the vector itself rather than a span over it. After the move, b has to
  // read from storage that is still valid. The leading 02 is the narrow length of "hi".
  CArchive a(Bytes{0x02, 'h', 'i'});
  CArchive b(std::move(a));
  CString s;
  EXPECT_TRUE(b.ReadString(s));
  EXPECT_EQ(s, u"hi");
}

// The tests above work in memory and need no fixture; this one is for paths on the C: drive.
class ArchiveFileTest : public testsupport::MachineRootTest {};

TEST_F(ArchiveFileTest, StoreAndLoadThroughAFile) {
  CArchive ar;
  ar.WriteString(u"6.000");
  ar.WriteLong(2);
  ASSERT_TRUE(ar.StoreToFile(u"C:\\rec.dat"));

  Bytes bytes;
  ASSERT_TRUE(CArchive::ReadFileBytes(u"C:\\rec.dat", bytes));
  CArchive in(std::move(bytes));
  CString v;
  LONG n = 0;
  EXPECT_TRUE(in.ReadString(v) && in.ReadLong(n));
  EXPECT_EQ(v, u"6.000");
  EXPECT_EQ(n, 2);

  // Failures leave no trace on disk: storing does not create a missing parent folder. An archive
  // built from bytes is in loading mode and refuses to be stored.
  EXPECT_FALSE(CArchive::ReadFileBytes(u"C:\\missing.dat", bytes));
  EXPECT_FALSE(ar.StoreToFile(u"C:\\no such folder\\rec.dat"));
  EXPECT_FALSE(wfs::Exists(u"C:\\no such folder\\rec.dat"));
  CArchive loading(Bytes{1});
  EXPECT_FALSE(loading.StoreToFile(u"C:\\x.dat"));
}

}  // namespace
