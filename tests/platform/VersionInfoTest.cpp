/*
 * Checks how a version block is found in an image and then read. A block built by
 * VersionResourceBuilder is wrapped either in a PE image, where the resource directory leads to
 * it, or in a hand-made ELF file, where a section name does; the finder must return the same
 * bytes, which VersionInfo::Parse then takes before a query. Many failure tests start from a good
 * image or block and damage one field or length at a time, so a refusal points to that field.
 * Finders are also expected to leave the output vector empty when they fail.
 */
#include <gtest/gtest.h>

#include "platform/fs/FileSystem.h"
#include "platform/pe/VersionInfo.h"
#include "support/MachineRoot.h"
#include "support/VersionResourceBuilder.h"

namespace {

using testsupport::VersionResourceBuilder;
using testsupport::VersionTable;

// FileVersion is in the 0x0409 table alone, so a query through 041104b0 shows whether a lookup
// strays into another table. Table names in a query are language and code page as eight hex
// digits: 0x0409 and 0x04B0 give 040904b0.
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
  // The fixed part is binary and independent of the strings: 0x00010002 and 0x00030004 hold 1.2
  // and 3.4 in 16-bit halves, while the string says 6.0.3.4.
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
  // Section 1 holds the resources; adding its raw pointer turns a section offset into a file
  // offset.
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
  // Offsets follow from three directories with one entry each: a 16-byte header plus an 8-byte
  // entry is 24 bytes, so the directories start at 0, 24 and 48 and the data entry at 72. The
  // second half of each entry, at 20, 44 and 68, is its target; the top bit marks a subdirectory
  // and the rest counts from the section start. The data entry holds the RVA at 72 and the size at
  // 76. Writing 0xFFFF0000 at 12 sets the count of ID entries to 65535 and leaves the named count
  // 0.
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
    // The patch stays inside the resource section, so the image itself still parses and the
    // refusal has to come from the resource walk.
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
  // The first two bytes are the block's length, low byte first; four more than the data holds must
  // be refused.
  longer[0] = static_cast<uint8_t>(good.size() + 4);  // wLength past the data
  longer[1] = static_cast<uint8_t>((good.size() + 4) >> 8);
  EXPECT_FALSE(vi.Parse(longer));
  auto wrongKey = good;
  // Key text starts at byte 6, after three 16-bit fields: length, value length and type.
  wrongKey[6] = 'X';
  EXPECT_FALSE(vi.Parse(wrongKey));
  auto badType = good;
  badType[4] = 7;
  EXPECT_FALSE(vi.Parse(badType));
  // Deep nesting: each block holds the next.
  std::vector<uint8_t> deep = VersionResourceBuilder::Node(u"k", {}, true, 0, {});
  // One node and 40 wrappers make 41 levels, and the root below adds one more. The root has the
  // expected key, so the key check is not what refuses it.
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

// A 64-bit little-endian ELF file: header, the named section's bytes, the section-name
// table, then three section headers (null, the section, the name table).
struct ElfFile {
  std::vector<uint8_t> bytes;
  size_t shoff = 0;
  // Writes the low n bytes of v, lowest first, over bytes that must already exist.
  static void Put(std::vector<uint8_t>& b, size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  // Offsets of fields inside section header i.
  size_t Section(int i) const { return shoff + 64 * static_cast<size_t>(i); }
};

ElfFile MakeElf(const std::string& name, const std::vector<uint8_t>& content) {
  ElfFile f;
  auto& b = f.bytes;
  b.assign(64, 0);
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  std::copy(std::begin(ident), std::end(ident), b.begin());
  const size_t contentAt = b.size();
  b.insert(b.end(), content.begin(), content.end());
  const size_t namesAt = b.size();
  // The table starts with a zero byte, so the section's name is at 1 and ".shstrtab" at 2 + name
  // length; for ".tov_version" (12 characters) that is 14.
  const std::string names = std::string(1, '\0') + name + '\0' + ".shstrtab" + '\0';
  b.insert(b.end(), names.begin(), names.end());
  while (b.size() % 8) b.push_back(0);
  f.shoff = b.size();
  b.resize(b.size() + 3 * 64, 0);
  ElfFile::Put(b, 40, f.shoff, 8);
  ElfFile::Put(b, 58, 64, 2);  // entry size
  ElfFile::Put(b, 60, 3, 2);   // count
  ElfFile::Put(b, 62, 2, 2);   // the name table's index
  ElfFile::Put(b, f.Section(1) + 0, 1, 4);  // name offset
  ElfFile::Put(b, f.Section(1) + 4, 1, 4);  // PROGBITS
  ElfFile::Put(b, f.Section(1) + 24, contentAt, 8);
  ElfFile::Put(b, f.Section(1) + 32, content.size(), 8);
  ElfFile::Put(b, f.Section(2) + 0, 2 + name.size(), 4);
  ElfFile::Put(b, f.Section(2) + 4, 3, 4);  // STRTAB
  ElfFile::Put(b, f.Section(2) + 24, namesAt, 8);
  ElfFile::Put(b, f.Section(2) + 32, names.size(), 8);
  return f;
}

TEST(VersionInfoTest, ElfFilesOfThisBuildCarryTheBlockInTheirSection) {
  std::vector<uint8_t> padded = SampleBlock();
  padded.resize(padded.size() + 24, 0);  // alignment or red zones after the block
  std::vector<uint8_t> block;
  ASSERT_TRUE(pe::FindElfVersionRecord(MakeElf(".tov_version", padded).bytes, block));
  EXPECT_EQ(block, SampleBlock());
}

class ElfVersionFile : public testsupport::MachineRootTest {};

TEST_F(ElfVersionFile, GetFileVersionInfoFindsTheSection) {
  const auto f = MakeElf(".tov_version", SampleBlock());
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\prog.exe", f.bytes));
  std::vector<uint8_t> block;
  ASSERT_TRUE(pe::GetFileVersionInfo(u"C:\\prog.exe", block));
  EXPECT_EQ(block, SampleBlock());

  const auto other = MakeElf(".data", SampleBlock());
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\other.exe", other.bytes));
  EXPECT_FALSE(pe::GetFileVersionInfo(u"C:\\other.exe", block));
  EXPECT_EQ(win::GetLastError(), pe::ERROR_RESOURCE_TYPE_NOT_FOUND);
  // block still held the result for prog.exe, so the failed call must have cleared it.
  EXPECT_TRUE(block.empty());
}

// A program file is read for its version resource as far as its headers and resource
// section go: the rest of the file does not matter.
TEST_F(ElfVersionFile, GetFileVersionInfoOfAProgramReadsItsResourceSection) {
  testsupport::PeBuilder pe;
  pe.AddSection(".text", {0xC3}, 0x60000020);
  // Taken before the section is built, because the resource data entry stores an RVA and so
  // depends on where the section will land.
  const uint32_t rva = pe.NextSectionRva();
  const auto sec = VersionResourceBuilder::Section(rva, SampleBlock());
  pe.AddSection(".rsrc", sec);
  pe.SetDirectory(2, rva, static_cast<uint32_t>(sec.size()));
  pe.AddSection(".data", std::vector<uint8_t>(3u << 20, 0xAB));
  const auto image = pe.Build();
  pe::PeImage parsed;
  ASSERT_TRUE(parsed.Parse(image));
  const uint64_t rsrcEnd = parsed.Sections()[1].pointerToRawData + parsed.Sections()[1].sizeOfRawData;
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\big.exe", image));
  std::vector<uint8_t> block;
  ASSERT_TRUE(pe::GetFileVersionInfo(u"C:\\big.exe", block));
  EXPECT_EQ(block, SampleBlock());
  // The file cut after its resource section still answers; cut inside it, refused.
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\short.exe", image.data(), rsrcEnd));
  ASSERT_TRUE(pe::GetFileVersionInfo(u"C:\\short.exe", block));
  EXPECT_EQ(block, SampleBlock());
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\cut.exe", image.data(), rsrcEnd - sec.size() / 2));
  EXPECT_FALSE(pe::GetFileVersionInfo(u"C:\\cut.exe", block));
  EXPECT_TRUE(block.empty());
  // No resource directory.
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\plain.exe", testsupport::PeBuilder().Build()));
  EXPECT_FALSE(pe::GetFileVersionInfo(u"C:\\plain.exe", block));
  EXPECT_EQ(win::GetLastError(), pe::ERROR_RESOURCE_TYPE_NOT_FOUND);
}

TEST(VersionInfoTest, ARangeReadAfterTheHeadersIsReachedByRva) {
  const auto image = VersionResourceBuilder::Image(SampleBlock());
  auto readAt = [&](uint64_t offset, uint8_t* out, size_t n) {
    // Comparing n with what is left avoids offset + n, which could wrap.
    if (offset > image.size() || n > image.size() - offset) return false;
    std::copy_n(image.data() + offset, n, out);
    return true;
  };
  pe::PeImage full;
  ASSERT_TRUE(full.Parse(image));
  const pe::SectionHeader rsrc = full.Sections()[1];
  pe::PeImage img;
  ASSERT_TRUE(img.LoadHeaders(readAt, image.size()));
  std::span<const uint8_t> out;
  // Beyond the range: refused; a range outside the file is refused too.
  EXPECT_FALSE(img.LoadRange(readAt, rsrc.pointerToRawData, image.size()));
  EXPECT_FALSE(img.LoadRange(readAt, image.size() + 1, 0));
  ASSERT_TRUE(img.LoadRange(readAt, rsrc.pointerToRawData, rsrc.sizeOfRawData));
  ASSERT_TRUE(img.ReadRva(rsrc.virtualAddress, 16, out));
  EXPECT_TRUE(std::equal(out.begin(), out.end(), image.begin() + rsrc.pointerToRawData));
  // Starts 4 bytes before the loaded range ends and asks for 8, so it runs 4 past it.
  EXPECT_FALSE(img.ReadFile(rsrc.pointerToRawData + rsrc.sizeOfRawData - 4, 8, out));
  std::vector<uint8_t> block;
  ASSERT_TRUE(pe::FindVersionResource(img, block));
  EXPECT_EQ(block, SampleBlock());
}

TEST(VersionInfoTest, MalformedElfHeadersAreRejected) {
  const ElfFile good = MakeElf(".tov_version", SampleBlock());
  // The wrapping cases pick values whose sum with a length overflows into range: 2^64 - 9 plus
  // three 64-byte headers is 183, and content offset 64 plus 2^64 - 1 is 63. A check that adds
  // first would accept both. Type 8 is NOBITS, a section with no bytes in the file, and index 3 is
  // one past the last of three headers.
  struct Case {
    const char* what;
    size_t at;  // 0: cut the file to `value` bytes instead
    uint64_t value;
    int width;
  } cases[] = {
      {"cut in the header", 0, 40, 0},
      {"cut in the section table", 0, good.bytes.size() - 10, 0},
      {"section table past the end", 40, good.bytes.size() + 1, 8},
      {"section table offset wraps", 40, ~uint64_t{0} - 8, 8},
      {"name table index out of range", 62, 3, 2},
      {"entries too small", 58, 32, 2},
      {"section past the end", good.Section(1) + 24, good.bytes.size(), 8},
      {"section size wraps", good.Section(1) + 32, ~uint64_t{0}, 8},
      {"empty section", good.Section(1) + 32, 0, 8},
      {"section without bytes in the file", good.Section(1) + 4, 8, 4},
      {"name outside the name table", good.Section(1) + 0, 4096, 4},
      {"name table past the end", good.Section(2) + 32, 1u << 30, 8},
      {"32-bit file", 4, 1, 1},
      {"big-endian file", 5, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = good.bytes;
    if (c.at == 0)
      b.resize(c.value);
    else
      ElfFile::Put(b, c.at, c.value, c.width);
    std::vector<uint8_t> block;
    EXPECT_FALSE(pe::FindElfVersionRecord(b, block));
    EXPECT_TRUE(block.empty());
  }
}

}  // namespace
