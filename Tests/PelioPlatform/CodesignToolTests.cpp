// Tests of the pelio-codesign command line: its exit codes, messages and the files it writes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PelioPlatform/CodeSignature.h"
#include "PelioPlatform/TrustAnchor.h"
#include "PelioShared/HelperProtocol.h"
#include "Support/ToolRun.h"

namespace pelio::platform {
namespace {

namespace fs = std::filesystem;
using pelio::testing::ToolRun;
using pelio::testing::readWholeFile;
using pelio::testing::runTool;
using pelio::testing::writeWholeFile;

// PELIO_BUILD_DIR comes from the build, so the tests run the real executable as a separate process
// and see only its exit status, its output and the files it leaves.
const fs::path kTool = fs::path(PELIO_BUILD_DIR) / "Sources" / "pelio-codesign";
const fs::path kIdentities = fs::path(PELIO_BUILD_DIR) / "identity";

// Gives each test its own temporary directory with an unsigned FILE in it. Signing rewrites that
// file in place, so tests that shared one would see each other's signatures.
class CodesignToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTool)) << kTool << " is built with the tests";
    // mkdtemp overwrites the six X characters with the name it picked, so this has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/pelio-codesign-XXXXXX";
    // A fatal failure here skips the test body, but TearDown still runs; dir_ is then an empty
    // path, for which remove_all finds nothing to delete.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    tool_ = dir_ / "tool";
    // Plain filler and not an executable: the tool signs arbitrary bytes. Tests compare against
    // exactly this content to prove that a failed command left FILE alone.
    writeWholeFile(tool_, std::string(5000, 'x'));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs pelio-codesign with args, its output in files, and reaps it.
  ToolRun run(const std::vector<std::string>& args) {
    // The first element is the program itself, so an empty args still gives a valid command line.
    // Each run uses the same two output files, so runs within a test must not overlap.
    std::vector<std::string> argv = {kTool.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(std::move(argv), (dir_ / "stdout").string(), (dir_ / "stderr").string());
  }

  // Builds a complete sign command for tool_. The identity is a directory below kIdentities and
  // may be nested: "tests/expired" takes its key, certificate and chain from
  // identity/tests/expired.
  std::vector<std::string> signArgs(const std::string& identity, const std::string& identifier) {
    const fs::path id = kIdentities / identity;
    return {"sign", "--key", (id / "signing-key.pem").string(), "--cert", (id / "signing-cert.pem").string(),
            "--chain", (id / "chain.pem").string(), "--identifier", identifier, tool_.string()};
  }

  std::string devAnchorPath() const { return (kIdentities / "dev" / "anchor.pem").string(); }

  fs::path dir_;
  fs::path tool_;
};

// Status 2 is kept apart from status 1, which means the command was understood but failed. FILE is
// unsigned here, so a verify row that got past its arguments would exit 1; a 2 shows that the
// arguments were rejected first.
TEST_F(CodesignToolTest, UsageErrorsExitTwo) {
  const std::string key = (kIdentities / "dev" / "signing-key.pem").string();
  const std::string cert = (kIdentities / "dev" / "signing-cert.pem").string();
  const std::string file = tool_.string();
  const std::vector<std::pair<std::vector<std::string>, std::string_view>> cases = {
      {{}, "no command"},
      {{"frobnicate"}, "unknown command"},
      {{"sign", "--key", key, "--cert", cert, file}, "sign without --identifier"},
      {{"sign", "--key", key, "--cert", cert, "--identifier", "x"}, "sign without FILE"},
      {{"sign", "--key", key, "--cert", cert, "--identifier", "x", file, file}, "sign with two FILEs"},
      {{"sign", "--key", key, "--cert", cert, "--identifier", "x", "--force", file}, "unknown option"},
      {{"sign", "--key", key, "--key", key, "--cert", cert, "--identifier", "x", file}, "an option given twice"},
      {{"sign", "--key", (dir_ / "missing.pem").string(), "--cert", cert, "--identifier", "x", file},
       "unreadable key file"},
      {{"sign", "--key", key, "--cert", cert, "--identifier"}, "option without its value"},
      {{"verify"}, "verify without FILE"},
      {{"verify", "--anchor", (dir_ / "missing.pem").string(), file}, "unreadable anchor"},
      {{"verify", "--requirement", "identifier x", file}, "requirement that does not parse"},
      {{"verify", "--requirement", "", file}, "empty requirement"},
      {{"show"}, "show without FILE"},
      {{"show", "--anchor", devAnchorPath(), file}, "show takes no options"},
  };
  for (const auto& [args, why] : cases) {
    const ToolRun r = run(args);
    EXPECT_EQ(r.status, 2) << why << ": " << r.err;
    EXPECT_NE(r.err.find("usage"), std::string::npos) << why << ": " << r.err;
  }
  // One check after the loop is enough, because nothing restores the file between rows: a change
  // made by an earlier row would still be there.
  EXPECT_EQ(readWholeFile(tool_), std::string(5000, 'x')) << "no usage error touches FILE";
}

// Requested help goes to standard output with status 0, whereas the usage text after an error is
// looked for on standard error.
TEST_F(CodesignToolTest, HelpExitsZero) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"sign", "--help"}, {"verify", "--help"}, {"show", "-h"}}) {
    const ToolRun r = run(args);
    EXPECT_EQ(r.status, 0) << args.front();
    EXPECT_NE(r.out.find("usage: pelio-codesign"), std::string::npos) << r.out;
  }
}

TEST_F(CodesignToolTest, SignThenVerifyAndShow) {
  // Fatal on failure, since every later step reads the signature this one leaves in tool_.
  ASSERT_EQ(run(signArgs("dev", std::string(HelperConstants::bundleIdentifier))).status, 0);

  ToolRun r = run({"verify", "--anchor", devAnchorPath(), "--requirement", std::string(HelperConstants::clientRequirement),
               tool_.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("valid"), std::string::npos);

  // File and anchor are those of the passing run above and only the identifier differs, so the
  // failure can come from nothing but the requirement.
  r = run({"verify", "--anchor", devAnchorPath(), "--requirement", "identifier \"com.example.other\"",
           tool_.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("does not satisfy the requirement"), std::string::npos) << r.err;

  r = run({"show", tool_.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("identifier: " + std::string(HelperConstants::bundleIdentifier)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(matches the file)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("organizational unit: " + std::string(HelperConstants::teamID)), std::string::npos) << r.out;

  // A build may embed another anchor, and the dev signature would then rightly fail without
  // --anchor. The default is therefore checked only when both PEM texts are identical.
  if (compiledInAnchorPem() == readWholeFile(devAnchorPath())) {
    EXPECT_EQ(run({"verify", tool_.string()}).status, 0) << "the compiled-in anchor is the default";
  }
}

TEST_F(CodesignToolTest, InvalidSignaturesExitOneWithTheReason) {
  struct Case {
    std::string identity;  // empty: leave the file unsigned
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"", "not signed"},
      {"tests/other-anchor", "not trusted"},
      {"tests/expired", "expired"},
      {"tests/no-codesigning", "code signing"},
      {"tests/two-ous", "exactly one OU"},
  };
  for (const Case& c : cases) {
    // Starts each row from unsigned bytes, so that the signature of the row before cannot
    // influence this one.
    writeWholeFile(tool_, std::string(5000, 'x'));
    if (!c.identity.empty()) {
      // Signing has to succeed even with an expired or otherwise unsuitable certificate; judging
      // the certificate is left to verify.
      ASSERT_EQ(run(signArgs(c.identity, "com.example.pelio")).status, 0) << c.identity;
    }
    // No requirement is passed, so a refusal comes from the signature, its certificates or the
    // anchor.
    const ToolRun r = run({"verify", "--anchor", devAnchorPath(), tool_.string()});
    EXPECT_EQ(r.status, 1) << c.identity;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.identity << ": " << r.err;
  }
  // tool_ still carries the "tests/two-ous" signature that verify has just refused, so this must
  // run before the next line overwrites it.
  EXPECT_EQ(run({"show", tool_.string()}).status, 0) << "show makes no trust decision";
  writeWholeFile(tool_, "unsigned");
  EXPECT_EQ(run({"show", tool_.string()}).status, 1);
  // A missing FILE is a failure of the command and gives 1, unlike a missing key or anchor file,
  // which counts as a usage error and gives 2.
  EXPECT_EQ(run({"verify", (dir_ / "missing").string()}).status, 1);
}

TEST_F(CodesignToolTest, SigningFailureExitsOneAndKeepsKeysOutOfMessages) {
  const fs::path dev = kIdentities / "dev";
  const fs::path other = kIdentities / "tests" / "other-ou";
  // The key is from one identity and the certificate from another. Both files are readable, so the
  // command passes the argument checks and fails only when the pair is compared.
  const ToolRun r = run({"sign", "--key", (other / "signing-key.pem").string(), "--cert",
                     (dev / "signing-cert.pem").string(), "--identifier", "x", tool_.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("does not belong"), std::string::npos) << r.err;
  // These words stand in the header line of a PEM private key, so finding them would mean that key
  // file text had been copied into the message.
  EXPECT_EQ(r.err.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readWholeFile(tool_), std::string(5000, 'x'));
}

TEST_F(CodesignToolTest, TheBuildSignsPelioctlAsTheClient) {
  const fs::path pelioctl = fs::path(PELIO_BUILD_DIR) / "Sources" / "pelioctl";
  if (!fs::exists(pelioctl)) GTEST_SKIP() << "pelioctl is not built";
  // Without --anchor the compiled-in anchor decides, so this checks that the anchor, the signing
  // identity and the client requirement of one build agree.
  const ToolRun r = run({"verify", "--requirement", std::string(HelperConstants::clientRequirement), pelioctl.string()});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace pelio::platform
