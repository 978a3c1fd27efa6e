// Signatures appended to executables: signing a file, verifying one from an open descriptor, showing one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "PelioShared/Result.h"

namespace pelio::platform {

// What a verified signature says about the signed file.
struct SigningInfo {
  std::string identifier;              // from the signed content
  std::string leafOrganizationalUnit;  // the leaf's single subject OU
  bool anchorTrusted = false;          // the leaf chains to the given anchor, valid now
  std::string untrustedReason;         // why anchorTrusted is false ("certificate has expired")
};

// Verifies the signature appended to the file open at fd, reading it with pread only (never by
// path, so the file checked is the one the caller holds open). Fails on any format, digest or
// signature error, on a leaf without the codeSigning extended key usage and on a leaf whose subject
// does not hold exactly one OU. A signature that is sound but whose leaf does not chain to
// anchorPem at the current time (another anchor, an expired certificate, an empty or unreadable
// anchor) is a success with anchorTrusted false, so a requirement holding the anchor clause fails.
Result<SigningInfo> verifyFileSignature(int fd, std::string_view anchorPem);

// The key and certificates that sign a file, each as PEM text.
struct SigningIdentity {
  std::string privateKeyPem;
  std::string certificatePem;  // the leaf
  std::string chainPem;        // intermediate certificates, may be empty; carried in the signature
};

// Layout of the signature block at the end of a signed file: the DER SignedData, its length as
// 32 bits big-endian, then kSignatureMagic.
inline constexpr std::string_view kSignatureMagic = "\nPELIO-SIGNATURE-1\n";
inline constexpr size_t kSignatureTrailerBytes = 4 + kSignatureMagic.size();
inline constexpr size_t kMaxSignatureDerBytes = 1 << 20;

// Returns the signature block (DER SignedData, length, magic) for content of `length` bytes whose
// SHA-256 is `digest`, signed by identity under identifier. Fails on an unreadable key or
// certificate, a key that does not match the certificate, or an empty identifier.
Result<std::string> makeSignatureBlock(const SigningIdentity& identity, std::string_view identifier,
                                       std::string_view digest, uint64_t length);

// Signs the file at path in place: any signature it already carries is stripped, the rest is signed
// and the result replaces the file atomically (temp file in the same directory, same mode, rename).
// Fails, leaving the file untouched, on any read, signing or write error.
Status signFile(const std::string& path, const SigningIdentity& identity, std::string_view identifier);

// What a signature holds, read without any trust decision (for display).
struct SignatureDescription {
  std::string identifier;
  std::string digestHex;        // SHA-256 of the signed bytes, as the signature states it
  uint64_t signedLength = 0;    // length of the signed bytes, as the signature states it
  bool digestMatches = false;   // the file's bytes before the signature hash to digestHex
  std::string signerSubject;    // one line, RFC 2253 form
  std::string leafOrganizationalUnit;  // empty unless the subject holds exactly one OU
  std::string notBefore;        // validity of the leaf, as OpenSSL prints it
  std::string notAfter;
  int certificateCount = 0;     // certificates carried in the signature
};

// Reads and describes the signature appended to the file open at fd. Fails when the file carries
// no well-formed signature.
Result<SignatureDescription> describeFileSignature(int fd);

// Opens path read-only and verifies or describes the file it names, as above; for tools, never for
// admission (a path can be swapped between the check and any later use). Fails when path cannot be
// opened.
Result<SigningInfo> verifySignedFile(const std::string& path, std::string_view anchorPem);
Result<SignatureDescription> describeSignedFile(const std::string& path);

}  // namespace pelio::platform
