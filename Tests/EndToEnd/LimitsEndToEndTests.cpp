// The real helper's limits: connection cap, bad frames, and a client that stops reading.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>
#include <spawn.h>
#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "EndToEnd/HelperHarness.h"
#include "EndToEnd/SignedPeers.h"
#include "PelioShared/WireProtocol.h"
#include "Support/OtherUser.h"
#include "Support/Text.h"

extern char** environ;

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

// Memory the helper may take on for replies its peers leave unread: the outbound budget of one
// user (64 MiB) and room for the allocator. The sanitizers keep freed memory and shadow memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kUnreadRepliesRssMiB = 1024;
#else
constexpr long kUnreadRepliesRssMiB = 160;
#endif

// The resident memory of a process in KiB (VmRSS of /proc/PID/status), or -1.
long residentKiB(pid_t pid) {
  std::istringstream status(readWholeFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Attacks by another user (uid 4242, running signed peers) on the helper's slots and memory.
class LimitsAttackTest : public LimitsEndToEndTest {
 protected:
  void SetUp() override {
    LimitsEndToEndTest::SetUp();
    if (!canRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv to run peers as another user";
    ASSERT_TRUE(openToOtherUsers(dir_.path()));
    ASSERT_TRUE(openToOtherUsers(helper_.directory()));
    ASSERT_EQ(::chmod(helper_.socketPath().c_str(), 0666), 0);
    hisPeer_ = dir_.file("peer-" + std::to_string(kOtherUid));
    ASSERT_EQ(peerCopyFor(peer_, hisPeer_, kOtherUid), "");
  }

  // A peer of the attacking user, started and reaped by the test.
  std::unique_ptr<ChildProcess> attacker(std::vector<std::string> args) {
    args.insert(args.begin(), hisPeer_);
    return ChildProcess::start(asOtherUser(std::move(args)));
  }

  // This user's client gets its version and a snapshot of the machine.
  void expectServed() {
    auto run = runProgram({peer_, "requests", helper_.socketPath(), "version", "sample"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("1 version 1"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("2 snapshot "), std::string::npos) << run.output;
  }

  std::string hisPeer_;  // the signed peer only he may run
};

TEST_F(LimitsAttackTest, StoppedClientsOfOneUserDoNotKeepAnotherUsersClientOut) {
  std::vector<std::unique_ptr<ChildProcess>> his;
  // As many admitted clients as one user may have (idle: replies left unread would count against
  // his outbound budget, which closes connections of his once it is spent)...
  for (int i = 0; i < 64; ++i) {
    his.push_back(attacker({"stall", helper_.socketPath(), "0"}));
    ASSERT_TRUE(his.back());
    ASSERT_EQ(his.back()->readLine(), "stalled") << i;
  }
  // ...and more that wait for one of his slots.
  for (int i = 0; i < 8; ++i) {
    his.push_back(attacker({"queued", helper_.socketPath()}));
    ASSERT_TRUE(his.back());
    ASSERT_EQ(his.back()->readLine(), "waiting") << i;
  }
  for (auto& peer : his) ASSERT_EQ(::kill(peer->pid(), SIGSTOP), 0);
  expectServed();
  expectServed();
  // Destroying them kills (SIGKILL ends stopped processes too) and reaps them.
}

TEST_F(LimitsAttackTest, EveryUsersSnapshotArrivesWholeBesideProcessesWithHugeEscapedPaths) {
  // A path of about 4,000 bytes of 0x01, each written as \u0001: some 24 KB of the document for
  // each process run from it, about 36 MB for 1,500, past the 32 MiB a connection may leave unread.
  std::string path = dir_.path();
  const std::string component(255, '\x01');
  for (int level = 0; level < 15; ++level) {
    path += "/" + component;
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << std::strerror(errno);
  }
  path += "/" + std::string(100, '\x01');
  ASSERT_EQ(makePeerCopy(testProgram("proc-idle"), path, "", ""), "");
  // One pipe for all of them: each ends when its write end closes.
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  std::vector<pid_t> children;
  struct Reaper {
    std::vector<pid_t>& children;
    int& writeEnd;
    ~Reaper() {
      if (writeEnd >= 0) ::close(writeEnd);
      for (pid_t child : children) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
      }
    }
  } reaper{children, input[1]};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {path.data(), nullptr};
  for (int i = 0; i < 1500; ++i) {
    pid_t child = -1;
    if (::posix_spawn(&child, path.c_str(), &actions, nullptr, argv, environ) != 0) break;
    children.push_back(child);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ASSERT_EQ(children.size(), 1500u);

  auto mine = ChildProcess::start({peer_, "requests", helper_.socketPath(), "sample"});
  auto his = ChildProcess::start(asOtherUser({hisPeer_, "requests", helper_.socketPath(), "sample"}));
  ASSERT_TRUE(mine && his);
  std::size_t rootBytes = 0;
  for (auto* peer : {mine.get(), his.get()}) {
    EXPECT_EQ(peer->readLine(), "admitted");
    const auto reply = peer->readLine(std::chrono::seconds(120));
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->rfind("1 snapshot ", 0), 0u) << *reply;
    if (peer == mine.get()) rootBytes = std::stoul(reply->substr(11));
    EXPECT_EQ(peer->wait(), 0);
  }
  EXPECT_GT(rootBytes, 32u * 1024u * 1024u) << "root sees every path whole";
}

TEST_F(LimitsAttackTest, PipelinedSnapshotsOfAClientThatLeftDoNotKeepAnotherWaiting) {
  auto run = runProgram(asOtherUser({hisPeer_, "pipeline", helper_.socketPath(), "100000"}));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  ASSERT_NE(run.output.find("sent "), std::string::npos) << run.output;
  // It has gone: its requests still queued are not taken, and this client's snapshot is next.
  expectServed();
}

TEST_F(LimitsAttackTest, UnreadRepliesOfManyConnectionsDoNotRaiseTheHelpersMemoryWithoutBound) {
  // Warm up: the first snapshot opens the process source's files and grows the allocator.
  expectServed();
  const long before = residentKiB(helper_.pid());
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<ChildProcess>> his;
  for (int i = 0; i < 16; ++i) {
    his.push_back(attacker({"stall", helper_.socketPath(), "2500"}));
    ASSERT_TRUE(his.back());
    ASSERT_EQ(his.back()->readLine(), "stalled") << i;
  }
  // Snapshots are taken in turn, so once one of this client's comes back the attackers' requests
  // delivered before it have all been answered into their unread queues. A try whose own wait
  // runs out leaves; its snapshot is then skipped.
  bool served = false;
  for (int attempt = 0; attempt < 6 && !served; ++attempt) {
    auto run = runProgram({peer_, "requests", helper_.socketPath(), "sample"});
    served = run.exitCode == 0 && run.output.find("1 snapshot ") != std::string::npos;
  }
  EXPECT_TRUE(served);
  const long during = residentKiB(helper_.pid());
  EXPECT_LT(during - before, kUnreadRepliesRssMiB * 1024)
      << "before " << before / 1024 << " MiB, with 16 x 2500 unread snapshot replies " << during / 1024 << " MiB";
  std::cout << "helper resident: " << before / 1024 << " MiB before, " << during / 1024 << " MiB with 16 x 2500 unread\n";
  his.clear();
  expectServed();
}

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
