#pragma once
// Signed program files for the signature tests, made once per test program:
// a test PKI, and images signed with osslsigncode in each way that matters.
#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "platform/machine/Machine.h"
#include "platform/pe/Authenticode.h"
#include "platform/pe/PeImage.h"
#include "support/PeBuilder.h"
#include "support/TestPki.h"

namespace testsupport {

struct SignedFixtures {
  std::string anchorsPem;                // the trusted roots
  std::vector<uint8_t> unsignedImage;
  std::vector<uint8_t> good;             // "Tovin CO., LTD." under a trusted root
  std::vector<uint8_t> tampered;         // good, one code byte changed afterwards
  std::vector<uint8_t> copiedBlock;      // good's signature block on another program
  std::vector<uint8_t> wrongCa;          // "Tovin CO., LTD." under an untrusted root
  std::vector<uint8_t> expired;          // "Tovin CO., LTD.", certificate expired
  std::vector<uint8_t> otherSigner;      // "Evil Corp" under a trusted root
  std::vector<uint8_t> md5Signed;        // signer certificate signed with MD5
  std::vector<uint8_t> lowerCaseSigner;  // "tovin co., ltd." under a trusted root
  // "Tovin CO., LTD." under a trusted root, with other usages named:
  std::vector<uint8_t> serverAuthOnly;       // extended usage server authentication only
  std::vector<uint8_t> keyNotForSignatures;  // key usage key encipherment only
  std::vector<uint8_t> noUsagesNamed;        // neither usage extension
  std::vector<uint8_t> restrictedIssuer;     // an intermediate limited to server authentication

  static const SignedFixtures& Get() {
    static SignedFixtures* s = [] {
      auto* f = new SignedFixtures();
      f->Make();
      return f;
    }();
    return *s;
  }

  static std::vector<uint8_t> Program(uint8_t fill) {
    PeBuilder b;
    b.AddSection(".text", std::vector<uint8_t>(0x180, fill), 0x60000020);
    return b.Build();
  }

 private:
  void Make() {
    char tmpl[] = "/tmp/tovsig.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const TestCert root = IssueCert({"Tov Test Root", "Tov Test", true}, nullptr);
    CertRequest md5RootReq{"Tov MD5 Root", "", true};
    md5RootReq.rsa = true;
    const TestCert md5Root = IssueCert(md5RootReq, nullptr);
    const TestCert otherRoot = IssueCert({"Other Root", "", true}, nullptr);
    anchorsPem = CertPem(root) + CertPem(md5Root);

    unsignedImage = Program(0x90);
    auto sign = [&](const TestCert& signer, std::vector<const TestCert*> extra = {}) {
      std::string log;
      std::vector<uint8_t> out = SignImage(unsignedImage, signer, extra, dir, "sha256", &log);
      if (out.empty()) fprintf(stderr, "signing failed: %s\n", log.c_str());
      return out;
    };
    good = sign(IssueCert({"Tovin CO., LTD.", "Tovin", false}, &root));
    tampered = good;
    tampered[PeBuilder::kHeadersSize + 3] ^= 0x01;

    pe::PeImage img;
    img.Parse(good);
    uint64_t off = 0, size = 0;
    img.CertificateTable(off, size);
    copiedBlock = Program(0xCC);
    copiedBlock.resize(off, 0);
    copiedBlock.insert(copiedBlock.end(), good.begin() + static_cast<ptrdiff_t>(off), good.end());
    const uint64_t entry = img.DirectoryEntryOffset(pe::DIR_SECURITY);
    PeBuilder::Put32(copiedBlock, entry, static_cast<uint32_t>(off));
    PeBuilder::Put32(copiedBlock, entry + 4, static_cast<uint32_t>(size));

    wrongCa = sign(IssueCert({"Tovin CO., LTD.", "Tovin", false}, &otherRoot), {&otherRoot});
    expired = sign(IssueCert({"Tovin CO., LTD.", "", false, -400, -30}, &root));
    otherSigner = sign(IssueCert({"Evil Corp", "", false}, &root));
    CertRequest md5Req{"Tovin CO., LTD.", "", false};
    md5Req.md = EVP_md5();
    md5Signed = sign(IssueCert(md5Req, &md5Root));
    lowerCaseSigner = sign(IssueCert({"tovin co., ltd.", "", false}, &root));
    CertRequest usage{"Tovin CO., LTD.", "Tovin", false};
    usage.extKeyUsage = "serverAuth";
    serverAuthOnly = sign(IssueCert(usage, &root));
    usage = {"Tovin CO., LTD.", "Tovin", false};
    usage.keyUsage = "critical,keyEncipherment";
    keyNotForSignatures = sign(IssueCert(usage, &root));
    usage = {"Tovin CO., LTD.", "Tovin", false};
    usage.noUsages = true;
    noUsagesNamed = sign(IssueCert(usage, &root));
    CertRequest limitedCa{"Tov Web CA", "", true};
    limitedCa.extKeyUsage = "serverAuth";
    const TestCert webCa = IssueCert(limitedCa, &root);
    restrictedIssuer = sign(IssueCert({"Tovin CO., LTD.", "Tovin", false}, &webCa), {&webCa});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Writes the trusted roots into the machine root and names them in the setting.
inline bool InstallTestAnchors(const std::string& hostRoot) {
  const std::string path = hostRoot + "/C/anchors.pem";
  return WriteHostFile(path, SignedFixtures::Get().anchorsPem) &&
         machine::SetSetting(pe::ANCHORS_SETTING, "C:\\anchors.pem");
}

}  // namespace testsupport
