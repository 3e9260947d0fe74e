/*
 * Feeds the PE parser images built in memory, then damages, shortens or extends them to pin down
 * what it accepts and which error it sets. PeBuilder supplies a well-formed image; a test patches
 * bytes at fixed header offsets or appends a certificate table, parses the result and queries it.
 * Bad headers must fail in Parse, while a bad certificate table must leave Parse working and fail
 * only in Certificates. The offsets rely on the builder's layout: NT headers at 0x80 and raw
 * section data from 0x400.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/fs/FileSystem.h"
#include "platform/pe/PeImage.h"
#include "platform/win/WinTypes.h"
#include "support/MachineRoot.h"
#include "support/PeBuilder.h"

namespace {

using testsupport::PeBuilder;

// Appends a certificate table made of the given raw entry bytes and points the
// security directory at it.
std::vector<uint8_t> WithCertTable(std::vector<uint8_t> img, const std::vector<uint8_t>& table, uint32_t dirSize = 0,
                                   int64_t offsetShift = 0) {
  while (img.size() % 8) img.push_back(0);
  const uint32_t off = static_cast<uint32_t>(img.size());
  img.insert(img.end(), table.begin(), table.end());
  pe::PeImage p;
  EXPECT_TRUE(p.Parse(img));
  // The security directory holds a file offset, not an RVA as other directories do, so the
  // appended bytes need no section to map them.
  const uint64_t entry = p.DirectoryEntryOffset(pe::DIR_SECURITY);
  PeBuilder::Put32(img, entry, static_cast<uint32_t>(off + offsetShift));
  // A dirSize of 0 means the table's real size, so a case cannot ask for an empty directory this
  // way. Like offsetShift, it changes only what the directory claims; the appended bytes stay the
  // same.
  PeBuilder::Put32(img, entry + 4, dirSize ? dirSize : static_cast<uint32_t>(table.size()));
  return img;
}

// Builds an 8-byte certificate header followed by filler data. The length is written as given and
// need not match dataBytes, which is how the malformed entries are made. With length 21 and 13
// data bytes the entry takes 21 bytes, then 24 once padded.
std::vector<uint8_t> CertEntry(uint32_t length, uint16_t rev, uint16_t type, size_t dataBytes, size_t padTo8 = true) {
  std::vector<uint8_t> e(8 + dataBytes, 0xAB);
  PeBuilder::Put32(e, 0, length);
  PeBuilder::Put16(e, 4, rev);
  PeBuilder::Put16(e, 6, type);
  if (padTo8)
    while (e.size() % 8) e.push_back(0);
  return e;
}

TEST(PeImageTest, ParsesPe32AndPe32PlusHeaders) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64);
    PeBuilder b(is64);
    const uint32_t text = b.AddSection(".text", std::vector<uint8_t>(0x300, 0x90), 0x60000020);
    const uint32_t rsrc = b.AddSection(".rsrc", {1, 2, 3, 4, 5});
    b.SetDirectory(pe::DIR_RESOURCE, rsrc, 5);
    pe::PeImage p;
    ASSERT_TRUE(p.Parse(b.Build()));
    EXPECT_EQ(p.Is64(), is64);
    EXPECT_EQ(p.Machine(), is64 ? 0x8664 : 0x14C);
    EXPECT_EQ(p.ImageBase(), is64 ? 0x140000000ull : 0x400000ull);
    EXPECT_EQ(p.SizeOfHeaders(), 0x400u);
    EXPECT_EQ(p.AddressOfEntryPoint(), text);
    EXPECT_EQ(p.NumberOfDirectories(), 16u);
    ASSERT_EQ(p.Sections().size(), 2u);
    EXPECT_EQ(p.Sections()[1].name, ".rsrc");
    EXPECT_EQ(p.Sections()[0].pointerToRawData, 0x400u);
    EXPECT_EQ(p.Sections()[1].pointerToRawData, 0x800u);  // 0x300 raw bytes round up to 0x400
    // 24 is the 4-byte signature plus the 20-byte file header. The checksum lies 64 bytes into the
    // optional header in both formats, so only the directory offset below depends on is64.
    EXPECT_EQ(p.CheckSumOffset(), 0x80u + 24 + 64);
    // The directories start 112 or 96 bytes into the optional header, at 8 bytes each; security
    // has index 4.
    EXPECT_EQ(p.DirectoryEntryOffset(pe::DIR_SECURITY), 0x80u + 24 + (is64 ? 112 : 96) + 4 * 8);
    pe::DataDirectory d;
    ASSERT_TRUE(p.Directory(pe::DIR_RESOURCE, d));
    EXPECT_EQ(d.rva, rsrc);
    EXPECT_EQ(d.size, 5u);

    uint64_t off = 0;
    ASSERT_TRUE(p.RvaToOffset(rsrc + 2, off));
    EXPECT_EQ(off, 0x802u);
    ASSERT_TRUE(p.RvaToOffset(0x10, off));  // inside the headers
    EXPECT_EQ(off, 0x10u);
    std::span<const uint8_t> s;
    ASSERT_TRUE(p.ReadRva(rsrc, 5, s));
    EXPECT_EQ(s[4], 5);
    // A read may not leave the section's raw data, nor start in a gap.
    EXPECT_FALSE(p.ReadRva(rsrc + 0x1F0, 0x20, s));
    // .text has 0x400 raw bytes, so 0x800 past its start no file data backs the address.
    EXPECT_FALSE(p.ReadRva(text + 0x800, 1, s));
    EXPECT_FALSE(p.RvaToOffset(0xFFFFFFFF, off));
    EXPECT_FALSE(p.ReadRva(0x3F0, 0x20, s));  // crosses the end of the headers
  }
}

TEST(PeImageTest, RejectsMalformedHeaders) {
  const std::vector<uint8_t> good = PeBuilder().Build();
  // One field of a good PE32 image is overwritten per case; width says how many bytes of value to
  // write. With NT headers at 0x80, 0x86 is the section count, 0x94 the optional header's size and
  // 0x98 its magic. A size of 96 + 8 leaves room for one directory where the image declares 16.
  struct Case {
    const char* what;
    size_t offset;
    uint32_t value;
    int width;
  } cases[] = {
      {"not MZ", 0, 'X', 1},
      {"e_lfanew outside the file", 0x3C, 0x7FFFFFF0, 4},
      {"e_lfanew overflow", 0x3C, 0xFFFFFFFF, 4},
      {"no PE signature", 0x80, 'X', 1},
      {"unknown magic", 0x98, 0x107, 2},
      {"optional header too small", 0x94, 64, 2},
      {"optional header past the file", 0x94, 0xFFFF, 2},
      {"too many sections for the file", 0x86, 0xFFFF, 2},
      {"directories beyond the optional header", 0x94, 96 + 8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> img = good;
    if (c.width == 1) img[c.offset] = static_cast<uint8_t>(c.value);
    if (c.width == 2) PeBuilder::Put16(img, c.offset, static_cast<uint16_t>(c.value));
    if (c.width == 4) PeBuilder::Put32(img, c.offset, c.value);
    pe::PeImage p;
    EXPECT_FALSE(p.Parse(img));
    // A failed parse must also leave the object invalid, not half filled.
    EXPECT_FALSE(p.IsValid());
    EXPECT_EQ(win::GetLastError(), win::ERROR_BAD_FORMAT);
  }
}

TEST(PeImageTest, EveryTruncationIsHandled) {
  const std::vector<uint8_t> img = PeBuilder(true).Build();
  for (size_t n = 0; n < img.size(); ++n) {
    pe::PeImage p;
    const bool ok = p.Parse(img.data(), n);
    // The headers end with the section table at 0x80+24+240+40.
    EXPECT_EQ(ok, n >= 0x80u + 24 + 240 + 40) << n;
    if (ok) {
      std::span<const uint8_t> s;
      // RVA 0x1000 maps to file offset 0x400, so the file needs at least 0x401 bytes for this
      // one-byte read.
      EXPECT_EQ(p.ReadRva(0x1000, 1, s), n > 0x400) << n;  // the section's data may be cut off
    }
  }
}

// The headers alone, read as a signature check reads a file, parse as the whole
// file does, wherever they lie, and nothing past them is read.
TEST(PeImageTest, HeadersAloneParseLikeTheWholeFile) {
  const std::vector<uint8_t> base = PeBuilder(true).Build();
  // The same image with its NT headers moved to `nt` (the DOS header points there).
  auto movedTo = [&](uint32_t nt) {
    std::vector<uint8_t> img(base.begin(), base.begin() + 0x40);
    img.resize(nt, 0);
    img.insert(img.end(), base.begin() + 0x80, base.end());
    PeBuilder::Put32(img, 0x3C, nt);
    return img;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool valid;
  } cases[] = {
      {"headers at the start", base, true},
      {"headers across the first read", movedTo(0xFE0), true},
      {"section counts beyond the first read", movedTo(0xFF8), true},
      {"headers past the bound", movedTo(0x20000), false},
      {"no program", std::vector<uint8_t>(100000, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pe::PeImage whole;
    whole.Parse(c.bytes);
    // The highest end offset of a successful read, used to show how far into the file the header
    // loader went.
    uint64_t furthest = 0;
    const pe::ReadAtFn readAt = [&](uint64_t offset, uint8_t* buf, size_t size) {
      // Subtracting instead of adding offset and size keeps a huge request from wrapping round and
      // passing the check.
      if (offset > c.bytes.size() || size > c.bytes.size() - offset) return false;
      std::memcpy(buf, c.bytes.data() + offset, size);
      furthest = std::max(furthest, offset + size);
      return true;
    };
    pe::PeImage headers;
    EXPECT_EQ(headers.LoadHeaders(readAt, c.bytes.size()), c.valid);
    // The limit is the first read or the end of the section table, whichever is further: 24 bytes
    // of signature and file header, 240 of PE32+ optional header, 40 for the single section.
    EXPECT_LE(furthest, std::max<uint64_t>(pe::FIRST_HEADERS_READ, whole.NtHeadersOffset() + 24 + 240 + 40));
    if (!c.valid) {
      EXPECT_EQ(win::GetLastError(), win::ERROR_BAD_FORMAT);
      continue;
    }
    ASSERT_TRUE(whole.IsValid());
    EXPECT_EQ(headers.FileSize(), c.bytes.size());
    EXPECT_EQ(headers.Sections().size(), whole.Sections().size());
    EXPECT_EQ(headers.CheckSumOffset(), whole.CheckSumOffset());
    EXPECT_EQ(headers.DirectoryEntryOffset(pe::DIR_SECURITY), whole.DirectoryEntryOffset(pe::DIR_SECURITY));
    // Every shorter file reads as the whole one does.
    for (size_t n = 0; n < c.bytes.size(); n += 7) {
      pe::PeImage a, b;
      // Acts as a file of n bytes: a read crossing the cut fails as a whole, never returning part
      // of the data.
      const pe::ReadAtFn cut = [&](uint64_t offset, uint8_t* buf, size_t size) {
        if (offset > n || size > n - offset) return false;
        std::memcpy(buf, c.bytes.data() + offset, size);
        return true;
      };
      // Only the two verdicts are compared here, so both loaders must refuse and accept at the
      // same lengths.
      EXPECT_EQ(a.LoadHeaders(cut, n), b.Parse(c.bytes.data(), n)) << n;
    }
  }
}

TEST(PeImageTest, ReadsCertificateEntries) {
  std::vector<uint8_t> table = CertEntry(8 + 13, 0x0200, 2, 13);  // padded to 24
  const std::vector<uint8_t> second = CertEntry(8 + 8, 0x0100, 1, 8);
  table.insert(table.end(), second.begin(), second.end());
  const std::vector<uint8_t> img = WithCertTable(PeBuilder().Build(), table);
  pe::PeImage p;
  ASSERT_TRUE(p.Parse(img));
  std::vector<pe::CertificateEntry> certs;
  ASSERT_TRUE(p.Certificates(certs));
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0].fileOffset, 0x600u);
  EXPECT_EQ(certs[0].length, 21u);
  EXPECT_EQ(certs[0].revision, pe::WIN_CERT_REVISION_2_0);
  EXPECT_EQ(certs[0].type, pe::WIN_CERT_TYPE_PKCS_SIGNED_DATA);
  // The data leaves out the 8-byte header and the padding: 21 - 8 = 13. The next entry starts at
  // the padded length, 24, not at 21.
  EXPECT_EQ(certs[0].data.size(), 13u);
  EXPECT_EQ(certs[1].fileOffset, 0x600u + 24);
  EXPECT_EQ(certs[1].type, pe::WIN_CERT_TYPE_X509);

  // The last entry's padding may be left out of the directory's size.
  const std::vector<uint8_t> unpadded = WithCertTable(PeBuilder().Build(), CertEntry(8 + 5, 0x200, 2, 5, false));
  ASSERT_TRUE(p.Parse(unpadded));
  ASSERT_TRUE(p.Certificates(certs));
  // certs held two entries from the call before, so a count of one shows that the list is
  // replaced, not added to.
  EXPECT_EQ(certs.size(), 1u);

  ASSERT_TRUE(p.Parse(PeBuilder().Build()));
  EXPECT_FALSE(p.Certificates(certs));
  // Having no table is reported as not found, apart from the invalid data error that a damaged
  // table gives.
  EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_FOUND);
}

TEST(PeImageTest, RejectsInvalidCertificateTables) {
  const std::vector<uint8_t> base = PeBuilder().Build();
  const std::vector<uint8_t> ok = CertEntry(16, 0x200, 2, 8);
  struct Case {
    const char* what;
    std::vector<uint8_t> img;
  };
  // The first entry is good and the second claims 4 bytes, less than its own header. The empty
  // list expected below means the good entry must not be handed out either.
  std::vector<uint8_t> twoBad = ok;
  const std::vector<uint8_t> bad = CertEntry(4, 0x200, 2, 8);
  twoBad.insert(twoBad.end(), bad.begin(), bad.end());
  std::vector<uint8_t> many;
  // The <= makes one entry more than the limit, each of them valid, so the count alone causes the
  // refusal.
  for (size_t i = 0; i <= pe::MAX_CERTIFICATES; ++i) many.insert(many.end(), ok.begin(), ok.end());
  std::vector<uint8_t> overlapping = base;
  // Written straight into the PE32 security entry, since WithCertTable places tables at the end.
  // Offset 0x100 is 8-byte aligned and inside the file, so only its place within the headers is
  // wrong.
  PeBuilder::Put32(overlapping, 0x80 + 24 + 96 + 32, 0x100);
  PeBuilder::Put32(overlapping, 0x80 + 24 + 96 + 36, 0x10);
  const Case cases[] = {
      {"length below the header", WithCertTable(base, CertEntry(7, 0x200, 2, 8))},
      {"length past the table", WithCertTable(base, CertEntry(17, 0x200, 2, 8))},
      {"huge length", WithCertTable(base, CertEntry(0xFFFFFFF8, 0x200, 2, 8))},
      {"second entry bad", WithCertTable(base, twoBad)},
      {"table past the end of the file", WithCertTable(base, ok, 0x1000)},
      {"size wraps the offset", WithCertTable(base, ok, 0xFFFFFFFF)},
      {"misaligned table", WithCertTable(base, ok, 8, 4)},
      {"table smaller than a header", WithCertTable(base, ok, 4)},
      {"table inside the headers", overlapping},
      {"too many entries", WithCertTable(base, many)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pe::PeImage p;
    // The headers are intact in each case, so parsing must succeed and the refusal come from
    // Certificates.
    ASSERT_TRUE(p.Parse(c.img));
    std::vector<pe::CertificateEntry> certs;
    EXPECT_FALSE(p.Certificates(certs));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_DATA);
    EXPECT_TRUE(certs.empty());
  }
}

// Needs the machine root so that C: paths lead to real files; the tests above work on memory
// alone.
class PeImageFileTest : public testsupport::MachineRootTest {};

TEST_F(PeImageFileTest, LoadsFromAWindowsPath) {
  const std::vector<uint8_t> img = PeBuilder(true).Build();
  ASSERT_TRUE(wfs::CreateDirectoryTree(u"C:\\Program Files\\Tovin"));
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\Program Files\\Tovin\\a.exe", img));
  pe::PeImage p;
  ASSERT_TRUE(p.Load(u"C:\\Program Files\\Tovin\\a.exe"));
  EXPECT_TRUE(p.Is64());
  EXPECT_EQ(p.FileSize(), img.size());
  EXPECT_FALSE(p.Load(u"C:\\Program Files\\Tovin\\missing.exe"));
  // A missing file keeps its own error rather than being reported as a bad format.
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(p.Load(u"C:\\Program Files\\Tovin"));
}

}  // namespace
