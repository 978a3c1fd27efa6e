// Reads the identifier a signature block names, from the trailer and the content record's plain bytes.
#include "PelioShared/SignatureClaim.h"

#include <algorithm>

namespace pelio {
namespace {

constexpr std::string_view kMagic = "\nPELIO-SIGNATURE-1\n";
// version, N, SHA-256, identifier length
constexpr std::size_t kRecordHeaderBytes = 1 + 8 + 32 + 2;

std::uint64_t bigEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
  return value;
}

bool printableIdentifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

// The content record is the embedded content of the block's SignedData: an OCTET STRING holding
// version 1 and N. With N known, those nine bytes after a DER OCTET STRING header whose length is
// the record's own are found without decoding the rest of the DER.
bool recordAt(std::string_view block, std::size_t at, std::string_view lead, std::string& identifier) {
  if (block.substr(at, lead.size()) != lead) return false;
  const std::string_view record = block.substr(at);
  if (record.size() < kRecordHeaderBytes) return false;
  const std::uint64_t n = bigEndian(record.substr(41, 2));
  if (n < 1 || n > 255 || record.size() < kRecordHeaderBytes + n) return false;
  const std::uint64_t length = kRecordHeaderBytes + n;
  // The OCTET STRING header in front: 0x04 and the length in DER's shortest form (the record is
  // 44 to 298 bytes: one length byte, or 0x81 or 0x82 and one or two).
  std::string header("\x04");
  if (length >= 0x100) {
    header += '\x82';
    header.push_back(static_cast<char>(length >> 8));
  } else if (length >= 0x80) {
    header += '\x81';
  }
  header.push_back(static_cast<char>(length & 0xff));
  if (at < header.size() || block.substr(at - header.size(), header.size()) != header) return false;
  const std::string_view text = record.substr(kRecordHeaderBytes, n);
  if (!printableIdentifier(text)) return false;
  identifier.assign(text);
  return true;
}

}  // namespace

SignatureClaim readSignatureClaim(std::string_view tail, std::uint64_t fileSize) {
  SignatureClaim claim;
  if (tail.size() > fileSize || tail.size() < kSignatureTrailerBytes || !tail.ends_with(kMagic)) return claim;
  claim.kind = SignatureClaim::Kind::unreadable;
  const std::uint64_t blockLength = bigEndian(tail.substr(tail.size() - kSignatureTrailerBytes, 4));
  if (blockLength < 1 || blockLength > kSignatureBlockMaxBytes || blockLength > fileSize - kSignatureTrailerBytes ||
      blockLength > tail.size() - kSignatureTrailerBytes) {
    return claim;
  }
  const std::uint64_t prefix = fileSize - kSignatureTrailerBytes - blockLength;
  const std::string_view block = tail.substr(tail.size() - kSignatureTrailerBytes - blockLength, blockLength);
  std::string lead(1, '\x01');
  for (int shift = 56; shift >= 0; shift -= 8) lead.push_back(static_cast<char>((prefix >> shift) & 0xff));
  for (std::size_t at = block.find(lead); at != std::string_view::npos; at = block.find(lead, at + 1)) {
    if (recordAt(block, at, lead, claim.identifier)) {
      claim.kind = SignatureClaim::Kind::signedAs;
      return claim;
    }
  }
  return claim;
}

std::string signatureClaimProblem(const SignatureClaim& claim, std::string_view expected) {
  switch (claim.kind) {
    case SignatureClaim::Kind::unsigned_:
      return "this program is not signed (it carries no signature block)";
    case SignatureClaim::Kind::signedAs:
      if (claim.identifier == expected) return "";
      return "this program is signed with the identifier \"" + claim.identifier + "\", not \"" +
             std::string(expected) + "\"";
    case SignatureClaim::Kind::unreadable:
      return "";
  }
  return "";
}

}  // namespace pelio
