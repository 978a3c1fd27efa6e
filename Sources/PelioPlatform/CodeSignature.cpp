// Appends, verifies and describes the signature block at the end of an executable.
#include "PelioPlatform/CodeSignature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "PelioPlatform/UniqueFd.h"

namespace pelio::platform {
namespace {

// The signed content, a fixed binary record:
//   u8 version (1) | u64 BE signed length | 32 bytes SHA-256 | u16 BE identifier length | identifier
constexpr uint8_t kContentVersion = 1;
constexpr size_t kDigestBytes = 32;
constexpr size_t kContentFixedBytes = 1 + 8 + kDigestBytes + 2;
constexpr size_t kMaxIdentifierBytes = 255;
constexpr size_t kReadChunkBytes = 1 << 16;

struct SignedContent {
  uint64_t length = 0;
  std::string digest;  // raw, kDigestBytes
  std::string identifier;
};

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
void freeCertStack(STACK_OF(X509) * certs) { sk_X509_pop_free(certs, X509_free); }
using CertStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCertStack>>;

// The message of the most recent OpenSSL error, prefixed with what failed; empties the queue.
Error sslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  unsigned long last = code;
  while (code != 0) {
    last = code;
    code = ERR_get_error();
  }
  if (last == 0) return Error{0, what};
  char buffer[256];
  ERR_error_string_n(last, buffer, sizeof buffer);
  return Error{0, what + ": " + buffer};
}

bool validIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > kMaxIdentifierBytes) return false;
  for (char c : identifier) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// Reads exactly size bytes at offset; a short file is an error.
Status preadExactly(int fd, char* out, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("pread");
    }
    if (n == 0) return Error{0, "file shrank while it was read"};
    out += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return success();
}

Result<uint64_t> regularFileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError("fstat");
  if (!S_ISREG(st.st_mode)) return Error{0, "not a regular file"};
  return static_cast<uint64_t>(st.st_size);
}

// SHA-256 of the first length bytes of fd, read in bounded chunks; gives up past the deadline.
Result<std::string> digestPrefix(int fd, uint64_t length,
                                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return sslError("SHA-256");
  std::vector<char> buffer(kReadChunkBytes);
  uint64_t offset = 0;
  while (offset < length) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      return Error{ETIMEDOUT, "gave up hashing the file at the deadline"};
    }
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - offset));
    if (auto s = preadExactly(fd, buffer.data(), chunk, offset); !s) return s.error();
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), chunk) != 1) return sslError("SHA-256");
    offset += chunk;
  }
  std::string digest(kDigestBytes, '\0');
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &size) != 1 ||
      size != kDigestBytes) {
    return sslError("SHA-256");
  }
  return digest;
}

std::string encodeContent(const SignedContent& content) {
  std::string out;
  out += static_cast<char>(kContentVersion);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((content.length >> shift) & 0xff);
  out += content.digest;
  out += static_cast<char>((content.identifier.size() >> 8) & 0xff);
  out += static_cast<char>(content.identifier.size() & 0xff);
  out += content.identifier;
  return out;
}

Result<SignedContent> decodeContent(std::string_view bytes) {
  if (bytes.size() < kContentFixedBytes) return Error{0, "signed content is too short"};
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  if (byte(0) != kContentVersion) return Error{0, "signed content has unknown version " + std::to_string(byte(0))};
  SignedContent content;
  for (size_t i = 1; i <= 8; ++i) content.length = (content.length << 8) | byte(i);
  content.digest = std::string(bytes.substr(9, kDigestBytes));
  const size_t idLength = (size_t{byte(9 + kDigestBytes)} << 8) | byte(10 + kDigestBytes);
  if (bytes.size() != kContentFixedBytes + idLength) return Error{0, "signed content has the wrong size"};
  content.identifier = std::string(bytes.substr(kContentFixedBytes));
  if (!validIdentifier(content.identifier)) return Error{0, "signed identifier is malformed"};
  return content;
}

// One DER element: its tag and where its contents lie.
struct DerElement {
  int tag = 0;
  int tagClass = 0;
  const unsigned char* contents = nullptr;
  long length = 0;
  const unsigned char* end() const { return contents + length; }
};

// Reads the element at *p (not past end) and moves *p past its header; fails on a malformed one.
bool readDerHeader(const unsigned char** p, const unsigned char* end, DerElement* element) {
  long length = 0;
  int tag = 0;
  int tagClass = 0;
  const int flags = ASN1_get_object(p, &length, &tag, &tagClass, end - *p);
  if ((flags & 0x80) != 0 || (flags & 0x01) != 0) return false;  // error, or an indefinite length
  *element = {tag, tagClass, *p, length};
  return true;
}

bool isIntegerOne(const DerElement& element) {
  return element.tagClass == V_ASN1_UNIVERSAL && element.tag == V_ASN1_INTEGER && element.length == 1 &&
         element.contents[0] == 1;
}

// The parts of a SignedData that its signature does not cover and OpenSSL does not check: both
// version numbers and the list of digest algorithms. Each must be the one form this format uses,
// so that no change to the block leaves it valid: versions 1 (a signer named by issuer and
// serial, content of type data) and exactly the signer's digest algorithm.
// Moves *p into the SignedData of the ContentInfo in der and *end to its end; false when der does
// not have that shape.
bool enterSignedData(std::string_view der, const unsigned char** p, const unsigned char** end) {
  *p = reinterpret_cast<const unsigned char*>(der.data());
  *end = *p + der.size();
  DerElement element;
  // ContentInfo ::= SEQUENCE { contentType OID, [0] EXPLICIT SignedData }
  if (!readDerHeader(p, *end, &element) || element.tag != V_ASN1_SEQUENCE) return false;
  if (!readDerHeader(p, *end, &element) || element.tag != V_ASN1_OBJECT) return false;
  *p = element.end();
  if (!readDerHeader(p, *end, &element) || element.tagClass != V_ASN1_CONTEXT_SPECIFIC || element.tag != 0) {
    return false;
  }
  // SignedData ::= SEQUENCE { version, digestAlgorithms SET, encapContentInfo, [0] certificates,
  //                           [1] crls, signerInfos SET }
  DerElement signedData;
  if (!readDerHeader(p, *end, &signedData) || signedData.tag != V_ASN1_SEQUENCE) return false;
  *end = signedData.end();
  return true;
}

Status checkUnsignedFields(std::string_view der, const std::string& signerDigestAlgorithm) {
  const unsigned char* p = nullptr;
  const unsigned char* end = nullptr;
  const Error malformed{0, "signature has an unexpected structure"};
  if (!enterSignedData(der, &p, &end)) return malformed;
  DerElement element;
  if (!readDerHeader(&p, end, &element) || !isIntegerOne(element)) return Error{0, "SignedData version is not 1"};
  p = element.end();
  DerElement digestSet;
  if (!readDerHeader(&p, end, &digestSet) || digestSet.tag != V_ASN1_SET) return malformed;
  if (std::string_view(reinterpret_cast<const char*>(digestSet.contents), static_cast<size_t>(digestSet.length)) !=
      signerDigestAlgorithm) {
    return Error{0, "SignedData lists digest algorithms other than its signer's"};
  }
  p = digestSet.end();
  while (p < end) {
    if (!readDerHeader(&p, end, &element)) return malformed;
    if (element.tagClass == V_ASN1_UNIVERSAL && element.tag == V_ASN1_SET) break;
    p = element.end();
  }
  if (element.tag != V_ASN1_SET || element.tagClass != V_ASN1_UNIVERSAL) return malformed;
  // signerInfos holds one SignerInfo (checked by the caller); its first field is its version.
  if (!readDerHeader(&p, end, &element) || element.tag != V_ASN1_SEQUENCE) return malformed;
  if (!readDerHeader(&p, end, &element) || !isIntegerOne(element)) return Error{0, "SignerInfo version is not 1"};
  return success();
}

// The number of certificates the SignedData in der carries, counted from the DER headers alone so
// that a block stuffed with certificates is refused before any of them is decoded.
Result<int> countCarriedCertificates(std::string_view der) {
  const unsigned char* p = nullptr;
  const unsigned char* end = nullptr;
  const Error malformed{0, "signature has an unexpected structure"};
  if (!enterSignedData(der, &p, &end)) return malformed;
  DerElement element;
  for (int field = 0; field < 3; ++field) {  // version, digestAlgorithms, encapContentInfo
    if (!readDerHeader(&p, end, &element)) return malformed;
    p = element.end();
  }
  if (p >= end || !readDerHeader(&p, end, &element)) return malformed;
  if (element.tagClass != V_ASN1_CONTEXT_SPECIFIC || element.tag != 0) return 0;
  const unsigned char* certificatesEnd = element.end();
  int count = 0;
  while (p < certificatesEnd) {
    if (!readDerHeader(&p, certificatesEnd, &element)) return malformed;
    p = element.end();
    ++count;
  }
  return count;
}

// The signature algorithm the signer states must be the one its key and digest imply.
Status checkSignatureAlgorithm(const X509_ALGOR* signatureAlgorithm, int digestNid, X509* leaf) {
  const ASN1_OBJECT* object = nullptr;
  int parameterType = 0;
  X509_ALGOR_get0(&object, &parameterType, nullptr, signatureAlgorithm);
  const int signatureNid = OBJ_obj2nid(object);
  const int keyType = EVP_PKEY_get_base_id(X509_get0_pubkey(leaf));
  int mdNid = NID_undef;
  int keyNid = NID_undef;
  bool sound = false;
  if (keyType == EVP_PKEY_EC) {
    sound = OBJ_find_sigid_algs(signatureNid, &mdNid, &keyNid) == 1 && mdNid == digestNid &&
            keyNid == NID_X9_62_id_ecPublicKey && parameterType == V_ASN1_UNDEF;
  } else if (keyType == EVP_PKEY_RSA) {
    // What CMS signing with an RSA key writes: rsaEncryption with NULL parameters.
    sound = signatureNid == NID_rsaEncryption && parameterType == V_ASN1_NULL;
  }
  if (!sound) return Error{0, "signature algorithm does not match the signer's key and digest"};
  return success();
}

// The signature block at the end of a file, parsed and checked for form but not for trust.
struct ParsedSignature {
  uint64_t prefixLength = 0;  // bytes before the block: what the signature covers
  std::string der;            // the block's DER, as read
  CmsPtr cms;
  SignedContent content;
  CertStackPtr certs;         // every certificate the block carries
  X509* signer = nullptr;     // the signer's certificate, owned by certs
};

// Locates the block from the end: magic, then length, then the DER it bounds. Returns the length of
// the signed prefix and sets *derLength; fails when the file carries no signature that fits it.
Result<uint64_t> locateSignature(int fd, uint64_t fileSize, uint32_t* derLength) {
  if (fileSize < kSignatureTrailerBytes) return Error{0, "file is not signed (too short to hold a signature)"};
  std::array<char, kSignatureTrailerBytes> trailer{};
  if (auto s = preadExactly(fd, trailer.data(), trailer.size(), fileSize - trailer.size()); !s) return s.error();
  if (std::string_view(trailer.data() + 4, kSignatureMagic.size()) != kSignatureMagic) {
    return Error{0, "file is not signed (no signature at its end)"};
  }
  uint32_t length = 0;
  for (size_t i = 0; i < 4; ++i) length = (length << 8) | static_cast<uint8_t>(trailer[i]);
  if (length == 0 || length > kMaxSignatureDerBytes || length > fileSize - kSignatureTrailerBytes) {
    return Error{0, "signature length " + std::to_string(length) + " does not fit the file"};
  }
  *derLength = length;
  return fileSize - kSignatureTrailerBytes - length;
}

Result<ParsedSignature> parseSignature(int fd, uint64_t fileSize) {
  uint32_t derLength = 0;
  auto prefix = locateSignature(fd, fileSize, &derLength);
  if (!prefix) return prefix.error();
  std::string der(derLength, '\0');
  if (auto s = preadExactly(fd, der.data(), der.size(), *prefix); !s) return s.error();

  ParsedSignature parsed;
  parsed.prefixLength = *prefix;
  parsed.der = std::move(der);
  const std::string& derBytes = parsed.der;
  auto carried = countCarriedCertificates(derBytes);
  if (!carried) return carried.error();
  if (*carried > kMaxSignatureCertificates) {
    return Error{0, "signature carries " + std::to_string(*carried) + " certificates, more than " +
                        std::to_string(kMaxSignatureCertificates)};
  }
  const auto* p = reinterpret_cast<const unsigned char*>(derBytes.data());
  parsed.cms.reset(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(derBytes.size())));
  if (!parsed.cms) return sslError("signature is not a CMS structure");
  if (p != reinterpret_cast<const unsigned char*>(derBytes.data()) + derBytes.size()) {
    return Error{0, "signature has bytes after its CMS structure"};
  }
  // Only the distinguished encoding is accepted: BER forms (indefinite lengths, long-form lengths)
  // re-encode differently, so one signature has exactly one byte form.
  unsigned char* reencoded = nullptr;
  const int reencodedLength = i2d_CMS_ContentInfo(parsed.cms.get(), &reencoded);
  const bool canonical = reencodedLength == static_cast<int>(derBytes.size()) &&
                         std::memcmp(reencoded, derBytes.data(), derBytes.size()) == 0;
  OPENSSL_free(reencoded);
  if (!canonical) return Error{0, "signature is not in DER form"};

  if (OBJ_obj2nid(CMS_get0_type(parsed.cms.get())) != NID_pkcs7_signed) {
    return Error{0, "signature is not a SignedData"};
  }
  if (OBJ_obj2nid(CMS_get0_eContentType(parsed.cms.get())) != NID_pkcs7_data) {
    return Error{0, "signature content is not of type data"};
  }
  STACK_OF(CMS_SignerInfo)* signerInfos = CMS_get0_SignerInfos(parsed.cms.get());
  if (signerInfos == nullptr || sk_CMS_SignerInfo_num(signerInfos) != 1) {
    return Error{0, "signature must have exactly one signer"};
  }
  ASN1_OCTET_STRING** contentField = CMS_get0_content(parsed.cms.get());
  if (contentField == nullptr || *contentField == nullptr) return Error{0, "signature carries no content"};
  const std::string_view contentBytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*contentField)),
                                      static_cast<size_t>(ASN1_STRING_length(*contentField)));
  auto content = decodeContent(contentBytes);
  if (!content) return content.error();
  parsed.content = std::move(*content);

  parsed.certs.reset(CMS_get1_certs(parsed.cms.get()));
  CMS_SignerInfo* signerInfo = sk_CMS_SignerInfo_value(signerInfos, 0);
  for (int i = 0; parsed.certs && i < sk_X509_num(parsed.certs.get()); ++i) {
    X509* cert = sk_X509_value(parsed.certs.get(), i);
    if (CMS_SignerInfo_cert_cmp(signerInfo, cert) == 0) {
      parsed.signer = cert;
      break;
    }
  }
  if (parsed.signer == nullptr) return Error{0, "signature does not carry its signer's certificate"};
  return parsed;
}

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

Result<std::string> makeSignatureBlock(const SigningIdentity& identity, std::string_view identifier,
                                       std::string_view digest, uint64_t length) {
  ERR_clear_error();
  if (!validIdentifier(identifier)) {
    return Error{0, "identifier must be 1 to 255 printable ASCII characters without spaces"};
  }
  if (digest.size() != kDigestBytes) return Error{0, "digest must be 32 bytes of SHA-256"};

  BioPtr keyBio(BIO_new_mem_buf(identity.privateKeyPem.data(), static_cast<int>(identity.privateKeyPem.size())));
  // An empty passphrase callback result: an encrypted key fails instead of prompting on a terminal.
  KeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr,
                                              [](char*, int, int, void*) { return 0; }, nullptr)
                    : nullptr);
  // The key's own text never reaches a message: only OpenSSL's reason is reported.
  if (!key) return sslError("cannot read the private key");
  BioPtr certBio(BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size())));
  X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return sslError("cannot read the signing certificate");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return sslError("the private key does not belong to the signing certificate");
  }
  CertStackPtr chain(sk_X509_new_null());
  if (!chain) return sslError("sk_X509_new_null");
  if (!identity.chainPem.empty()) {
    BioPtr chainBio(BIO_new_mem_buf(identity.chainPem.data(), static_cast<int>(identity.chainPem.size())));
    while (X509* extra = chainBio ? PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr) : nullptr) {
      if (sk_X509_push(chain.get(), extra) == 0) {
        X509_free(extra);
        return sslError("sk_X509_push");
      }
    }
    ERR_clear_error();
    if (sk_X509_num(chain.get()) == 0) return Error{0, "the chain file holds no certificate"};
  }

  const std::string content = encodeContent({length, std::string(digest), std::string(identifier)});
  BioPtr contentBio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!contentBio) return sslError("BIO_new_mem_buf");
  CmsPtr cms(CMS_sign(cert.get(), key.get(), chain.get(), contentBio.get(), CMS_BINARY | CMS_NOSMIMECAP));
  if (!cms) return sslError("signing failed");

  unsigned char* der = nullptr;
  const int derLength = i2d_CMS_ContentInfo(cms.get(), &der);
  if (derLength <= 0) return sslError("encoding the signature failed");
  std::string block(reinterpret_cast<char*>(der), static_cast<size_t>(derLength));
  OPENSSL_free(der);
  if (block.size() > kMaxSignatureDerBytes) return Error{0, "signature is too large (too many certificates)"};
  const uint32_t size = static_cast<uint32_t>(derLength);
  for (int shift = 24; shift >= 0; shift -= 8) block += static_cast<char>((size >> shift) & 0xff);
  block += kSignatureMagic;
  return block;
}

Status signFile(const std::string& path, const SigningIdentity& identity, std::string_view identifier) {
  struct stat linkInfo {};
  if (::lstat(path.c_str(), &linkInfo) != 0) return systemError(path);
  // Renaming over a symbolic link would replace the link, not the file it names.
  if (S_ISLNK(linkInfo.st_mode)) return Error{0, path + ": is a symbolic link; sign the file it names"};

  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return systemError(path);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return systemError(path);
  if (!S_ISREG(st.st_mode)) return Error{0, path + ": not a regular file"};
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  // A file signed before is signed again over its unsigned bytes, so every build can re-sign.
  uint64_t prefix = size;
  uint32_t derLength = 0;
  if (auto old = locateSignature(in.get(), size, &derLength)) prefix = *old;

  auto digest = digestPrefix(in.get(), prefix);
  if (!digest) return Error{digest.error().code, path + ": " + digest.error().message};
  auto block = makeSignatureBlock(identity, identifier, *digest, prefix);
  if (!block) return block.error();
  // A file that verification would refuse unread is not worth signing.
  auto carried = countCarriedCertificates(std::string_view(*block).substr(0, block->size() - kSignatureTrailerBytes));
  if (!carried) return carried.error();
  if (*carried > kMaxSignatureCertificates) {
    return Error{0, "the signature would carry " + std::to_string(*carried) + " certificates; at most " +
                        std::to_string(kMaxSignatureCertificates) + " are accepted"};
  }
  if (prefix + block->size() > kMaxSignedFileBytes) {
    return Error{EFBIG, path + ": a signed file may hold at most " + std::to_string(kMaxSignedFileBytes >> 20) + " MiB"};
  }

  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + "/." + base + ".signing.XXXXXX";
  UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) return systemError(temp);
  const auto fail = [&](Error error) {
    ::unlink(temp.c_str());
    return error;
  };

  std::vector<char> buffer(kReadChunkBytes);
  const auto writeAll = [&](const char* data, size_t length) -> Status {
    while (length > 0) {
      const ssize_t n = ::write(out.get(), data, length);
      if (n < 0) {
        if (errno == EINTR) continue;
        return systemError(temp);
      }
      data += n;
      length -= static_cast<size_t>(n);
    }
    return success();
  };
  for (uint64_t offset = 0; offset < prefix;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), prefix - offset));
    if (auto s = preadExactly(in.get(), buffer.data(), chunk, offset); !s) return fail(s.error());
    if (auto s = writeAll(buffer.data(), chunk); !s) return fail(s.error());
    offset += chunk;
  }
  if (auto s = writeAll(block->data(), block->size()); !s) return fail(s.error());
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(systemError(temp));
  if (::fsync(out.get()) != 0) return fail(systemError(temp));
  out.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(systemError("rename to " + path));
  return success();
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
