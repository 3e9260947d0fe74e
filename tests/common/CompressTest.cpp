/*
 * Checks that buffers are packed into standard zlib streams and unpacked again, with zlib's own
 * uncompress as an independent reader. Good input is taken through both directions; damaged, empty
 * or too strongly compressed input must be refused, with nothing left in the output.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "common/Compress.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Compress, RoundTrips) {
  std::string noisy;
  // A fixed start value gives the same noise on every run. The unsigned product wraps at 32 bits,
  // and the top byte is taken because the low bits of such a generator repeat quickly.
  uint32_t x = 1;
  for (int i = 0; i < 100000; ++i) {
    x = x * 1103515245 + 12345;
    noisy += static_cast<char>(x >> 24);
  }
  std::string lines;
  for (int i = 0; lines.size() < 70000; ++i) lines += "line " + std::to_string(i * 7919) + "\r\n";
  for (const std::string& s : {std::string(), std::string("a"), lines, noisy}) {
    SCOPED_TRACE(s.size());
    std::vector<uint8_t> z;
    size_t zlen = 0;
    ASSERT_TRUE(CompressBuffer(s.size(), reinterpret_cast<const uint8_t*>(s.data()), z, zlen));
    EXPECT_EQ(z.size(), zlen);
    ASSERT_GE(zlen, 2u);
    EXPECT_EQ(z[0], 0x78);  // a zlib (RFC 1950) header
    EXPECT_EQ(z[1], 0xDA);  // best compression

    // Any zlib reader takes it.
    std::vector<uint8_t> plain(s.size() + 1);
    // Holds the capacity on the way in and the real length on the way out.
    uLongf plen = plain.size();
    ASSERT_EQ(uncompress(plain.data(), &plen, z.data(), zlen), Z_OK);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<long>(plen)), s);

    std::vector<uint8_t> back;
    size_t blen = 0;
    ASSERT_TRUE(UncompressBuffer(zlen, z.data(), back, blen));
    ASSERT_EQ(blen, s.size());
    // One zero byte follows the data and is not counted in the length.
    ASSERT_EQ(back.size(), blen + 1);
    EXPECT_EQ(back[blen], 0);
    EXPECT_EQ(std::string(back.begin(), back.begin() + static_cast<long>(blen)), s);
  }
}

TEST(Compress, BadStreamsFailWithNoOutput) {
  std::vector<uint8_t> z;
  size_t zlen = 0;
  const std::string text(5000, 'q');
  ASSERT_TRUE(CompressBuffer(text.size(), reinterpret_cast<const uint8_t*>(text.data()), z, zlen));

  // A zlib stream ends in a four-byte checksum: cutting six bytes also takes two bytes before it,
  // while flipping a bit of the last byte spoils only the checksum.
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"cut short", std::vector<uint8_t>(z.begin(), z.end() - 6)},
      {"not zlib", Bytes("plain text, not a stream")},
      {"bad checksum", [&] { auto c = z; c.back() ^= 1; return c; }()},
      {"header only", std::vector<uint8_t>(z.begin(), z.begin() + 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled beforehand, to show that a failure clears both the buffer and the length.
    std::vector<uint8_t> out{1, 2};
    size_t len = 7;
    EXPECT_FALSE(UncompressBuffer(c.data.size(), c.data.data(), out, len));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(len, 0u);
  }
  std::vector<uint8_t> out;
  size_t len = 0;
  EXPECT_FALSE(UncompressBuffer(0, nullptr, out, len));
}

// More than 100 times the input is refused rather than cut.
TEST(Compress, InflateLimitIsHundredTimesTheInput) {
  for (size_t size : {size_t{1000}, size_t{20000}, size_t{2000000}}) {
    const std::string text(size, '\0');
    std::vector<uint8_t> z;
    size_t zlen = 0;
    ASSERT_TRUE(CompressBuffer(text.size(), reinterpret_cast<const uint8_t*>(text.data()), z, zlen));
    std::vector<uint8_t> out;
    size_t len = 0;
    // The expected result follows from the real compressed size: a stream of 20 bytes may unpack
    // to 2000 bytes at most.
    EXPECT_EQ(UncompressBuffer(zlen, z.data(), out, len), size <= 100 * zlen) << zlen;
  }
}

}  // namespace
