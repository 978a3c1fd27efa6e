// Signing an executable: the signature block over its bytes, and the file signed in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "PelioPlatform/SignatureBlock.h"
#include "PelioShared/Result.h"

namespace pelio::platform {

// The key and certificates that sign a file, each as PEM text.
struct SigningIdentity {
  std::string privateKeyPem;
  std::string certificatePem;  // the leaf
  std::string chainPem;        // intermediate certificates, may be empty; carried in the signature
};

// Returns the signature block (DER SignedData, length, magic) for content of `length` bytes whose
// SHA-256 is `digest`, signed by identity under identifier. Fails on an unreadable key or
// certificate, a key that does not match the certificate, or an empty identifier.
Result<std::string> makeSignatureBlock(const SigningIdentity& identity, std::string_view identifier,
                                       std::string_view digest, uint64_t length);

// Signs the file at path in place: any signature it already carries is stripped, the rest is signed
// and the result replaces the file atomically (temp file in the same directory, same mode, rename).
// Fails, leaving the file untouched, on any read, signing or write error.
Status signFile(const std::string& path, const SigningIdentity& identity, std::string_view identifier);

}  // namespace pelio::platform
