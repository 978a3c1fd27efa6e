// What a file's signature block names, read from literal bytes laid out as the signing tool does.
#include "PelioShared/SignatureClaim.h"

#include <gtest/gtest.h>

#include <string>

namespace pelio {
namespace {

std::string bigEndian(std::uint64_t value, int bytes) {
  std::string out;
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
  return out;
}

// The content record for a prefix of n bytes, in its OCTET STRING, inside stand-in DER.
std::string blockFor(std::uint64_t n, const std::string& identifier) {
  std::string record = "\x01" + bigEndian(n, 8) + std::string(32, '\xab') + bigEndian(identifier.size(), 2) + identifier;
  std::string octets = record.size() < 0x80    ? std::string("\x04") + static_cast<char>(record.size())
                       : record.size() < 0x100 ? std::string("\x04\x81") + static_cast<char>(record.size())
                                               : std::string("\x04\x82") + bigEndian(record.size(), 2);
  // Bytes around it as a SignedData has them (the OID of id-data before, certificates after).
  return std::string("\x30\x82\x01\x00\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01\xa0\x32", 17) + octets + record +
         std::string("\xa0\x82\x02\x00\x30\x82", 6) + std::string(40, '\x11');
}

std::string signedFile(const std::string& program, const std::string& block) {
  return program + block + bigEndian(block.size(), 4) + "\nPELIO-SIGNATURE-1\n";
}

SignatureClaim claimOf(const std::string& file) { return readSignatureClaim(file, file.size()); }

TEST(SignatureClaimTest, NamesTheIdentifierOfAWellFormedBlock) {
  const std::string program = "\x7f" "ELF program bytes";
  for (const std::string& identifier : {std::string("a"), std::string("PREFIX.pelio"), std::string(255, 'z')}) {
    SCOPED_TRACE(identifier.size());
    SignatureClaim claim = claimOf(signedFile(program, blockFor(program.size(), identifier)));
    EXPECT_EQ(claim.kind, SignatureClaim::Kind::signedAs);
    EXPECT_EQ(claim.identifier, identifier);
  }
  // Only the file's tail at hand: the prefix is known from the size alone.
  const std::string whole = signedFile(std::string(5000, 'p'), blockFor(5000, "PREFIX.pelio"));
  SignatureClaim claim = readSignatureClaim(std::string_view(whole).substr(4000), whole.size());
  EXPECT_EQ(claim.kind, SignatureClaim::Kind::signedAs);
  EXPECT_EQ(claim.identifier, "PREFIX.pelio");
}

TEST(SignatureClaimTest, TellsAFileWithoutATrailerFromOneWhoseBlockCannotBeRead) {
  const std::string program = "program";
  const std::string good = signedFile(program, blockFor(program.size(), "PREFIX.pelio"));
  struct Case {
    const char* name;
    std::string file;
    SignatureClaim::Kind kind;
  };
  std::string lengthTooLong = good;
  lengthTooLong[lengthTooLong.size() - 23] = '\x7f';
  std::string zeroLength = program + bigEndian(0, 4) + "\nPELIO-SIGNATURE-1\n";
  const Case cases[] = {
      {"empty", "", SignatureClaim::Kind::unsigned_},
      {"no trailer", program, SignatureClaim::Kind::unsigned_},
      {"a byte after the magic", good + "\n", SignatureClaim::Kind::unsigned_},
      {"magic alone", "\nPELIO-SIGNATURE-1\n", SignatureClaim::Kind::unsigned_},
      {"length past the file", lengthTooLong, SignatureClaim::Kind::unreadable},
      {"length zero", zeroLength, SignatureClaim::Kind::unreadable},
      // A record for another prefix length is not this file's.
      {"record for another prefix", signedFile(program, blockFor(program.size() + 1, "PREFIX.pelio")),
       SignatureClaim::Kind::unreadable},
      {"identifier with a space", signedFile(program, blockFor(program.size(), "PREFIX pelio")),
       SignatureClaim::Kind::unreadable},
      {"identifier with a control byte", signedFile(program, blockFor(program.size(), "PREFIX\x1b[2J")),
       SignatureClaim::Kind::unreadable},
      {"empty identifier", signedFile(program, blockFor(program.size(), "")), SignatureClaim::Kind::unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claimOf(c.file).kind, c.kind);
  }
}

TEST(SignatureClaimTest, ARecordWhoseLengthDisagreesWithItsOctetStringIsNotTaken) {
  const std::string program = "program";
  std::string block = blockFor(program.size(), "PREFIX.pelio");
  // The OCTET STRING says one byte more than the record holds.
  const std::size_t header = block.find('\x04', 17);
  ASSERT_NE(header, std::string::npos);
  block[header + 1] = static_cast<char>(block[header + 1] + 1);
  EXPECT_EQ(claimOf(signedFile(program, block)).kind, SignatureClaim::Kind::unreadable);
}

TEST(SignatureClaimTest, ProblemsSayNotSignedOrTheOtherIdentifier) {
  EXPECT_EQ(signatureClaimProblem({SignatureClaim::Kind::unsigned_, ""}, "PREFIX.pelio"),
            "this program is not signed (it carries no signature block)");
  EXPECT_EQ(signatureClaimProblem({SignatureClaim::Kind::signedAs, "other.tool"}, "PREFIX.pelio"),
            "this program is signed with the identifier \"other.tool\", not \"PREFIX.pelio\"");
  EXPECT_EQ(signatureClaimProblem({SignatureClaim::Kind::signedAs, "PREFIX.pelio"}, "PREFIX.pelio"), "");
  EXPECT_EQ(signatureClaimProblem({SignatureClaim::Kind::unreadable, ""}, "PREFIX.pelio"), "");
}

}  // namespace
}  // namespace pelio
