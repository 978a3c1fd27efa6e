// Tests of signing files and verifying their signatures from an open descriptor.
#include "PelioPlatform/CodeSignature.h"
#include "pelio-codesign/Signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "PelioPlatform/CodeRequirement.h"
#include "PelioPlatform/TrustAnchor.h"
#include "PelioShared/HelperProtocol.h"
#include "PelioShared/SignatureClaim.h"
#include "Support/Certificates.h"
#include "Support/Files.h"

namespace pelio::platform {
namespace {

namespace fs = std::filesystem;

const fs::path kIdentities = fs::path(PELIO_BUILD_DIR) / "identity";

using pelio::testing::readWholeFile;

void writeFile(const fs::path& path, std::string_view bytes) {
  ASSERT_TRUE(pelio::testing::writeWholeFile(path, bytes)) << path;
}

// The identity made at configure time in identity/NAME (dev, or tests/...).
SigningIdentity identity(const std::string& name, bool withChain = true) {
  const fs::path dir = kIdentities / name;
  return {readWholeFile(dir / "signing-key.pem"), readWholeFile(dir / "signing-cert.pem"),
          withChain ? readWholeFile(dir / "chain.pem") : std::string()};
}

std::string devAnchor() { return readWholeFile(kIdentities / "dev" / "anchor.pem"); }

std::string sha256(std::string_view bytes) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

// Bytes that stand in for an executable: long enough to be read in several chunks.
std::string body(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

class CodeSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kIdentities / "dev" / "signing-cert.pem")) << "configure makes identity/";
    char pattern[] = "/tmp/pelio-signature-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes bytes to a file and verifies it through a descriptor.
  Result<SigningInfo> verifyBytes(std::string_view bytes, const std::string& anchor) {
    const fs::path path = dir_ / "checked";
    writeFile(path, bytes);
    return verifyPath(path, anchor);
  }
  Result<SigningInfo> verifyPath(const fs::path& path, const std::string& anchor) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error{errno, "open"};
    auto result = verifyFileSignature(fd, anchor);
    ::close(fd);
    return result;
  }

  // The bytes of `content` signed by the named identity.
  std::string signedBytes(std::string_view content, const std::string& name = "dev",
                          std::string_view identifier = HelperConstants::bundleIdentifier) {
    const fs::path path = dir_ / "signed";
    writeFile(path, content);
    auto status = signFile(path, identity(name), identifier);
    EXPECT_TRUE(status.ok()) << status.error().message;
    return readWholeFile(path);
  }

  fs::path dir_;
};

TEST_F(CodeSignatureTest, SignedFileVerifiesFromItsDescriptor) {
  const std::string content = body(200 * 1024);
  const fs::path path = dir_ / "tool";
  writeFile(path, content);
  ASSERT_TRUE(signFile(path, identity("dev"), HelperConstants::bundleIdentifier).ok());

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Another file put in its place afterwards does not change what the descriptor verifies.
  writeFile(dir_ / "impostor", "not signed");
  fs::rename(dir_ / "impostor", path);
  auto info = verifyFileSignature(fd, devAnchor());
  ::close(fd);
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ(info->identifier, HelperConstants::bundleIdentifier);
  EXPECT_EQ(info->leafOrganizationalUnit, HelperConstants::teamID);
  EXPECT_TRUE(info->anchorTrusted) << info->untrustedReason;
  EXPECT_FALSE(verifyPath(path, devAnchor()).ok());
}

// What a client reads of its own signature without OpenSSL matches what the tool signed.
TEST_F(CodeSignatureTest, TheClaimReadFromPlainBytesNamesTheSignedIdentifier) {
  for (const std::string& identifier : {std::string(HelperConstants::bundleIdentifier), std::string("x"), std::string(255, 'i')}) {
    SCOPED_TRACE(identifier.size());
    const std::string bytes = signedBytes(body(3000), "dev", identifier);
    SignatureClaim claim = readSignatureClaim(bytes, bytes.size());
    EXPECT_EQ(claim.kind, SignatureClaim::Kind::signedAs);
    EXPECT_EQ(claim.identifier, identifier);
  }
  EXPECT_EQ(readSignatureClaim(body(3000), 3000).kind, SignatureClaim::Kind::unsigned_);
}

TEST_F(CodeSignatureTest, EmptyFileCanBeSigned) {
  auto info = verifyBytes(signedBytes(""), devAnchor());
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_TRUE(info->anchorTrusted);
}

TEST_F(CodeSignatureTest, ResigningReplacesTheOldSignature) {
  const std::string content = body(5000);
  const fs::path path = dir_ / "tool";
  writeFile(path, content);
  ASSERT_EQ(::chmod(path.c_str(), 0751), 0);
  ASSERT_TRUE(signFile(path, identity("dev"), "first.identifier").ok());
  ASSERT_TRUE(signFile(path, identity("dev"), "second.identifier").ok());

  const std::string bytes = readWholeFile(path);
  EXPECT_EQ(bytes.substr(0, content.size()), content);
  auto description = describeSignedFile(path);
  ASSERT_TRUE(description.ok()) << description.error().message;
  EXPECT_EQ(description->signedLength, content.size()) << "the old signature was signed over";
  auto info = verifyPath(path, devAnchor());
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ(info->identifier, "second.identifier");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(CodeSignatureTest, AnyChangedByteOfTheBlockOrTheBodyIsCaught) {
  const std::string content = body(3000);
  const std::string bytes = signedBytes(content);
  const std::string anchor = devAnchor();
  std::vector<size_t> offsets = {0, 1, content.size() / 2, content.size() - 1};
  // Every byte of the signature block: DER, length and magic.
  for (size_t i = content.size(); i < bytes.size(); ++i) offsets.push_back(i);
  for (size_t offset : offsets) {
    std::string changed = bytes;
    changed[offset] = static_cast<char>(changed[offset] ^ 0x01);
    auto info = verifyBytes(changed, anchor);
    // A changed certificate may leave the signature itself sound, but its chain no longer holds.
    EXPECT_FALSE(info.ok() && info->anchorTrusted) << "byte " << offset << " of " << bytes.size();
  }
}

TEST_F(CodeSignatureTest, TruncatedFilesAreRefused) {
  const std::string content = body(3000);
  const std::string bytes = signedBytes(content);
  std::vector<size_t> lengths = {0, 1, kSignatureTrailerBytes - 1, kSignatureTrailerBytes, content.size() - 1};
  // Every cut through the block, down to and past the signed bytes.
  for (size_t length = content.size(); length < bytes.size(); ++length) lengths.push_back(length);
  for (size_t length : lengths) {
    EXPECT_FALSE(verifyBytes(bytes.substr(0, length), devAnchor()).ok()) << "cut to " << length;
  }
}

TEST_F(CodeSignatureTest, BytesAfterTheSignatureAreRefused) {
  const std::string bytes = signedBytes(body(3000));
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"\n", "one byte"},
      {std::string(kSignatureTrailerBytes, '\0'), "zeros the size of a trailer"},
      {std::string(kSignatureMagic), "the magic again"},
      {std::string("\0\0\0\0", 4) + std::string(kSignatureMagic), "an empty block"},
  };
  for (const auto& [junk, why] : cases) EXPECT_FALSE(verifyBytes(bytes + junk, devAnchor()).ok()) << why;
}

// A trailer with the given DER length, after `before`.
std::string withTrailer(std::string before, uint32_t length) {
  for (int shift = 24; shift >= 0; shift -= 8) before += static_cast<char>((length >> shift) & 0xff);
  return before + std::string(kSignatureMagic);
}

TEST_F(CodeSignatureTest, MalformedFilesAreRefused) {
  const std::string content = body(1000);
  const auto block = makeSignatureBlock(identity("dev"), "x.y", sha256(content), content.size());
  ASSERT_TRUE(block.ok()) << block.error().message;
  const std::string der = block->substr(0, block->size() - kSignatureTrailerBytes);
  const uint32_t derSize = static_cast<uint32_t>(der.size());
  ASSERT_TRUE(verifyBytes(content + *block, devAnchor()).ok()) << "the block is sound as made";

  const auto otherBlock = makeSignatureBlock(identity("dev"), "x.y", sha256(content), content.size() + 1);
  ASSERT_TRUE(otherBlock.ok());
  const auto wrongDigest = makeSignatureBlock(identity("dev"), "x.y", sha256("other"), content.size());
  ASSERT_TRUE(wrongDigest.ok());
  // The outer SEQUENCE's length in a longer form than it needs: BER, not DER.
  std::string longForm = der;
  ASSERT_EQ(static_cast<uint8_t>(longForm[1]), 0x82) << "a DER of 256 to 65535 bytes";
  longForm.replace(0, 2, std::string("\x30\x83\x00", 3));

  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"", "empty file"},
      {"x", "one byte"},
      {content, "unsigned file"},
      {std::string(kSignatureMagic), "magic alone"},
      {withTrailer("", 0), "trailer with no DER"},
      {withTrailer(content, 0), "length zero"},
      {withTrailer(content + der, derSize + static_cast<uint32_t>(content.size()) + 1), "length past the start"},
      {withTrailer(content + der, 0xffffffffu), "length far past the file"},
      {withTrailer(content + der, derSize - 1), "length one short of the DER"},
      {withTrailer(content + der + '\0', derSize + 1), "a byte after the DER"},
      {withTrailer(content + longForm, static_cast<uint32_t>(longForm.size())), "BER length form"},
      {withTrailer(content + std::string(der.size(), 'A'), derSize), "DER replaced by junk"},
      {content + *otherBlock, "content length one more than the signed bytes"},
      {content.substr(1) + *otherBlock, "signed bytes shorter than the content says"},
      {content + *wrongDigest, "digest of other bytes"},
  };
  for (const auto& [bytes, why] : cases) {
    auto info = verifyBytes(bytes, devAnchor());
    EXPECT_FALSE(info.ok()) << why;
  }
}

// A signature block built here from the documented layout, with one thing about it changed.
struct HandBuilt {
  uint8_t version = 1;
  std::string identifier = "com.example.pelio";
  std::string recordSuffix;    // bytes after the record
  bool secondSigner = false;
  bool withoutCertificates = false;
  bool detached = false;
};

std::string handBuiltBlock(const std::string& content, const HandBuilt& options) {
  std::string record(1, static_cast<char>(options.version));
  for (int shift = 56; shift >= 0; shift -= 8) record += static_cast<char>((content.size() >> shift) & 0xff);
  record += sha256(content);
  record += static_cast<char>((options.identifier.size() >> 8) & 0xff);
  record += static_cast<char>(options.identifier.size() & 0xff);
  record += options.identifier + options.recordSuffix;

  const auto load = [](const std::string& name, X509** cert, EVP_PKEY** key) {
    const SigningIdentity id = identity(name);
    BIO* keyBio = BIO_new_mem_buf(id.privateKeyPem.data(), static_cast<int>(id.privateKeyPem.size()));
    *key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    BIO* certBio = BIO_new_mem_buf(id.certificatePem.data(), static_cast<int>(id.certificatePem.size()));
    *cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
  };
  const unsigned flags = CMS_BINARY | CMS_NOSMIMECAP | (options.detached ? CMS_DETACHED : 0u);
  CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL);
  std::vector<std::string> signers = {"dev"};
  if (options.secondSigner) signers.push_back("tests/other-ou");
  for (const std::string& name : signers) {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    load(name, &cert, &key);
    EXPECT_NE(CMS_add1_signer(cms, cert, key, EVP_sha256(), flags | (options.withoutCertificates ? CMS_NOCERTS : 0u)),
              nullptr);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  BIO* data = BIO_new_mem_buf(record.data(), static_cast<int>(record.size()));
  EXPECT_EQ(CMS_final(cms, data, nullptr, flags), 1);
  BIO_free(data);
  unsigned char* der = nullptr;
  const int length = i2d_CMS_ContentInfo(cms, &der);
  CMS_ContentInfo_free(cms);
  std::string block(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return withTrailer(block, static_cast<uint32_t>(length));
}

TEST_F(CodeSignatureTest, TheDocumentedLayoutAndNothingElseVerifies) {
  const std::string content = body(2000);
  auto info = verifyBytes(content + handBuiltBlock(content, {}), devAnchor());
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ(info->identifier, "com.example.pelio");
  EXPECT_TRUE(info->anchorTrusted) << info->untrustedReason;

  struct Case {
    void (*change)(HandBuilt&);
    std::string_view why;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {[](HandBuilt& b) { b.version = 2; }, "another record version", "unknown version"},
      {[](HandBuilt& b) { b.identifier = ""; }, "empty identifier", "identifier is malformed"},
      {[](HandBuilt& b) { b.identifier = "com.example pelio"; }, "identifier with a space", "identifier is malformed"},
      {[](HandBuilt& b) { b.identifier = "com.example.\x01"; }, "identifier with a control character", "identifier is malformed"},
      {[](HandBuilt& b) { b.recordSuffix = "x"; }, "a byte after the record", "wrong size"},
      {[](HandBuilt& b) { b.secondSigner = true; }, "two signers", "exactly one signer"},
      {[](HandBuilt& b) { b.withoutCertificates = true; }, "signer certificate not carried", "signer's certificate"},
      {[](HandBuilt& b) { b.detached = true; }, "content not embedded", "no content"},
  };
  for (const auto& [change, why, reason] : cases) {
    HandBuilt options;
    change(options);
    auto refused = verifyBytes(content + handBuiltBlock(content, options), devAnchor());
    EXPECT_FALSE(refused.ok()) << why;
    if (!refused.ok()) {
      EXPECT_NE(refused.error().message.find(reason), std::string::npos) << why << ": " << refused.error().message;
    }
  }
}

TEST_F(CodeSignatureTest, IdentityMatrix) {
  struct Case {
    std::string name;
    bool withChain;
    bool verifies;
    bool trusted;
    std::string organizationalUnit;
    std::string_view why;
  };
  const std::string team(HelperConstants::teamID);
  const std::vector<Case> cases = {
      {"dev", true, true, true, team, "the development identity"},
      {"tests/other-ou", true, true, true, "OTHERTEAM1", "another team under the same anchor"},
      {"tests/other-anchor", true, true, false, team, "a leaf under another anchor"},
      {"tests/expired", true, true, false, team, "an expired leaf"},
      {"tests/intermediate", true, true, true, team, "a leaf under an intermediate carried in the signature"},
      {"tests/intermediate", false, true, false, team, "a leaf whose intermediate is missing"},
      {"tests/no-codesigning", true, false, false, "", "a leaf without codeSigning usage"},
      {"tests/two-ous", true, false, false, "", "a leaf with two OUs"},
      {"tests/no-ou", true, false, false, "", "a leaf with no OU"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir_ / "tool";
    writeFile(path, body(100));
    ASSERT_TRUE(signFile(path, identity(c.name, c.withChain), HelperConstants::bundleIdentifier).ok()) << c.why;
    auto info = verifyPath(path, devAnchor());
    ASSERT_EQ(info.ok(), c.verifies) << c.why << ": " << (info.ok() ? "verified" : info.error().message);
    if (!info.ok()) continue;
    EXPECT_EQ(info->anchorTrusted, c.trusted) << c.why << ": " << info->untrustedReason;
    EXPECT_EQ(info->anchorTrusted, info->untrustedReason.empty()) << c.why;
    EXPECT_EQ(info->leafOrganizationalUnit, c.organizationalUnit) << c.why;
    EXPECT_EQ(info->identifier, HelperConstants::bundleIdentifier) << c.why;
  }
}

TEST_F(CodeSignatureTest, ExpiryIsReportedAsTheReason) {
  auto info = verifyBytes(signedBytes("x", "tests/expired"), devAnchor());
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_FALSE(info->anchorTrusted);
  EXPECT_NE(info->untrustedReason.find("expired"), std::string::npos) << info->untrustedReason;
}

TEST_F(CodeSignatureTest, OnlyTheGivenAnchorIsTrusted) {
  const std::string bytes = signedBytes("x");
  const std::vector<std::pair<std::string, std::string_view>> anchors = {
      {"", "no anchor"},
      {"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", "a broken anchor"},
      {readWholeFile(kIdentities / "tests" / "other-anchor" / "anchor.pem"), "another anchor"},
      // The leaf itself is no anchor: it is not self-signed.
      {readWholeFile(kIdentities / "dev" / "signing-cert.pem"), "the leaf"},
  };
  for (const auto& [anchor, why] : anchors) {
    auto info = verifyBytes(bytes, anchor);
    ASSERT_TRUE(info.ok()) << why << ": " << info.error().message;
    EXPECT_FALSE(info->anchorTrusted) << why;
  }
}

TEST_F(CodeSignatureTest, SignatureOfAnotherIdentifierFailsTheClientRequirement) {
  auto requirement = CodeRequirement::parse(HelperConstants::clientRequirement);
  ASSERT_TRUE(requirement.ok());
  const struct {
    std::string name;
    std::string identifier;
    bool admitted;
  } cases[] = {
      {"dev", std::string(HelperConstants::bundleIdentifier), true},
      {"dev", std::string(HelperConstants::bundleIdentifier) + ".other", false},
      {"tests/other-ou", std::string(HelperConstants::bundleIdentifier), false},
      {"tests/other-anchor", std::string(HelperConstants::bundleIdentifier), false},
  };
  for (const auto& c : cases) {
    auto info = verifyBytes(signedBytes("x", c.name, c.identifier), devAnchor());
    ASSERT_TRUE(info.ok()) << c.name << ": " << info.error().message;
    EXPECT_EQ(requirement->isSatisfiedBy(*info), c.admitted) << c.name << " as " << c.identifier;
  }
}

TEST_F(CodeSignatureTest, DescriptorsThatAreNotFilesAreRefused) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  EXPECT_FALSE(verifyFileSignature(pipeFds[0], devAnchor()).ok());
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  const int dirFd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  EXPECT_FALSE(verifyFileSignature(dirFd, devAnchor()).ok());
  ::close(dirFd);
  EXPECT_FALSE(verifyFileSignature(-1, devAnchor()).ok());
}

TEST_F(CodeSignatureTest, SigningErrors) {
  const SigningIdentity dev = identity("dev");
  const SigningIdentity other = identity("tests/other-ou");
  struct Case {
    SigningIdentity identity;
    std::string identifier;
    std::string_view why;
  };
  const std::vector<Case> cases = {
      {{other.privateKeyPem, dev.certificatePem, ""}, "x", "key of another certificate"},
      {{"", dev.certificatePem, ""}, "x", "no key"},
      {{dev.privateKeyPem, "", ""}, "x", "no certificate"},
      {{dev.certificatePem, dev.certificatePem, ""}, "x", "a certificate as the key"},
      {{dev.privateKeyPem, dev.certificatePem, "junk"}, "x", "a chain with no certificate"},
      {dev, "", "empty identifier"},
      {dev, "has space", "identifier with a space"},
      {dev, "tab\there", "identifier with a control character"},
      {dev, std::string(256, 'a'), "identifier too long"},
  };
  const fs::path path = dir_ / "tool";
  const std::string content = body(100);
  writeFile(path, content);
  for (const Case& c : cases) {
    auto status = signFile(path, c.identity, c.identifier);
    EXPECT_FALSE(status.ok()) << c.why;
    if (!status.ok()) {
      EXPECT_EQ(status.error().message.find("PRIVATE KEY"), std::string::npos) << "no key text in " << c.why;
    }
    EXPECT_EQ(readWholeFile(path), content) << "the file is left as it was: " << c.why;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary file";

  EXPECT_FALSE(signFile((dir_ / "missing").string(), dev, "x").ok());
  fs::create_symlink(path, dir_ / "link");
  EXPECT_FALSE(signFile((dir_ / "link").string(), dev, "x").ok()) << "a symbolic link is not replaced";
  EXPECT_FALSE(signFile(dir_.string(), dev, "x").ok()) << "a directory";
}

// A signature block for content of `length` bytes (digest stated as given), written after them:
// the file is `length` bytes of content, a hole where content is missing, then the block.
void writeSignedFile(const fs::path& path, const std::string& content, uint64_t length, const SigningIdentity& signer,
                     const std::string& digest) {
  auto block = makeSignatureBlock(signer, HelperConstants::bundleIdentifier, digest, length);
  ASSERT_TRUE(block.ok()) << block.error().message;
  writeFile(path, content);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, block->data(), block->size(), static_cast<off_t>(length)),
            static_cast<ssize_t>(block->size()));
  ::close(fd);
}

class SignatureLimitsTest : public CodeSignatureTest {
 protected:
  void SetUp() override {
    CodeSignatureTest::SetUp();
    root_ = pelio::testing::loadCertificateAuthority((kIdentities / "dev").string());
    ASSERT_TRUE(root_.certificate && root_.key) << "the development CA and its key";
  }

  // Verification with a record of whether the file's bytes were hashed.
  Result<SigningInfo> verifyCounting(const fs::path& path, bool& hashed) {
    hashed = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error{errno, "open"};
    VerificationOptions options;
    options.beforeHashing = [&](const SigningInfo&) {
      hashed = true;
      return success();
    };
    auto result = verifyFileSignature(fd, devAnchor(), options);
    ::close(fd);
    return result;
  }

  pelio::testing::IssuedCertificate root_;
};

TEST_F(SignatureLimitsTest, TheChainMayHoldFourCertificatesLeafAndAnchorIncluded) {
  for (int intermediates : {0, 1, 2, 3, 6}) {
    SCOPED_TRACE(intermediates);
    auto signer = pelio::testing::chainedIdentity(root_, intermediates, std::string(HelperConstants::teamID));
    ASSERT_FALSE(signer.privateKeyPem.empty());
    const fs::path path = dir_ / "chained";
    writeFile(path, body(1000));
    ASSERT_TRUE(signFile(path, signer, HelperConstants::bundleIdentifier).ok());
    auto info = verifyPath(path, devAnchor());
    ASSERT_TRUE(info.ok()) << info.error().message;
    const bool withinLimit = intermediates + 2 <= kMaxChainDepth;
    EXPECT_EQ(info->anchorTrusted, withinLimit) << info->untrustedReason;
    if (!withinLimit) {
      EXPECT_NE(info->untrustedReason.find("too long"), std::string::npos) << info->untrustedReason;
    }
  }
}

TEST_F(SignatureLimitsTest, BlocksWithTooManyCertificatesAreRefusedBeforeHashing) {
  struct Case {
    int intermediates;
    int strangers;
    bool accepted;
    const char* what;
  };
  const Case cases[] = {
      {0, 7, true, "the leaf and seven more: eight"},
      {0, 8, false, "nine"},
      // The certificate bomb: 2,099 certificates, among them a chain 99 deep under the real anchor.
      {98, 2000, false, "2,099 certificates, 99 deep"},
  };
  const std::string content = body(5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto signer = pelio::testing::chainedIdentity(root_, c.intermediates, std::string(HelperConstants::teamID), c.strangers);
    ASSERT_FALSE(signer.privateKeyPem.empty());
    const fs::path path = dir_ / "stuffed";
    writeSignedFile(path, content, content.size(), signer, sha256(content));
    bool hashed = false;
    auto info = verifyCounting(path, hashed);
    EXPECT_EQ(info.ok(), c.accepted) << (info.ok() ? "verified" : info.error().message);
    EXPECT_EQ(hashed, c.accepted);
    if (!info.ok()) {
      EXPECT_NE(info.error().message.find("certificates"), std::string::npos) << info.error().message;
    }
    // The signing tool makes no file that verification would refuse.
    if (!c.accepted) {
      writeFile(path, content);
      EXPECT_FALSE(signFile(path, signer, HelperConstants::bundleIdentifier).ok());
    }
  }
}

TEST_F(SignatureLimitsTest, AFileLargerThanTheCapIsRefusedBeforeAnyOfItIsRead) {
  // A sparse terabyte with a block that the development identity signed and that states its size:
  // only its digest is made up, since it would take hours to compute.
  const uint64_t terabyte = uint64_t{1} << 40;
  const fs::path path = dir_ / "sparse";
  writeSignedFile(path, body(4096), terabyte, identity("dev"), std::string(32, '\x5a'));
  bool hashed = false;
  auto info = verifyCounting(path, hashed);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().code, EFBIG) << info.error().message;
  EXPECT_FALSE(hashed);
}

TEST_F(SignatureLimitsTest, NothingIsHashedWhenTheCallerRefusesOrTheDeadlineHasPassed) {
  const fs::path path = dir_ / "tool";
  writeFile(path, body(300 * 1024));
  ASSERT_TRUE(signFile(path, identity("tests/other-anchor"), HelperConstants::bundleIdentifier).ok());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  VerificationOptions refuseUntrusted;
  bool sawUntrusted = false;
  refuseUntrusted.beforeHashing = [&](const SigningInfo& info) -> Status {
    sawUntrusted = !info.anchorTrusted;
    return Error{EPERM, "not the maker's"};
  };
  auto refused = verifyFileSignature(fd, devAnchor(), refuseUntrusted);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "not the maker's");
  EXPECT_TRUE(sawUntrusted) << "the chain is judged before the caller is asked";

  VerificationOptions late;
  late.deadline = std::chrono::steady_clock::now();
  auto gaveUp = verifyFileSignature(fd, devAnchor(), late);
  ASSERT_FALSE(gaveUp.ok());
  EXPECT_EQ(gaveUp.error().code, ETIMEDOUT) << gaveUp.error().message;
  EXPECT_TRUE(verifyFileSignature(fd, devAnchor()).ok());
  ::close(fd);
}

TEST_F(CodeSignatureTest, DescriptionShowsTheSignatureWithoutJudgingIt) {
  const std::string content = body(4000);
  const fs::path path = dir_ / "tool";
  writeFile(path, content);
  ASSERT_TRUE(signFile(path, identity("tests/intermediate"), "com.example.shown").ok());
  auto description = describeSignedFile(path);
  ASSERT_TRUE(description.ok()) << description.error().message;
  EXPECT_EQ(description->identifier, "com.example.shown");
  EXPECT_EQ(description->signedLength, content.size());
  EXPECT_TRUE(description->digestMatches);
  std::string expectedHex;
  for (unsigned char c : sha256(content)) {
    static constexpr char kDigits[] = "0123456789abcdef";
    expectedHex += kDigits[c >> 4];
    expectedHex += kDigits[c & 0xf];
  }
  EXPECT_EQ(description->digestHex, expectedHex);
  EXPECT_NE(description->signerSubject.find("OU=" + std::string(HelperConstants::teamID)), std::string::npos)
      << description->signerSubject;
  EXPECT_EQ(description->leafOrganizationalUnit, HelperConstants::teamID);
  EXPECT_EQ(description->certificateCount, 2) << "the leaf and its intermediate";
  EXPECT_FALSE(description->notBefore.empty());
  EXPECT_FALSE(description->notAfter.empty());

  // A body changed after signing is still described, with the mismatch shown.
  std::string bytes = readWholeFile(path);
  bytes[10] = static_cast<char>(bytes[10] ^ 0xff);
  writeFile(path, bytes);
  description = describeSignedFile(path);
  ASSERT_TRUE(description.ok());
  EXPECT_FALSE(description->digestMatches);
  writeFile(path, content);
  EXPECT_FALSE(describeSignedFile(path).ok()) << "an unsigned file";
}

TEST_F(CodeSignatureTest, CompiledInAnchorTrustsTheDevelopmentIdentity) {
  if (compiledInAnchorPem() != devAnchor()) GTEST_SKIP() << "a maker's anchor is compiled in";
  auto info = verifyBytes(signedBytes("x"), std::string(compiledInAnchorPem()));
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_TRUE(info->anchorTrusted) << info->untrustedReason;
}

}  // namespace
}  // namespace pelio::platform
