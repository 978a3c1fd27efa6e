// Verifies and describes the signature block at the end of an executable.
#include "PelioPlatform/CodeSignature.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <vector>

#include "PelioPlatform/CmsShape.h"
#include "PelioPlatform/OpenSslHandles.h"
#include "PelioPlatform/SignatureBlock.h"
#include "PelioPlatform/client/UniqueFd.h"

namespace pelio::platform {
namespace {

// The subject OUs of cert, as UTF-8; fails on one that does not convert or holds a control character.
Result<std::vector<std::string>> organizationalUnits(X509* cert) {
  std::vector<std::string> units;
  const X509_NAME* subject = X509_get_subject_name(cert);
  int index = -1;
  while ((index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, index)) >= 0) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) return sslError("leaf subject OU");
    std::string unit(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    for (unsigned char c : unit) {
      if (c < 0x20 || c == 0x7f) return Error{0, "leaf subject OU holds a control character"};
    }
    units.push_back(std::move(unit));
  }
  return units;
}

std::string subjectLine(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string timeText(const ASN1_TIME* time) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || ASN1_TIME_print(bio.get(), time) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// Loads every certificate in pem into a store; fails on text that is not PEM certificates.
Result<StorePtr> anchorStore(std::string_view pem) {
  StorePtr store(X509_STORE_new());
  if (!store) return sslError("X509_STORE_new");
  // Only the anchor given: the system's default certificate paths are never loaded.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return sslError("anchor");
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509Ptr owned(cert);
    if (X509_STORE_add_cert(store.get(), cert) != 1) return sslError("anchor");
    ++count;
  }
  ERR_clear_error();  // the read that ends the loop leaves "no start line"
  if (count == 0) return Error{0, "no anchor certificate"};
  return store;
}

// Checks that signer chains to the anchor at the current time, taking intermediates from the
// signature's certificates. Returns the reason when it does not.
std::string chainFailure(X509* signer, STACK_OF(X509) * untrusted, std::string_view anchorPem) {
  auto store = anchorStore(anchorPem);
  if (!store) return store.error().message;
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store->get(), signer, untrusted) != 1) {
    return sslError("X509_STORE_CTX_init").message;
  }
  // The default purpose for signed messages would refuse a codeSigning-only leaf; the key usage
  // that matters is checked on the leaf itself.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY);
  // OpenSSL counts the intermediates only; the limit counts leaf and anchor too.
  X509_VERIFY_PARAM_set_depth(param, kMaxChainDepth - 2);
  if (X509_verify_cert(ctx.get()) == 1) return {};
  const int code = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  return std::string("certificate chain: ") + X509_verify_cert_error_string(code);
}

}  // namespace

Result<SigningInfo> verifyFileSignature(int fd, std::string_view anchorPem, const VerificationOptions& options) {
  ERR_clear_error();
  auto size = regularFileSize(fd);
  if (!size) return size.error();
  if (*size > kMaxSignedFileBytes) {
    return Error{EFBIG, "file is " + std::to_string(*size) + " bytes, more than the " +
                            std::to_string(kMaxSignedFileBytes >> 20) + " MiB a signed file may hold"};
  }
  auto parsed = parseSignature(fd, *size);
  if (!parsed) return parsed.error();

  if (parsed->content.length != parsed->prefixLength) {
    return Error{0, "signature covers " + std::to_string(parsed->content.length) + " bytes but " +
                        std::to_string(parsed->prefixLength) + " precede it"};
  }

  CMS_SignerInfo* signerInfo = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(parsed->cms.get()), 0);
  X509_ALGOR* digestAlgorithm = nullptr;
  X509_ALGOR* signatureAlgorithm = nullptr;
  CMS_SignerInfo_get0_algs(signerInfo, nullptr, nullptr, &digestAlgorithm, &signatureAlgorithm);
  const ASN1_OBJECT* digestObject = nullptr;
  X509_ALGOR_get0(&digestObject, nullptr, nullptr, digestAlgorithm);
  const int digestNid = OBJ_obj2nid(digestObject);
  if (digestNid != NID_sha256 && digestNid != NID_sha384 && digestNid != NID_sha512) {
    return Error{0, "signature uses a digest other than SHA-256, SHA-384 or SHA-512"};
  }
  unsigned char* digestAlgorithmDer = nullptr;
  const int digestAlgorithmLength = i2d_X509_ALGOR(digestAlgorithm, &digestAlgorithmDer);
  if (digestAlgorithmLength <= 0) return sslError("digest algorithm");
  const std::string signerDigestAlgorithm(reinterpret_cast<char*>(digestAlgorithmDer),
                                          static_cast<size_t>(digestAlgorithmLength));
  OPENSSL_free(digestAlgorithmDer);
  if (auto s = checkUnsignedFields(parsed->der, signerDigestAlgorithm); !s) return s.error();

  // The signature over the content, made by the key of the signer's certificate; the chain is
  // checked separately below so that an untrusted chain is reported rather than hidden.
  StorePtr emptyStore(X509_STORE_new());
  BioPtr sink(BIO_new(BIO_s_null()));
  if (!emptyStore || !sink) return sslError("CMS_verify");
  if (CMS_verify(parsed->cms.get(), nullptr, emptyStore.get(), nullptr, sink.get(),
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    return sslError("signature does not verify");
  }

  X509* leaf = parsed->signer;
  if (auto s = checkSignatureAlgorithm(signatureAlgorithm, digestNid, leaf); !s) return s.error();
  if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0 ||
      (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) {
    return Error{0, "signing certificate is not for code signing (no codeSigning extended key usage)"};
  }
  auto units = organizationalUnits(leaf);
  if (!units) return units.error();
  if (units->size() != 1) {
    return Error{0, "signing certificate subject must hold exactly one OU, it holds " +
                        std::to_string(units->size())};
  }

  SigningInfo info;
  info.identifier = parsed->content.identifier;
  info.leafOrganizationalUnit = (*units)[0];
  info.untrustedReason = chainFailure(leaf, parsed->certs.get(), anchorPem);
  info.anchorTrusted = info.untrustedReason.empty();

  // Only now, with everything the block says checked, are the file's bytes read.
  if (options.beforeHashing) {
    if (auto s = options.beforeHashing(info); !s) return s.error();
  }
  auto digest = digestPrefix(fd, parsed->prefixLength, options.deadline);
  if (!digest) return digest.error();
  if (CRYPTO_memcmp(digest->data(), parsed->content.digest.data(), kDigestBytes) != 0) {
    return Error{0, "file digest does not match its signature"};
  }
  auto sizeAfter = regularFileSize(fd);
  if (!sizeAfter) return sizeAfter.error();
  if (*sizeAfter != *size) return Error{0, "file changed size while it was verified"};
  return info;
}

Result<SignatureDescription> describeFileSignature(int fd) {
  ERR_clear_error();
  auto size = regularFileSize(fd);
  if (!size) return size.error();
  auto parsed = parseSignature(fd, *size);
  if (!parsed) return parsed.error();

  SignatureDescription description;
  description.identifier = parsed->content.identifier;
  description.digestHex = hex(parsed->content.digest);
  description.signedLength = parsed->content.length;
  if (parsed->content.length == parsed->prefixLength) {
    auto digest = digestPrefix(fd, parsed->prefixLength);
    if (!digest) return digest.error();
    description.digestMatches = CRYPTO_memcmp(digest->data(), parsed->content.digest.data(), kDigestBytes) == 0;
  }
  description.signerSubject = subjectLine(parsed->signer);
  if (auto units = organizationalUnits(parsed->signer); units && units->size() == 1) {
    description.leafOrganizationalUnit = (*units)[0];
  }
  description.notBefore = timeText(X509_get0_notBefore(parsed->signer));
  description.notAfter = timeText(X509_get0_notAfter(parsed->signer));
  description.certificateCount = sk_X509_num(parsed->certs.get());
  ERR_clear_error();
  return description;
}

Result<SigningInfo> verifySignedFile(const std::string& path, std::string_view anchorPem) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return systemError(path);
  return verifyFileSignature(fd.get(), anchorPem);
}

Result<SignatureDescription> describeSignedFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return systemError(path);
  return describeFileSignature(fd.get());
}

}  // namespace pelio::platform
