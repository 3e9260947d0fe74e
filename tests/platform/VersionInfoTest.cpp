#include <gtest/gtest.h>

#include "platform/pe/VersionInfo.h"
#include "support/VersionResourceBuilder.h"

namespace {

using testsupport::VersionResourceBuilder;
using testsupport::VersionTable;

std::vector<uint8_t> SampleBlock() {
  return VersionResourceBuilder::Block(
      {{0x0411, 0x04B0, {{u"ProductVersion", u"6.0.1.2"}}},
       {0x0409, 0x04B0, {{u"FileVersion", u"6.0.3.4"}, {u"ProductVersion", u"6.0.5.6"}, {u"Empty", u""}}}},
      {{0x0411, 0x04B0}, {0x0409, 0x04B0}});
}

TEST(VersionInfoTest, ReadsTheVersionResourceOfAnImage) {
  pe::PeImage img;
  ASSERT_TRUE(img.Parse(VersionResourceBuilder::Image(SampleBlock())));
  std::vector<uint8_t> block;
  ASSERT_TRUE(pe::FindVersionResource(img, block));
  EXPECT_EQ(block, SampleBlock());
  pe::VersionInfo vi;
  ASSERT_TRUE(vi.Parse(block));
  EXPECT_EQ(vi.Translations(), (std::vector<std::pair<uint16_t, uint16_t>>{{0x0411, 0x04B0}, {0x0409, 0x04B0}}));
  std::u16string s;
  ASSERT_TRUE(vi.QueryString(u"\\StringFileInfo\\040904b0\\FileVersion", s));
  EXPECT_EQ(s, u"6.0.3.4");
  ASSERT_TRUE(vi.QueryString(u"\\STRINGFILEINFO\\040904B0\\productversion", s));
  EXPECT_EQ(s, u"6.0.5.6");
  ASSERT_TRUE(vi.QueryString(u"\\StringFileInfo\\040904b0\\Empty", s));
  EXPECT_EQ(s, u"");
  EXPECT_FALSE(vi.QueryString(u"\\StringFileInfo\\041104b0\\FileVersion", s));
  pe::VsFixedFileInfo fixed;
  ASSERT_TRUE(vi.FixedInfo(fixed));
  EXPECT_EQ(fixed.fileVersionMS, 0x00010002u);
  EXPECT_EQ(fixed.fileVersionLS, 0x00030004u);
}

TEST(VersionInfoTest, ImagesWithoutAVersionResource) {
  testsupport::PeBuilder b;
  pe::PeImage img;
  ASSERT_TRUE(img.Parse(b.Build()));
  std::vector<uint8_t> block;
  EXPECT_FALSE(pe::FindVersionResource(img, block));
  EXPECT_EQ(win::GetLastError(), pe::ERROR_RESOURCE_TYPE_NOT_FOUND);
}

// Patches a 32-bit value inside the resource section of an image built from block.
std::vector<uint8_t> Patched(size_t sectionOffset, uint32_t value) {
  auto img = VersionResourceBuilder::Image(SampleBlock());
  pe::PeImage parsed;
  EXPECT_TRUE(parsed.Parse(img));
  const size_t raw = parsed.Sections()[1].pointerToRawData + sectionOffset;
  for (int i = 0; i < 4; ++i) img[raw + i] = static_cast<uint8_t>(value >> (8 * i));
  return img;
}

TEST(VersionInfoTest, AbsurdResourceOffsetsAreRejected) {
  struct Case {
    const char* what;
    size_t offset;
    uint32_t value;
  };
  const Case cases[] = {
      {"type subdirectory far away", 20, 0x80000000u | 0x7FFFFFF0u},
      {"type entry leads straight to data", 20, 24},
      {"name subdirectory outside the section", 44, 0x80000000u | 0x100000u},
      {"language entry points at a directory", 68, 0x80000000u | 0},
      {"data entry outside every section", 68, 0xFFFFFF00u & 0x7FFFFFFFu},
      {"data RVA past the image", 72, 0xFFFFFFF0u},
      {"data size beyond the section", 76, 0x7FFFFFFFu},
      {"data size zero", 76, 0},
      {"entry count far beyond the section", 12, 0xFFFF0000u},
  };
  for (const auto& c : cases) {
    pe::PeImage img;
    ASSERT_TRUE(img.Parse(Patched(c.offset, c.value))) << c.what;
    std::vector<uint8_t> block;
    EXPECT_FALSE(pe::FindVersionResource(img, block)) << c.what;
    EXPECT_TRUE(block.empty()) << c.what;
  }
}

TEST(VersionInfoTest, MalformedBlocksAreRejected) {
  const auto good = SampleBlock();
  pe::VersionInfo vi;
  ASSERT_TRUE(vi.Parse(good));
  auto longer = good;
  longer[0] = static_cast<uint8_t>(good.size() + 4);  // wLength past the data
  longer[1] = static_cast<uint8_t>((good.size() + 4) >> 8);
  EXPECT_FALSE(vi.Parse(longer));
  auto wrongKey = good;
  wrongKey[6] = 'X';
  EXPECT_FALSE(vi.Parse(wrongKey));
  auto badType = good;
  badType[4] = 7;
  EXPECT_FALSE(vi.Parse(badType));
  // Deep nesting: each block holds the next.
  std::vector<uint8_t> deep = VersionResourceBuilder::Node(u"k", {}, true, 0, {});
  for (int i = 0; i < 40; ++i) deep = VersionResourceBuilder::Node(u"k", {}, true, 0, {deep});
  deep = VersionResourceBuilder::Node(u"VS_VERSION_INFO", {}, false, 0, {deep});
  EXPECT_FALSE(vi.Parse(deep));
  // Every prefix of a good block: refused or read, never past its end.
  for (size_t n = 0; n < good.size(); ++n) {
    pe::VersionInfo part;
    if (part.Parse(std::span<const uint8_t>(good.data(), n))) {
      std::u16string s;
      part.QueryString(u"\\StringFileInfo\\040904b0\\FileVersion", s);
    }
  }
}

}  // namespace
