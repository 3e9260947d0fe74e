/*
 * Takes the signature file through its writer and its reader: what FormatSigFile makes of the
 * standard set must come back from ParseSigFile intact, and damaged variants of that same text
 * must be refused with the output vector still empty.
 */
#include <gtest/gtest.h>

#include "SigFile.h"

namespace {

TEST(SigFileTest, StandardSetRoundTripsAndCarriesTheTestStringOnlyAsHex) {
  const std::string eicar = tovscan::EicarTestString();
  ASSERT_EQ(eicar.size(), 68u);
  const std::string file = tovscan::FormatSigFile(tovscan::StandardSignatures());
  // This fragment is part of the test string, so a pattern written in plain text would be found
  // here.
  EXPECT_EQ(file.find("EICAR-STANDARD"), std::string::npos);
  std::vector<tovscan::Signature> sigs;
  ASSERT_TRUE(tovscan::ParseSigFile(file, sigs));
  ASSERT_EQ(sigs.size(), 1u);
  EXPECT_EQ(sigs[0].pattern, eicar);
  EXPECT_EQ(sigs[0].name, "EICAR-Test-File");
}

TEST(SigFileTest, DamagedFilesAreRejected) {
  const std::string good = tovscan::FormatSigFile(tovscan::StandardSignatures());
  // Flipping one bit keeps the length, so the reader has to notice changed content and not a
  // missing byte.
  auto flip = [&](size_t at) {
    std::string s = good;
    s[at] ^= 0x01;
    return s;
  };
  const size_t end = good.rfind("END ");
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"header only", "TOVSIG 1\n"},
      {"byte flipped in a pattern", flip(good.size() / 2)},
      {"no END line", good.substr(0, end)},
      {"cut inside END", good.substr(0, good.size() - 3)},
      {"data after END", good + "x"},
      {"wrong version", "TOVSIG 2" + good.substr(8)},
      {"no signatures", tovscan::FormatSigFile({})},
  };
  for (const auto& [what, data] : cases) {
    std::vector<tovscan::Signature> sigs;
    EXPECT_FALSE(tovscan::ParseSigFile(data, sigs)) << what;
    EXPECT_TRUE(sigs.empty()) << what;
  }
}

}  // namespace
