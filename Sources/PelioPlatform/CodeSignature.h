// Signatures appended to executables: verifying one from an open descriptor, showing one. Signing
// is pelio-codesign's (pelio-codesign/Signing.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "PelioPlatform/SignatureBlock.h"
#include "PelioShared/Result.h"

namespace pelio::platform {

// What a verified signature says about the signed file.
struct SigningInfo {
  std::string identifier;              // from the signed content
  std::string leafOrganizationalUnit;  // the leaf's single subject OU
  bool anchorTrusted = false;          // the leaf chains to the given anchor, valid now
  std::string untrustedReason;         // why anchorTrusted is false ("certificate has expired")
};

// What verifying a file may cost at most. A file past any of these is refused before any byte of
// it is hashed, so refusing a file costs little whatever its size or its signature's contents.
inline constexpr std::uint64_t kMaxSignedFileBytes = 256ull << 20;
// Certificates carried in one signature block, the leaf included.
inline constexpr int kMaxSignatureCertificates = 8;
// Certificates in the verified chain, leaf and anchor included (so at most two intermediates).
inline constexpr int kMaxChainDepth = 4;

struct VerificationOptions {
  // Called with what the signature says once its form, its signature over the content and its
  // chain are checked, before the file is hashed; a failure it returns refuses the file unhashed
  // (so that only files the caller would accept are ever hashed).
  std::function<Status(const SigningInfo&)> beforeHashing;
  // Hashing gives up past this (ETIMEDOUT).
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Verifies the signature appended to the file open at fd, reading it with pread only (never by
// path, so the file checked is the one the caller holds open). Everything that needs only the
// signature block comes first, within the limits above; the file's bytes are hashed last. Fails
// on any format, digest or signature error, on a file or block past the limits, on a leaf without
// the codeSigning extended key usage and on a leaf whose subject does not hold exactly one OU. A
// signature that is sound but whose leaf does not chain to anchorPem at the current time (another
// anchor, an expired certificate, a chain too long, an empty or unreadable anchor) is a success
// with anchorTrusted false, so a requirement holding the anchor clause fails.
Result<SigningInfo> verifyFileSignature(int fd, std::string_view anchorPem, const VerificationOptions& options = {});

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
