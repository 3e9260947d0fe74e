/*
 * Exercises the checks on embedded signatures: reading the signer's certificate, comparing the
 * file's digest, building the certificate chain, and the combined answer of WinMod::IsFileSigned.
 * A test writes a fixture image into the program folder and builds a CDigitalSignatureSimple on
 * its path. The test then hands that object to the static verify calls, which return a bool and
 * leave chain failures in the log. Chain results depend on the trust anchors that SetUp installs,
 * so a test that wants others must change the anchor setting before it verifies.
 */
#include <gtest/gtest.h>

#include "ProtectionTest.h"
#include "SignedFixtures.h"
#include "protection/DigitalSignatureSimple.h"
#include "protection/WinModule.h"

namespace {

using namespace testsupport;

class DigitalSignatureTest : public ProtectionTest {
 protected:
  void SetUp() override {
    ProtectionTest::SetUp();
    ASSERT_TRUE(InstallTestAnchors(root_));
  }
  // Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
  // The path therefore comes back even when the write failed, and the test carries on with it.
  CString Put(const char16_t* name, const std::vector<uint8_t>& bytes) {
    const CString path = ProgramPath(name);
    EXPECT_TRUE(WriteBytes(path, bytes));
    return path;
  }
  // The first value separates the two chain checks used here: with 7 the expired fixture still
  // passes, with 0 it fails.
  static constexpr ChainVerifySettings kExclusionSettings{7, 200, 1, 0};
};

TEST_F(DigitalSignatureTest, SignedFileNamesItsSignerAndVerifies) {
  const CString path = Put(u"good.exe", SignedFixtures::Get().good);
  CDigitalSignatureSimple sig(path);
  ASSERT_TRUE(sig.HasCertificate());
  EXPECT_EQ(sig.GetCertificateInfo().subjectName, u"Tovin CO., LTD.");
  EXPECT_EQ(sig.GetCertificateInfo().issuerName, u"Tov Test Root");
  EXPECT_NE(sig.GetCertificateInfo().serialNumber[0], 0);
  EXPECT_EQ(sig.GetCertificateInfo().serialNumber[29], 0);  // zero-filled after the short serial
  EXPECT_TRUE(CDigitalSignature::VerifyFileDigest(sig));
  EXPECT_TRUE(CDigitalSignature::VerifyCertificateChain(kExclusionSettings, sig));
  EXPECT_TRUE(CDigitalSignature::VerifyCertificateChain({0, 200, 1, 0}, sig));

  // From an open file: the same answers, and the position goes back to the start.
  wfs::File f;
  ASSERT_TRUE(f.Open(path, wfs::Access::Read, wfs::Disposition::OpenExisting));
  // Moves away from the start first, so that position 0 at the end shows a rewind and not a file
  // that was never moved.
  ASSERT_TRUE(f.Seek(100, SEEK_SET));
  // The path is empty here, so the certificate and the digest can only come from the open file.
  CDigitalSignatureSimple fromHandle(u"", &f);
  EXPECT_TRUE(fromHandle.HasCertificate());
  EXPECT_TRUE(CDigitalSignature::VerifyFileDigest(fromHandle));
  EXPECT_EQ(f.Tell(), 0);
}

TEST_F(DigitalSignatureTest, UnsignedFileHasNoCertificate) {
  CDigitalSignatureSimple sig(Put(u"plain.exe", SignedFixtures::Get().unsignedImage));
  EXPECT_FALSE(sig.HasCertificate());
  EXPECT_TRUE(sig.GetCertificateInfo().subjectName.empty());
  EXPECT_FALSE(CDigitalSignature::VerifyFileDigest(sig));
  EXPECT_FALSE(CDigitalSignature::VerifyCertificateChain(kExclusionSettings, sig));
  EXPECT_NE(LogText().find("CDigitalSignature::VerifyCertificateChain() - m_pCertContext NULL\r\n"), std::string::npos);
  CDigitalSignatureSimple missing(ProgramPath(u"missing.exe"));
  EXPECT_FALSE(missing.HasCertificate());
}

// Digest and chain are judged apart: a tampered file keeps a valid chain, and a file under an
// untrusted root keeps a matching digest. A caller must ask for both.
TEST_F(DigitalSignatureTest, FixturesGiveTheRightAnswers) {
  const SignedFixtures& f = SignedFixtures::Get();
  struct Case {
    const char* what;
    const std::vector<uint8_t>* bytes;
    bool coversFile;
    bool chainIgnoringTime;
    bool chainWithTime;
  } cases[] = {
      {"good", &f.good, true, true, true},
      {"tampered", &f.tampered, false, true, true},
      {"copied block", &f.copiedBlock, false, true, true},
      {"untrusted root", &f.wrongCa, true, false, false},
      {"expired", &f.expired, true, true, false},
      {"md5 certificate", &f.md5Signed, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CDigitalSignatureSimple sig(Put(u"f.exe", *c.bytes));
    ASSERT_TRUE(sig.HasCertificate());
    EXPECT_EQ(sig.GetCertificateInfo().subjectName, u"Tovin CO., LTD.");
    EXPECT_EQ(CDigitalSignature::VerifyFileDigest(sig), c.coversFile);
    EXPECT_EQ(CDigitalSignature::VerifyCertificateChain(kExclusionSettings, sig), c.chainIgnoringTime);
    EXPECT_EQ(CDigitalSignature::VerifyCertificateChain({0, 200, 1, 0}, sig), c.chainWithTime);
  }
  // The log gathers lines from all cases, so it is read once after the loop.
  const std::string log = LogText();
  // Element 0 is the signer and element 1 its issuer, so the untrusted root is reported with
  // eid=1, while the md5 and expiry failures carry eid=0.
  EXPECT_NE(log.find("Certificate Chain Failure (cid=0, eid=1)(status=20, info=0)(name=Other Root)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Certificate Chain Failure (cid=0, eid=0)(status=8, info=0)(name=Tovin CO., LTD.)(sig=md5)"),
            std::string::npos);
  EXPECT_NE(log.find("Certificate Chain Failure (cid=0, eid=0)(status=1, info=0)(name=Tovin CO., LTD.)"
                     "(sig=1.2.840.10045.4.3.2)(path=C:\\Program Files\\Tovin\\Vantrel\\f.exe) \r\n"),
            std::string::npos);
}

TEST_F(DigitalSignatureTest, NoTrustAnchorsMeansNoTrust) {
  // Replaces the anchors from SetUp with a path where this test puts no file. Without anchors even
  // the good fixture must fail.
  ASSERT_TRUE(machine::SetSetting(pe::ANCHORS_SETTING, "C:\\none.pem"));
  const CString path = Put(u"good.exe", SignedFixtures::Get().good);
  CDigitalSignatureSimple sig(path);
  EXPECT_FALSE(CDigitalSignature::VerifyCertificateChain(kExclusionSettings, sig));
  EXPECT_NE(LogText().find("It failed to verify the certificate chain : " + text::ToUtf8(path)), std::string::npos);
  EXPECT_FALSE(WinMod::IsFileSigned(path));
}

// The expired fixture counts as unsigned here, though it passes the chain check under
// kExclusionSettings.
TEST_F(DigitalSignatureTest, IsFileSignedNeedsAValidEmbeddedSignature) {
  const SignedFixtures& f = SignedFixtures::Get();
  struct Case {
    const char* what;
    const std::vector<uint8_t>* bytes;
    bool isSigned;
  } cases[] = {
      {"good", &f.good, true},           {"unsigned", &f.unsignedImage, false}, {"tampered", &f.tampered, false},
      {"copied block", &f.copiedBlock, false}, {"untrusted root", &f.wrongCa, false}, {"expired", &f.expired, false},
      // Code signing is required wherever a certificate of the chain names its usages.
      {"signer for server authentication only", &f.serverAuthOnly, false},
      {"signer key not for signatures", &f.keyNotForSignatures, false},
      {"intermediate limited to server authentication", &f.restrictedIssuer, false},
      {"signer naming no usages", &f.noUsagesNamed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case overwrites the same w.exe, so the answer has to follow the content and not the
    // path.
    EXPECT_EQ(WinMod::IsFileSigned(Put(u"w.exe", *c.bytes)), c.isSigned);
  }
  EXPECT_FALSE(WinMod::IsFileSigned(ProgramPath(u"missing.exe")));

  WinMod::CWinModule_wintrust trust;
  std::vector<WinMod::SignerInfo> signers;
  // Zero means success. The signers are listed from the signing certificate up to the root.
  EXPECT_EQ(trust.Verify(Put(u"w.exe", f.good), &signers), 0);
  ASSERT_EQ(signers.size(), 2u);
  EXPECT_EQ(signers[0].name, u"Tovin CO., LTD.");
  // The common name contains a comma, so it is quoted in the full subject, while the plain name
  // above is not.
  EXPECT_EQ(signers[0].subject, u"CN=\"Tovin CO., LTD.\", O=Tovin");
  EXPECT_EQ(signers[1].name, u"Tov Test Root");
  EXPECT_EQ(trust.Verify(ProgramPath(u"missing.exe"), &signers), WinMod::HResultFromWin32(win::ERROR_FILE_NOT_FOUND));
  // Drops what earlier calls left, so the emptiness check below shows that a refused file adds no
  // signers.
  signers.clear();
  EXPECT_NE(trust.Verify(Put(u"w.exe", f.serverAuthOnly), &signers), 0);  // no catalog takes it either
  EXPECT_TRUE(signers.empty());
}

}  // namespace
