// The shape of the CMS SignedData in a signature block: the one form this format accepts, checked
// from its DER before and beside what OpenSSL checks, and the block parsed into its parts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "PelioPlatform/OpenSslHandles.h"
#include "PelioPlatform/SignatureBlock.h"
#include "PelioShared/Result.h"

namespace pelio::platform {

// Both version numbers and the list of digest algorithms, which the signature does not cover and
// OpenSSL does not check, each in the one form this format uses: versions 1 and exactly the
// signer's digest algorithm (signerDigestAlgorithm, as DER).
Status checkUnsignedFields(std::string_view der, const std::string& signerDigestAlgorithm);

// The number of certificates the SignedData in der carries, counted from the DER headers alone so
// that a block stuffed with certificates is refused before any of them is decoded.
Result<int> countCarriedCertificates(std::string_view der);

// The signature algorithm the signer states must be the one its key and digest imply.
Status checkSignatureAlgorithm(const X509_ALGOR* signatureAlgorithm, int digestNid, X509* leaf);

// The signature block at the end of a file, parsed and checked for form but not for trust.
struct ParsedSignature {
  uint64_t prefixLength = 0;  // bytes before the block: what the signature covers
  std::string der;            // the block's DER, as read
  CmsPtr cms;
  SignedContent content;
  CertStackPtr certs;         // every certificate the block carries
  X509* signer = nullptr;     // the signer's certificate, owned by certs
};

// The block at the end of the file of fileSize bytes open at fd, parsed and checked for form: at most
// kMaxSignatureCertificates certificates, DER only, a SignedData of data with one signer whose
// certificate it carries, and the record it signs. Fails on any other form.
Result<ParsedSignature> parseSignature(int fd, uint64_t fileSize);

}  // namespace pelio::platform
