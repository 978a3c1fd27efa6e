// The real helper's limits: connection cap, bad frames, and a client that stops reading.
#include <gtest/gtest.h>

#include "EndToEnd/HelperHarness.h"
#include "EndToEnd/SignedPeers.h"
#include "PelioShared/WireProtocol.h"
#include "Support/Text.h"

namespace pelio::testing {
namespace {

class LimitsEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(helper_.started()) << helper_.error();
    peer_ = dir_.file("peer");
    ASSERT_EQ(makePeerCopy(testProgram("peer-client"), peer_, "dev", clientIdentifier()), "");
  }

  void expectVersion() {
    auto run = runProgram({peer_, "requests", helper_.socketPath(), "version"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("1 version 1"), std::string::npos) << run.output;
  }

  HelperHarness helper_;
  TempDir dir_{"pelio-e2e-limits"};
  std::string peer_;
};

TEST_F(LimitsEndToEndTest, SixtyFourClientsOfOneUserAreServedAndTheNextWaitsForASlot) {
  auto run = runProgram({peer_, "many", helper_.socketPath(), "64"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output, "admitted 64\nextra waiting\nserved 64\nextra admitted\n");
  // The slots come back once those connections are gone.
  expectVersion();
}

TEST_F(LimitsEndToEndTest, BadFramesCloseOnlyTheirConnection) {
  struct Row {
    const char* name;
    std::string bytes;
  };
  auto frame = [](std::uint8_t type, std::string payload) { return encodeFrame(Frame{static_cast<FrameType>(type), 1, payload}); };
  const Row rows[] = {
      // A length past the 64 KiB request limit (the body never comes).
      {"oversize", std::string("\x00\x01\x00\x01", 4)},
      // A length shorter than the header.
      {"tooShort", std::string("\x00\x00\x00\x02\x15\x00", 6)},
      // An unknown type.
      {"unknownType", frame(0x42, "")},
      // A setPriority payload of the wrong size.
      {"wrongPayloadSize", frame(0x12, std::string(5, '\0'))},
      // A flag byte that is neither 0 nor 1.
      {"badFlag", frame(0x13, std::string("\x01\x07", 2))},
  };
  // A client connected meanwhile stays served throughout.
  auto bystander = ChildProcess::start({peer_, "stall", helper_.socketPath(), "0"});
  ASSERT_TRUE(bystander);
  ASSERT_EQ(bystander->readLine(), "stalled");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto run = runProgram({peer_, "raw", helper_.socketPath(), hexOf(row.bytes)});
    EXPECT_EQ(run.output, "admitted\nclosed\n");
    expectVersion();
  }
  bystander->closeStdin();
  EXPECT_EQ(bystander->wait(), 0);
  EXPECT_TRUE(helper_.running());
}

TEST_F(LimitsEndToEndTest, ClientThatStopsReadingDelaysNoOtherClient) {
  // Snapshot requests pile up replies this client never reads.
  auto stalled = ChildProcess::start({peer_, "stall", helper_.socketPath(), "20"});
  ASSERT_TRUE(stalled);
  ASSERT_EQ(stalled->readLine(), "stalled");
  // Another client's version comes at once, and its snapshot after the queued ones: the queue is
  // not held up by the replies waiting to be written.
  auto run = runProgram({peer_, "requests", helper_.socketPath(), "version", "sample"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("1 version 1"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("2 snapshot "), std::string::npos) << run.output;
  stalled->closeStdin();
  EXPECT_EQ(stalled->wait(), 0);
}

}  // namespace
}  // namespace pelio::testing
