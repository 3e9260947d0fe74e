/*
 * Builds small PE images, signs them with certificates issued for the run, and checks what
 * AuthenticodeSignature reports about them. Parse or Load comes first; after that VerifyFileDigest
 * tells whether the signature covers these bytes, and VerifyChain tells whether the signer leads
 * to an anchor. The two answers are independent, and several tests have one pass while the other
 * fails. The certificates are shared by the whole suite, while the anchors file and the setting
 * that names it are set up again before each test, because tests change them. The later tests also
 * bound how much of a file is read and how often the anchors are.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "platform/pe/Authenticode.h"
#include "support/MachineRoot.h"
#include "support/PeBuilder.h"
#include "support/TestPki.h"

namespace {

using namespace testsupport;

class AuthenticodeTest : public MachineRootTest {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tovpki.XXXXXX";
    // mkdtemp writes the chosen name into its argument, so the template has to be a writable array
    // and not a string literal.
    s_dir = ::mkdtemp(tmpl);
    s_root = IssueCert({"Tov Test Root", "Tov Test", true}, nullptr);
    // A root has to be issued before the certificates that point to it as issuer. The signer under
    // the other root carries the same names as this one, so a check by name alone can't tell them
    // apart.
    s_signer = IssueCert({"Tovin CO., LTD.", "Tovin", false}, &s_root);
    s_otherRoot = IssueCert({"Other Root", "", true}, nullptr);
    s_otherSigner = IssueCert({"Tovin CO., LTD.", "Tovin", false}, &s_otherRoot);
    // Both ends of the validity period lie in the past, while the issuer is still the trusted
    // root. Time is thus the one thing that can fail this chain.
    s_expired = IssueCert({"Tovin CO., LTD.", "", false, -400, -30}, &s_root);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the suite's teardown.
    std::filesystem::remove_all(s_dir, ec);
  }
  void SetUp() override {
    // The base has to run first, as the calls below work inside the machine root it prepares.
    MachineRootTest::SetUp();
    ASSERT_TRUE(wfs::CreateDirectoryTree(u"C:\\pki"));
    ASSERT_TRUE(WriteHostFile(HostC("pki/anchors.pem"), CertPem(s_root)));
    ASSERT_TRUE(machine::SetSetting(pe::ANCHORS_SETTING, "C:\\pki\\anchors.pem"));
  }
  static std::vector<uint8_t> Sign(const std::vector<uint8_t>& img, const TestCert& signer,
                                   std::vector<const TestCert*> extra = {}, const std::string& hash = "sha256") {
    std::string log;
    std::vector<uint8_t> out = SignImage(img, signer, extra, s_dir, hash, &log);
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. After a failure the caller gets an empty image and its own Parse check stops the
    // test.
    EXPECT_FALSE(out.empty()) << log;
    return out;
  }
  // Equal arguments have to give equal bytes, and `fill` has to leave the size alone. The
  // copied-signature test relies on the second and the digest comparison on the first.
  static std::vector<uint8_t> Program(bool is64 = false, uint8_t fill = 0x90) {
    PeBuilder b(is64);
    b.AddSection(".text", std::vector<uint8_t>(0x123, fill), 0x60000020);
    b.AddSection(".data", {1, 2, 3});
    return b.Build();
  }

  static inline std::string s_dir;
  static inline TestCert s_root, s_signer, s_otherRoot, s_otherSigner, s_expired;
};

TEST_F(AuthenticodeTest, SignedFileCoversItselfAndChainsToTheAnchors) {
  for (bool is64 : {false, true}) {
    for (const char* hash : {"sha256", "sha1", "sha512"}) {
      SCOPED_TRACE(std::string(is64 ? "PE32+ " : "PE32 ") + hash);
      pe::AuthenticodeSignature sig;
      ASSERT_TRUE(sig.Parse(Sign(Program(is64), s_signer, {}, hash)));
      ASSERT_TRUE(sig.HasSigner());
      EXPECT_EQ(sig.Signer().subjectName, u"Tovin CO., LTD.");
      EXPECT_EQ(sig.Signer().issuerName, u"Tov Test Root");
      // The common name contains a comma, which separates parts in an X.500 string, so it has to
      // come back in quotes.
      EXPECT_EQ(sig.Signer().subjectX500, u"CN=\"Tovin CO., LTD.\", O=Tovin");
      // This is the algorithm that signed the certificate. It stays the same while the file's own
      // hash runs through sha256, sha1 and sha512.
      EXPECT_EQ(sig.Signer().signatureAlgorithm, "1.2.840.10045.4.3.2");  // ecdsa-with-SHA256
      EXPECT_FALSE(sig.Signer().serialNumber.empty());
      EXPECT_TRUE(sig.VerifyFileDigest());
      const pe::ChainResult r = sig.VerifyChain({});
      EXPECT_TRUE(r.checked);
      EXPECT_TRUE(r.trusted);
      // Element 0 is the signer and element 1 the root. No extra certificate was put into the
      // signature, so the root is found through the anchors.
      ASSERT_EQ(r.chain.size(), 2u);
      EXPECT_EQ(r.chain[1].subjectName, u"Tov Test Root");
    }
  }
}

TEST_F(AuthenticodeTest, UnsignedFileHasNoSignature) {
  pe::AuthenticodeSignature sig;
  EXPECT_FALSE(sig.Parse(Program()));
  EXPECT_FALSE(sig.HasSignature());
  EXPECT_FALSE(sig.HasSigner());
  // Every query has to work without a signature: the signer is there but has empty names, and the
  // chain counts as not checked rather than as failed.
  EXPECT_TRUE(sig.Signer().subjectName.empty());
  EXPECT_FALSE(sig.VerifyFileDigest());
  EXPECT_FALSE(sig.VerifyChain({}).checked);
  EXPECT_FALSE(sig.Parse({'M', 'Z'}));
}

TEST_F(AuthenticodeTest, SignatureThatDoesNotCoverTheFileFails) {
  const std::vector<uint8_t> signedImg = Sign(Program(), s_signer);
  pe::PeImage img;
  ASSERT_TRUE(img.Parse(signedImg));
  uint64_t tableOff = 0, tableSize = 0;
  ASSERT_TRUE(img.CertificateTable(tableOff, tableSize));

  // The signature block of a signed program copied onto another program.
  std::vector<uint8_t> copied = Program(false, 0xCC);
  // The table can be appended at the same offset only if both programs have the same length up to
  // it.
  ASSERT_EQ(copied.size(), tableOff);
  copied.insert(copied.end(), signedImg.begin() + static_cast<ptrdiff_t>(tableOff), signedImg.end());
  // The security directory entry is a 4-byte file offset followed by a 4-byte size. Unlike other
  // directories it holds no virtual address, so the values can be copied over as they are.
  const uint64_t entry = img.DirectoryEntryOffset(pe::DIR_SECURITY);
  PeBuilder::Put32(copied, entry, static_cast<uint32_t>(tableOff));
  PeBuilder::Put32(copied, entry + 4, static_cast<uint32_t>(tableSize));

  std::vector<uint8_t> codeChanged = signedImg;
  codeChanged[0x400 + 5] ^= 1;
  std::vector<uint8_t> headerChanged = signedImg;
  // Depends on the builder placing the PE signature at 0x80. Four signature bytes and the 20-byte
  // file header lead to the optional header, where the subsystem is at 68: 128 + 24 + 68 = 220.
  headerChanged[0x80 + 24 + 68] ^= 1;  // subsystem
  std::vector<uint8_t> trailing = signedImg;
  trailing.insert(trailing.end(), 8, 0);  // bytes after the table, covered by nothing
  std::vector<uint8_t> signedDataChanged = signedImg;
  signedDataChanged[signedDataChanged.size() - 40] ^= 1;  // inside the signer's signature
  std::vector<uint8_t> checksumChanged = signedImg;
  checksumChanged[img.CheckSumOffset()] ^= 0x55;  // the checksum is not covered

  struct Case {
    const char* what;
    const std::vector<uint8_t>* bytes;
    bool covers;
  } cases[] = {
      {"copied signature block", &copied, false},
      {"code changed", &codeChanged, false},
      {"header changed", &headerChanged, false},
      {"bytes after the table", &trailing, false},
      {"signature bytes changed", &signedDataChanged, false},
      {"checksum changed", &checksumChanged, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pe::AuthenticodeSignature sig;
    // The result is ignored on purpose. A damaged image may or may not parse, and either way the
    // digest answer has to match the table.
    sig.Parse(*c.bytes);
    EXPECT_EQ(sig.VerifyFileDigest(), c.covers);
    // The same from the file, whose body is digested as a stream.
    ASSERT_TRUE(wfs::WriteAtomic(u"C:\\pki\\case.exe", *c.bytes));
    pe::AuthenticodeSignature loaded;
    loaded.Load(u"C:\\pki\\case.exe");
    EXPECT_EQ(loaded.VerifyFileDigest(), c.covers);
  }
  // The copied block still names a trusted signer: only the digest check tells.
  pe::AuthenticodeSignature sig;
  ASSERT_TRUE(sig.Parse(copied));
  EXPECT_EQ(sig.Signer().subjectName, u"Tovin CO., LTD.");
  EXPECT_TRUE(sig.VerifyChain({}).trusted);
}

TEST_F(AuthenticodeTest, WrongIssuerOrNoAnchorsFailsTheChain) {
  pe::AuthenticodeSignature sig;
  // The foreign root travels inside the signature, so a chain of two can be built and the fault
  // lies with its last element, index 1.
  ASSERT_TRUE(sig.Parse(Sign(Program(), s_otherSigner, {&s_otherRoot})));
  EXPECT_TRUE(sig.VerifyFileDigest());  // well-formed, but by someone we do not trust
  pe::ChainResult r = sig.VerifyChain({});
  EXPECT_TRUE(r.checked);
  EXPECT_FALSE(r.trusted);
  EXPECT_EQ(r.elementIndex, 1);
  EXPECT_EQ(r.errorStatus, pe::TRUST_IS_UNTRUSTED_ROOT);
  EXPECT_EQ(r.element.subjectName, u"Other Root");

  // Without the root in the signature the chain stops at the signer. The fault moves to index 0
  // and is a partial chain instead of an untrusted root.
  ASSERT_TRUE(sig.Parse(Sign(Program(), s_otherSigner)));
  r = sig.VerifyChain({});
  EXPECT_FALSE(r.trusted);
  EXPECT_EQ(r.elementIndex, 0);
  EXPECT_EQ(r.errorStatus, pe::TRUST_IS_PARTIAL_CHAIN);

  // The anchors file named in the options, as a host path, instead of the setting.
  ASSERT_TRUE(WriteHostFile(root_ + "/other.pem", CertPem(s_otherRoot)));
  // The setting still names the first root, so success here shows that the file in the options
  // takes its place. The foreign root it holds also completes the partial chain from above.
  pe::ChainOptions o;
  o.anchorsFile = text::FromUtf8(root_ + "/other.pem");
  EXPECT_TRUE(sig.VerifyChain(o).trusted);

  ASSERT_TRUE(machine::SetSetting(pe::ANCHORS_SETTING, "C:\\pki\\missing.pem"));
  ASSERT_TRUE(sig.Parse(Sign(Program(), s_signer)));
  r = sig.VerifyChain({});
  // An anchors file that can't be read gives "not checked", which callers can tell from a chain
  // that was checked and refused.
  EXPECT_FALSE(r.checked);
  EXPECT_FALSE(r.trusted);
}

TEST_F(AuthenticodeTest, ExpiredSignerPassesOnlyWhenTimeIsIgnored) {
  pe::AuthenticodeSignature sig;
  ASSERT_TRUE(sig.Parse(Sign(Program(), s_expired)));
  EXPECT_TRUE(sig.VerifyFileDigest());
  pe::ChainResult r = sig.VerifyChain({});
  EXPECT_FALSE(r.trusted);
  EXPECT_EQ(r.elementIndex, 0);
  EXPECT_EQ(r.errorStatus, pe::TRUST_IS_NOT_TIME_VALID);
  pe::ChainOptions o;
  // Nothing else is wrong with this chain, so leaving out the time check is enough to make it
  // trusted.
  o.ignoreTimeValidity = true;
  EXPECT_TRUE(sig.VerifyChain(o).trusted);
}

TEST_F(AuthenticodeTest, LoadsFromAWindowsPathAndDigestsUnsignedImages) {
  const std::vector<uint8_t> signedImg = Sign(Program(true), s_signer);
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\pki\\App.exe", signedImg));
  pe::AuthenticodeSignature sig;
  // Stored as App.exe under pki and asked for in other letter case, because Windows paths don't
  // depend on case.
  ASSERT_TRUE(sig.Load(u"c:\\PKI\\app.exe"));
  EXPECT_TRUE(sig.VerifyFileDigest());
  EXPECT_FALSE(sig.Load(u"C:\\pki\\none.exe"));

  // The digest of the unsigned image equals the one of the same image once signed.
  pe::PeImage unsignedImg, signedPe;
  ASSERT_TRUE(unsignedImg.Parse(Program(true)));
  ASSERT_TRUE(signedPe.Parse(signedImg));
  std::vector<uint8_t> a, b;
  // The digest leaves out the checksum, the security directory entry and the certificate table,
  // which are the parts that signing changes. Otherwise a signature could not be added without
  // spoiling its own digest.
  ASSERT_TRUE(pe::ComputeImageDigest(unsignedImg, "SHA256", a));
  ASSERT_TRUE(pe::ComputeImageDigest(signedPe, "SHA256", b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_FALSE(pe::ComputeImageDigest(signedPe, "NOSUCH", b));
}

// Bytes this process has read so far (every read and pread counts).
uint64_t BytesReadSoFar() {
  // The file holds lines of a name and a number. rchar counts what read calls return, even from
  // the page cache, so cached files still show up. Yields 0 if the line can't be found.
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

TEST_F(AuthenticodeTest, AFileIsKnownFromItsHeadersWithoutReadingItsBody) {
  constexpr uint64_t kLarge = 200ull << 20;
  const std::vector<uint8_t> signedImg = Sign(Program(), s_signer);
  const std::vector<uint8_t> plain = Program();
  // The errors separate two kinds of refusal: ERROR_BAD_FORMAT for content that is no usable PE
  // image, ERROR_NOT_FOUND for a proper image that has no certificate table.
  struct Case {
    const char* what;
    std::string content;  // then made kLarge bytes long (sparse) when `large`
    bool large;
    bool mayBeSigned;
    DWORD loadError;  // 0: Load succeeds
  } cases[] = {
      {"large video", std::string("\0\0\0\x18" "ftypmp42"), true, false, win::ERROR_BAD_FORMAT},
      {"large program without a certificate table", std::string(plain.begin(), plain.end()), true, false,
       win::ERROR_NOT_FOUND},
      {"headers beyond the bound", [] {
         std::string b(0x40, '\0');
         b[0] = 'M', b[1] = 'Z';
         b[0x3C] = 0, b[0x3D] = 0, b[0x3E] = 0x10;  // NT headers at 1 MiB
         return b;
       }(), true, false, win::ERROR_BAD_FORMAT},
      {"signed program", std::string(signedImg.begin(), signedImg.end()), false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string host = HostC("pki/f.bin");
    ASSERT_TRUE(WriteHostFile(host, c.content));
    if (c.large) {
      // Lengthening by truncate adds a hole of zeros, so a 200 MiB file costs neither time nor
      // disk space.
      ASSERT_EQ(::truncate(host.c_str(), static_cast<off_t>(kLarge)), 0);
    }
    // Taken after the file is written and before both calls under test. Each of them may read the
    // headers once, hence the factor of two in the limit; the extra 16 KiB leaves room for the
    // table and for reading the counter itself.
    const uint64_t before = BytesReadSoFar();
    EXPECT_EQ(pe::MayCarrySignature(u"C:\\pki\\f.bin"), c.mayBeSigned);
    pe::AuthenticodeSignature sig;
    EXPECT_EQ(sig.Load(u"C:\\pki\\f.bin"), c.loadError == 0);
    if (c.loadError) {
      EXPECT_EQ(win::GetLastError(), c.loadError);
    }
    // Twice the headers at most, and the certificate table: never the body.
    EXPECT_LT(BytesReadSoFar() - before, 2 * pe::MAX_HEADERS_SIZE + 16 * 1024);
  }
}

TEST_F(AuthenticodeTest, TrustAnchorsAreReadOncePerChangeOfTheirFile) {
  pe::AuthenticodeSignature sig;
  ASSERT_TRUE(sig.Parse(Sign(Program(), s_signer)));
  ASSERT_TRUE(sig.VerifyChain({}).trusted);
  const std::string host = HostC("pki/anchors.pem");
  const std::string pem = CertPem(s_root);
  struct stat st {};
  ASSERT_EQ(::stat(host.c_str(), &st), 0);

  // Rewritten in place to the same size and time: the file is the same as far as
  // anyone can tell without reading it, and it is not read again.
  {
    // Opening with in and out together keeps the file from being truncated or replaced. Spaces of
    // the same length then destroy the certificate without changing the size.
    std::ofstream o(host, std::ios::binary | std::ios::in | std::ios::out);
    o << std::string(pem.size(), ' ');
  }
  const timespec same[2] = {st.st_atim, st.st_mtim};
  // Puts the old modification time back to the nanosecond. The change time can't be set this way
  // and has moved on, so the result also shows that it is not part of the comparison.
  ASSERT_EQ(::utimensat(AT_FDCWD, host.c_str(), same, 0), 0);
  EXPECT_TRUE(sig.VerifyChain({}).trusted);

  // A changed time is a change: read again, it holds no anchor now.
  timespec later[2] = {st.st_atim, st.st_mtim};
  // Index 0 is the access time and index 1 the modification time.
  later[1].tv_sec += 10;
  ASSERT_EQ(::utimensat(AT_FDCWD, host.c_str(), later, 0), 0);
  pe::ChainResult r = sig.VerifyChain({});
  // The file is readable but holds no certificate, so the chain is checked and refused. With the
  // file gone, further down, it is not checked at all.
  EXPECT_TRUE(r.checked);
  EXPECT_FALSE(r.trusted);

  // Replaced by another file with the anchors again.
  ASSERT_TRUE(wfs::WriteAtomic(u"C:\\pki\\anchors.pem", std::vector<uint8_t>(pem.begin(), pem.end())));
  // The same parsed signature serves throughout: anchors are looked up at each VerifyChain and not
  // kept from Parse.
  EXPECT_TRUE(sig.VerifyChain({}).trusted);
  // Gone: nothing to trust.
  ASSERT_TRUE(wfs::DeleteFile(u"C:\\pki\\anchors.pem"));
  EXPECT_FALSE(sig.VerifyChain({}).checked);
}

}  // namespace
