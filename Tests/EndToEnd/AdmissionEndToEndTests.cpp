// The real helper refuses every peer that fails the client requirement, and keeps serving.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "EndToEnd/HelperHarness.h"
#include "EndToEnd/SignedPeers.h"
#include "Support/Certificates.h"

namespace pelio::testing {
namespace {

constexpr int kPeerDone = 0;
constexpr int kPeerRefused = 3;

// Each refused peer asks for a priority change of a child of the test: that its nice value stays
// as it was shows no handler ran.
class AdmissionEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(helper_.started()) << helper_.error();
    good_ = dir_.file("peer-good");
    ASSERT_EQ(makePeerCopy(testProgram("peer-client"), good_, "dev", clientIdentifier()), "");
    target_ = ChildProcess::start({testProgram("peer-idle")});
    ASSERT_TRUE(target_);
    ASSERT_EQ(target_->readLine(), "ready");
    auto nice = niceOf(target_->pid());
    ASSERT_TRUE(nice.has_value());
    initialNice_ = *nice;
  }

  // A value the target does not have yet, so an applied request would show.
  std::string renice() const {
    return "priority:" + std::to_string(initialNice_ == 10 ? 11 : 10) + ":" + std::to_string(target_->pid());
  }

  void expectUntouchedAndStillServing() {
    EXPECT_EQ(niceOf(target_->pid()), initialNice_) << "a refused peer's request reached a handler";
    auto run = runProgram({good_, "requests", helper_.socketPath(), "version"});
    EXPECT_EQ(run.exitCode, kPeerDone) << run.output;
    EXPECT_NE(run.output.find("1 version 1"), std::string::npos) << run.output;
    EXPECT_TRUE(helper_.running());
  }

  HelperHarness helper_;
  TempDir dir_{"pelio-e2e-admission"};
  std::string good_;
  std::unique_ptr<ChildProcess> target_;
  int initialNice_ = 0;
};

struct RefusedPeer {
  const char* name;
  const char* identity;    // "" leaves the copy unsigned
  const char* identifier;  // nullptr: the client's identifier
  int flipOffset;          // >= 0: flip a bit there after signing
  const char* appended;    // bytes appended after signing
};

const RefusedPeer kRefusedPeers[] = {
    // Not signed at all.
    {"unsigned", "", nullptr, -1, ""},
    // One byte of the signed content changed (an ELF padding byte, so it still runs).
    {"byteChanged", "dev", nullptr, 12, ""},
    // Validly signed as another program.
    {"otherIdentifier", "dev", "com.example.pelio.other", -1, ""},
    // Leaf of another team under the trusted anchor.
    {"otherOU", "tests/other-ou", nullptr, -1, ""},
    // A chain to an anchor the helper does not trust.
    {"otherAnchor", "tests/other-anchor", nullptr, -1, ""},
    // A leaf without the codeSigning extended key usage.
    {"noCodeSigning", "tests/no-codesigning", nullptr, -1, ""},
    // Junk after the signature.
    {"junkAfterSignature", "dev", nullptr, -1, "\x7f" "ELF junk"},
};

TEST_F(AdmissionEndToEndTest, BadSignaturesReachNoHandler) {
  for (const auto& row : kRefusedPeers) {
    SCOPED_TRACE(row.name);
    std::string path = dir_.file(std::string("peer-") + row.name);
    std::string identifier = row.identifier ? row.identifier : clientIdentifier();
    ASSERT_EQ(makePeerCopy(testProgram("peer-client"), path, row.identity, identifier), "");
    if (row.flipOffset >= 0) {
      ASSERT_TRUE(flipByte(path, static_cast<std::size_t>(row.flipOffset)));
    }
    if (*row.appended) {
      ASSERT_TRUE(appendBytes(path, row.appended));
    }
    auto run = runProgram({path, "requests", helper_.socketPath(), renice()});
    EXPECT_EQ(run.exitCode, kPeerRefused) << run.output;
    expectUntouchedAndStillServing();
  }
}

TEST_F(AdmissionEndToEndTest, FramesSentBeforeExecOfTheSignedClientReachNoHandler) {
  auto run = runProgram({testProgram("peer-client"), "pre-exec", helper_.socketPath(), good_, renice()});
  EXPECT_NE(run.exitCode, kPeerDone) << run.output;
  expectUntouchedAndStillServing();
}

TEST_F(AdmissionEndToEndTest, ChildUsingAnInheritedAdmittedDescriptorIsCutOff) {
  auto run = runProgram({good_, "fork-inherit", helper_.socketPath(), renice()});
  EXPECT_EQ(run.exitCode, kPeerDone) << run.output;
  EXPECT_NE(run.output.find("closed"), std::string::npos) << run.output;
  expectUntouchedAndStillServing();
}

TEST_F(AdmissionEndToEndTest, PeerInItsOwnUserNamespaceIsRefused) {
  auto run = runProgram({good_, "userns", helper_.socketPath(), renice()});
  EXPECT_EQ(run.exitCode, kPeerRefused) << run.output;
  expectUntouchedAndStillServing();
}

// The overlay copy-up split: an unsigned program runs from the lower layer of an overlay, then its
// upper copy is replaced by the signed client's bytes, so that reopening /proc/PID/exe reaches
// signed bytes while the unsigned ones run. Root mounts it in a mount namespace of its own (the
// peer stays in the helper's user namespace), and gives the lower file the client group, so that
// only the check of the file that runs stands in the way.
TEST_F(AdmissionEndToEndTest, OverlayCopyUpSplitIsRefused) {
  std::string root = dir_.file("overlay");
  for (const char* sub : {"", "/lower", "/upper", "/work", "/merged"}) {
    ASSERT_EQ(::mkdir((root + sub).c_str(), 0755), 0) << sub;
  }
  ASSERT_EQ(makePeerCopy(testProgram("peer-client"), root + "/lower/peer", "", ""), "");
  ASSERT_EQ(giveClientGroup(root + "/lower/peer"), "");
  const std::string script = std::string(R"(
    set -e
    cd "$1"
    mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work merged
    peer=merged/peer
  )") + kOverlaySplitSteps;
  auto run = runProgram({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                         root, good_, helper_.socketPath(), renice()});
  EXPECT_EQ(run.exitCode, kPeerRefused) << run.output;
  EXPECT_NE(run.output.find("refused"), std::string::npos) << run.output;
  expectUntouchedAndStillServing();
}

// Bytes the helper process has read through read(2) and pread(2) so far ("rchar" of its io).
std::uint64_t bytesReadBy(pid_t pid) {
  std::istringstream io(readWholeFile("/proc/" + std::to_string(pid) + "/io"));
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// Appends a signature block by signer for the first `length` bytes of path (stating `digest`) at
// offset length, leaving a hole where the file is shorter. Returns the failure's message or empty.
std::string appendBlockAt(const std::string& path, std::uint64_t length, const platform::SigningIdentity& signer,
                          const std::string& digest) {
  auto block = platform::makeSignatureBlock(signer, clientIdentifier(), digest, length);
  if (!block) return block.error().message;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path;
  bool written = ::pwrite(fd, block->data(), block->size(), static_cast<off_t>(length)) ==
                 static_cast<ssize_t>(block->size());
  ::close(fd);
  return written ? "" : "pwrite " + path;
}

// Files that once cost the helper most to refuse: a sparse terabyte whose block the development
// identity signed (only its digest made up), and a block of 2,099 certificates, 99 deep under the
// real anchor. Both are given the client group as root, so that they meet the signature check
// itself rather than the group check before it. While they knock, the real client is served, and
// the helper reads next to nothing of them.
TEST_F(AdmissionEndToEndTest, SparseTerabyteAndCertificateBombAreRefusedUnhashedWhileTheClientIsServed) {
  const std::string sparse = dir_.file("peer-sparse");
  ASSERT_EQ(makePeerCopy(testProgram("peer-client"), sparse, "", ""), "");
  ASSERT_EQ(appendBlockAt(sparse, std::uint64_t{1} << 40, loadIdentity("dev"), std::string(32, 'Z')), "");
  ASSERT_EQ(giveClientGroup(sparse), "");

  const std::string bomb = dir_.file("peer-bomb");
  ASSERT_EQ(makePeerCopy(testProgram("peer-client"), bomb, "", ""), "");
  auto root = loadCertificateAuthority(identityDirectory("dev"));
  ASSERT_TRUE(root.certificate && root.key);
  auto bomber = chainedIdentity(root, 98, std::string(HelperConstants::teamID), 2000);
  ASSERT_FALSE(bomber.privateKeyPem.empty());
  const std::string bytes = readWholeFile(bomb);
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()));
  ASSERT_EQ(appendBlockAt(bomb, bytes.size(), bomber, digest), "");
  ASSERT_EQ(giveClientGroup(bomb), "");

  const std::uint64_t readBefore = bytesReadBy(helper_.pid());
  // Fifteen at once, and the client: within the helper's sixteen admissions in progress.
  std::vector<std::unique_ptr<ChildProcess>> attackers;
  for (int i = 0; i < 15; ++i) {
    attackers.push_back(ChildProcess::start({i % 2 == 0 ? sparse : bomb, "requests", helper_.socketPath(), renice()}));
    ASSERT_TRUE(attackers.back());
  }
  expectUntouchedAndStillServing();
  for (auto& attacker : attackers) {
    EXPECT_EQ(attacker->wait(), kPeerRefused) << attacker->remainingOutput();
  }
  expectUntouchedAndStillServing();
  const std::uint64_t read = bytesReadBy(helper_.pid()) - readBefore;
  EXPECT_LT(read, std::uint64_t{64} << 20) << "the helper read " << read << " bytes while refusing them";
}

TEST_F(AdmissionEndToEndTest, SilentPeerIsClosedEventuallyAndOthersAreServedMeanwhile) {
  auto silent = ChildProcess::start({good_, "silent", helper_.socketPath()});
  ASSERT_TRUE(silent);
  ASSERT_EQ(silent->readLine(), "challenge");
  expectUntouchedAndStillServing();
  EXPECT_EQ(silent->readLine(std::chrono::seconds(60)), "closed");
  EXPECT_EQ(silent->wait(), kPeerDone);
}

}  // namespace
}  // namespace pelio::testing
