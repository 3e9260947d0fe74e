/*
 * Checks MD5 digests in three forms: fed piece by piece through a context, taken from a file, and
 * taken from a buffer in memory. The streaming calls are first held against published vectors and
 * then serve as the reference for the file and buffer helpers on larger data. A context goes
 * through Md5Init, any number of Md5Update calls and Md5Final, after which its digest can be read.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/Md5.h"
#include "platform/fs/FileSystem.h"
#include "platform/text/Format.h"
#include "support/MachineRoot.h"

namespace {

// Gives 32 uppercase digits, the same form the hex helpers return. The two-digit width keeps
// leading zeros: the digest of "a" starts with 0C, not C.
std::u16string Hex(const uint8_t d[16]) {
  std::u16string s;
  for (int i = 0; i < 16; ++i) s += Format(u"%02X", d[i]);
  return s;
}

// RFC 1321, appendix A.5.
const struct {
  std::string input;
  std::u16string digest;
} kVectors[] = {
    {"", u"D41D8CD98F00B204E9800998ECF8427E"},
    {"a", u"0CC175B9C0F1B6A831C399E269772661"},
    {"abc", u"900150983CD24FB0D6963F7D28E17F72"},
    {"message digest", u"F96B697D7CB7938D525A2F31AAF161D0"},
    {"abcdefghijklmnopqrstuvwxyz", u"C3FCD3D76192E4007DFB496CCA67E13B"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", u"D174AB98D277D9F5A5611C2C9F419D9F"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     u"57EDF4A22BE3C955AC49DA2E2107B67A"},
};

TEST(Md5, Rfc1321VectorsInOneAndManyPieces) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.input);
    Md5Context ctx;
    Md5Init(ctx);
    Md5Update(ctx, v.input.data(), v.input.size());
    Md5Final(ctx);
    EXPECT_EQ(Hex(ctx.digest), v.digest);

    // The finished context is used again, so Md5Init has to clear all that the first run left.
    // Single bytes make the 80-character input cross a 64-byte block at an arbitrary call, leaving
    // 16 bytes buffered.
    Md5Init(ctx);
    for (char c : v.input) Md5Update(ctx, &c, 1);
    Md5Final(ctx);
    EXPECT_EQ(Hex(ctx.digest), v.digest);
  }
}

// A zeroed context with these four words must work like one from Md5Init, so callers may rely on
// the state layout and on a zero length count.
TEST(Md5, StartValuesSetByHand) {
  Md5Context ctx{};
  ctx.state[0] = 0x67452301;
  ctx.state[1] = 0xEFCDAB89;
  ctx.state[2] = 0x98BADCFE;
  ctx.state[3] = 0x10325476;
  Md5Update(ctx, "abc", 3);
  Md5Final(ctx);
  EXPECT_EQ(Hex(ctx.digest), u"900150983CD24FB0D6963F7D28E17F72");
}

class FileMd5Test : public testsupport::MachineRootTest {};

TEST_F(FileMd5Test, EmptyLargeAndMissingFiles) {
  // Never initialised here: FileMd5Hex has to start the context itself on each call.
  Md5Context ctx;
  CString hex = u"x";
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\empty.bin", "", 0));
  EXPECT_TRUE(FileMd5Hex(ctx, u"C:\\empty.bin", hex));
  EXPECT_EQ(hex, u"D41D8CD98F00B204E9800998ECF8427E");

  // Several 16384-byte chunks and a short tail.
  std::string big;
  // 40000 bytes make two whole chunks and a tail of 7232.
  for (int i = 0; i < 40000; ++i) big += static_cast<char>(i * 31);
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\big.bin", big.data(), big.size()));
  Md5Context ref;
  Md5Init(ref);
  Md5Update(ref, big.data(), big.size());
  Md5Final(ref);
  // The name differs in case from the one written, so the file must be found regardless of case.
  EXPECT_TRUE(FileMd5Hex(ctx, u"C:\\BIG.bin", hex));
  EXPECT_EQ(hex, Hex(ref.digest));

  // A stale value is put back so that the check proves a failed call empties the output.
  hex = u"x";
  EXPECT_FALSE(FileMd5Hex(ctx, u"C:\\missing.bin", hex));
  EXPECT_EQ(hex, u"");
  EXPECT_FALSE(FileMd5Hex(ctx, u"C:\\", hex));  // a folder cannot be read
  EXPECT_EQ(hex, u"");
}

}  // namespace

namespace {

TEST(BufferMd5Hex, Rfc1321VectorsEmptyAndNull) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.input);
    CString out = u"stale";
    EXPECT_TRUE(BufferMd5Hex(v.input.data(), v.input.size(), out));
    EXPECT_EQ(out, v.digest);
  }
  CString out = u"stale";
  // A real pointer with length 0 is valid empty input and gives the empty digest, while a null
  // pointer with a nonzero length fails and clears the output.
  const char none[1] = {0};
  EXPECT_TRUE(BufferMd5Hex(none, 0, out));
  EXPECT_EQ(out, u"D41D8CD98F00B204E9800998ECF8427E");
  out = u"stale";
  EXPECT_FALSE(BufferMd5Hex(nullptr, 10, out));
  EXPECT_TRUE(out.empty());
}

TEST(BufferMd5Hex, BuffersAcrossThePieceSizeMatchTheFileDigest) {
  // Around the 16384-byte pieces and the 64-byte blocks.
  for (size_t n : {16383u, 16384u, 16385u, 3 * 16384u + 55u}) {
    SCOPED_TRACE(n);
    std::string data(n, '\0');
    // The shifted term adds 128 from one 16384-byte piece to the next, so neighbouring pieces
    // differ and a repeated or swapped one changes the digest.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 131 + (i >> 7));
    Md5Context ctx;
    Md5Init(ctx);
    for (char c : data) Md5Update(ctx, &c, 1);
    Md5Final(ctx);
    CString out;
    ASSERT_TRUE(BufferMd5Hex(data.data(), data.size(), out));
    EXPECT_EQ(out, Hex(ctx.digest));
  }
}

}  // namespace
