// What a signed file's appended signature block says of itself, read from its plain records alone:
// whether there is a block and which identifier it names. Nothing here checks the signature, the
// certificates or the digest (a client has no way to judge them without the helper's anchor), so a
// file that reads as signed with the right identifier may still be refused: another signer using
// the same identifier, an untrusted or expired certificate, a changed program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelio {

// The block's length field may claim at most this much, and the trailer after it is this long.
inline constexpr std::uint64_t kSignatureBlockMaxBytes = 1024 * 1024;
inline constexpr std::uint64_t kSignatureTrailerBytes = 23;
// The most of a file's end the claim needs.
inline constexpr std::uint64_t kSignatureClaimTailBytes = kSignatureBlockMaxBytes + kSignatureTrailerBytes;

struct SignatureClaim {
  enum class Kind {
    unsigned_,   // no signature trailer at the end
    unreadable,  // a trailer, but its block or the identifier record inside it cannot be found
    signedAs,    // a block whose content record names identifier
  };
  Kind kind = Kind::unsigned_;
  std::string identifier;
};

// tail is the last min(fileSize, kSignatureClaimTailBytes) bytes of a file of fileSize bytes.
SignatureClaim readSignatureClaim(std::string_view tail, std::uint64_t fileSize);

// Why the helper would refuse a program whose claim is this, when the claim alone shows it: not
// signed, or signed with another identifier than expected. Empty when the claim names expected or
// cannot be read.
std::string signatureClaimProblem(const SignatureClaim& claim, std::string_view expected);

}  // namespace pelio
