// The SignedData's DER walked field by field, and the block parsed and checked for form.
#include "PelioPlatform/CmsShape.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstring>

#include "PelioPlatform/CodeSignature.h"

namespace pelio::platform {
namespace {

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

}  // namespace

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

}  // namespace pelio::platform
