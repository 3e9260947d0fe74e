#pragma once
// A small test PKI made with libcrypto (EC P-256 keys, certificates with chosen
// names, validity and digest), written as PEM files, and code signing of PE
// images with the osslsigncode command line.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct TestCert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

struct CertRequest {
  std::string commonName;
  std::string organization;
  bool ca = false;
  long notBeforeDays = -1;  // relative to now
  long notAfterDays = 365;
  const EVP_MD* md = nullptr;  // default SHA-256
  long serial = 0;             // 0: a running number
  bool rsa = false;            // RSA 2048 instead of P-256 (MD5 signatures need RSA)
  // Usages the certificate names (OpenSSL extension syntax); empty: the extension is left out.
  std::string keyUsage = "";     // default: by kind (CA or signer)
  std::string extKeyUsage = "";  // default: codeSigning for a signer, none for a CA
  bool noUsages = false;         // leave both extensions out
};

inline std::shared_ptr<EVP_PKEY> NewEcKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

inline void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// Issues a certificate; a null issuer makes it self-signed.
inline TestCert IssueCert(const CertRequest& req, const TestCert* issuer) {
  static long s_serial = 1000;
  TestCert out;
  out.key = req.rsa ? std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(2048), EVP_PKEY_free) : NewEcKey();
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), req.serial ? req.serial : ++s_serial);
  X509_gmtime_adj(X509_getm_notBefore(c), req.notBeforeDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(c), req.notAfterDays * 86400L);
  X509_NAME* name = X509_get_subject_name(c);
  if (!req.organization.empty())
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(req.organization.c_str()), -1, -1, 0);
  if (!req.commonName.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(req.commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(c, out.key.get());
  X509* issuerCert = issuer ? issuer->cert.get() : c;
  AddExt(c, issuerCert, NID_basic_constraints, req.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (!req.noUsages) {
    const std::string ku = !req.keyUsage.empty() ? req.keyUsage
                           : req.ca              ? "critical,keyCertSign,cRLSign,digitalSignature"
                                                 : "critical,digitalSignature";
    const std::string eku = !req.extKeyUsage.empty() ? req.extKeyUsage : req.ca ? "" : "codeSigning";
    AddExt(c, issuerCert, NID_key_usage, ku.c_str());
    if (!eku.empty()) AddExt(c, issuerCert, NID_ext_key_usage, eku.c_str());
  }
  AddExt(c, issuerCert, NID_subject_key_identifier, "hash");
  X509_sign(c, issuer ? issuer->key.get() : out.key.get(), req.md ? req.md : EVP_sha256());
  out.cert = std::shared_ptr<X509>(c, X509_free);
  return out;
}

inline std::string CertPem(const TestCert& c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c.cert.get());
  char* d = nullptr;
  const long n = BIO_get_mem_data(b, &d);
  std::string s(d, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline std::string KeyPem(const TestCert& c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, c.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* d = nullptr;
  const long n = BIO_get_mem_data(b, &d);
  std::string s(d, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline bool WriteHostFile(const std::string& path, const std::string& data) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o << data;
  return static_cast<bool>(o);
}

inline bool WriteHostFile(const std::string& path, const std::vector<uint8_t>& data) {
  return WriteHostFile(path, std::string(data.begin(), data.end()));
}

inline std::vector<uint8_t> ReadHostFile(const std::string& path) {
  std::ifstream i(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(i)), std::istreambuf_iterator<char>());
}

// Signs `image` with osslsigncode: the signer's certificate followed by `extraCerts`
// go into the signature. Work files are made in `dir`. Empty on failure (output in *log).
inline std::vector<uint8_t> SignImage(const std::vector<uint8_t>& image, const TestCert& signer,
                                      const std::vector<const TestCert*>& extraCerts, const std::string& dir,
                                      const std::string& hash = "sha256", std::string* log = nullptr) {
  static int s_n = 0;
  const std::string base = dir + "/sign" + std::to_string(++s_n);
  std::string chain = CertPem(signer);
  for (const TestCert* c : extraCerts) chain += CertPem(*c);
  if (!WriteHostFile(base + ".in", image) || !WriteHostFile(base + ".crt", chain) ||
      !WriteHostFile(base + ".key", KeyPem(signer)))
    return {};
  ::unlink((base + ".out").c_str());
  const std::string cmd = "osslsigncode sign -certs '" + base + ".crt' -key '" + base + ".key' -h " + hash +
                          " -n 'Test program' -in '" + base + ".in' -out '" + base + ".out' 2>&1";
  std::string output;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[512];
  while (fgets(buf, sizeof buf, p)) output += buf;
  const int rc = ::pclose(p);
  if (log) *log = output;
  if (rc != 0) return {};
  return ReadHostFile(base + ".out");
}

}  // namespace testsupport
