// Certificates made on the fly for signature tests: chains of any depth under a given CA.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "PelioPlatform/CodeSignature.h"
#include "pelio-codesign/Signing.h"

namespace pelio::testing {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyHandle = std::shared_ptr<EVP_PKEY>;
using CertificateHandle = std::shared_ptr<X509>;

// A certificate and the key it certifies.
struct IssuedCertificate {
  CertificateHandle certificate;
  KeyHandle key;
};

inline KeyHandle newEcKey() { return KeyHandle(EVP_EC_gen("P-256"), KeyFree{}); }

inline std::string certificatePem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

inline std::string privateKeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

inline bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for key with subject CN=cn (and OU=ou for a leaf), valid for a day, issued by
// issuer (self-signed when issuer is empty): a CA, or a code-signing leaf. Empty on failure.
inline CertificateHandle issueCertificate(const std::string& cn, const KeyHandle& key, const IssuedCertificate* issuer,
                                          bool ca, const std::string& ou = "") {
  static long serial = 1000;
  CertificateHandle cert(X509_new(), CertificateFree{});
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  if (!ou.empty()) {
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(ou.c_str()), -1, -1, 0);
  }
  X509* issuerCert = issuer ? issuer->certificate.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
  X509_set_pubkey(cert.get(), key.get());
  bool extended = ca ? addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE") &&
                           addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign")
                     : addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE") &&
                           addExtension(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature") &&
                           addExtension(cert.get(), issuerCert, NID_ext_key_usage, "codeSigning");
  EVP_PKEY* signingKey = issuer ? issuer->key.get() : key.get();
  if (!extended || X509_sign(cert.get(), signingKey, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

// The CA of a made identity (anchor.pem and anchor-key.pem in dir), or empty handles.
inline IssuedCertificate loadCertificateAuthority(const std::string& dir) {
  IssuedCertificate ca;
  if (FILE* file = std::fopen((dir + "/anchor.pem").c_str(), "r")) {
    ca.certificate = CertificateHandle(PEM_read_X509(file, nullptr, nullptr, nullptr), CertificateFree{});
    std::fclose(file);
  }
  if (FILE* file = std::fopen((dir + "/anchor-key.pem").c_str(), "r")) {
    ca.key = KeyHandle(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr), KeyFree{});
    std::fclose(file);
  }
  return ca;
}

// A signing identity whose leaf (OU = ou) sits under `intermediates` CA certificates in a line
// below root, and whose signature also carries `strangers` unrelated self-signed certificates.
// One key serves every certificate made, so that large sets are quick to make. The chain in the
// identity holds the intermediates, then the strangers. Empty key on failure.
inline platform::SigningIdentity chainedIdentity(const IssuedCertificate& root, int intermediates, const std::string& ou,
                                                 int strangers = 0) {
  KeyHandle key = newEcKey();
  platform::SigningIdentity identity;
  IssuedCertificate issuer = root;
  for (int i = 0; i < intermediates; ++i) {
    IssuedCertificate next{issueCertificate("Pelio Test Intermediate " + std::to_string(i), key, &issuer, true), key};
    if (!next.certificate) return {};
    identity.chainPem += certificatePem(next.certificate.get());
    issuer = next;
  }
  for (int i = 0; i < strangers; ++i) {
    auto stranger = issueCertificate("Pelio Test Stranger " + std::to_string(i), key, nullptr, true);
    if (!stranger) return {};
    identity.chainPem += certificatePem(stranger.get());
  }
  auto leaf = issueCertificate("Pelio Test Leaf", key, &issuer, false, ou);
  if (!leaf) return {};
  identity.certificatePem = certificatePem(leaf.get());
  identity.privateKeyPem = privateKeyPem(key.get());
  return identity;
}

}  // namespace pelio::testing
