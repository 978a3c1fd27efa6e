// The real helper, started by socket activation, serving signed peers: the six requests end to end.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "EndToEnd/HelperHarness.h"
#include "EndToEnd/SignedPeers.h"
#include "Support/IdleChild.h"
#include "Support/Text.h"

namespace pelio::testing {
namespace {

// The one reply line for request id in a peer's output, or empty.
std::string replyOf(const std::string& output, int id) {
  std::string prefix = std::to_string(id) + " ";
  for (const auto& line : splitLines(output)) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return "";
}

bool exists(const char* path) { return ::access(path, F_OK) == 0; }

class HelperEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(helper_.started()) << helper_.error();
    peer_ = peers_.file("peer");
    ASSERT_EQ(makePeerCopy(testProgram("peer-client"), peer_, "dev", clientIdentifier()), "");
    idle_ = ChildProcess::start({testProgram("peer-idle")});
    ASSERT_TRUE(idle_);
    ASSERT_EQ(idle_->readLine(), "ready");
  }

  ProgramRun request(const std::vector<std::string>& specs) {
    std::vector<std::string> args = {peer_, "requests", helper_.socketPath()};
    args.insert(args.end(), specs.begin(), specs.end());
    return runProgram(args);
  }

  // Waits (bounded) for the idle child to reach a state letter.
  bool idleReaches(char state) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (stateOf(idle_->pid()) == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  HelperHarness helper_;
  TempDir peers_{"pelio-e2e-peers"};
  std::string peer_;
  std::unique_ptr<ChildProcess> idle_;
};

TEST_F(HelperEndToEndTest, VersionAndSnapshot) {
  auto run = request({"version", "sample"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(replyOf(run.output, 1), "version 1");
  std::string snapshot = replyOf(run.output, 2);
  ASSERT_EQ(snapshot.rfind("snapshot ", 0), 0u) << snapshot;
  // A document listing at least the processes of this test is far more than "[]".
  EXPECT_GT(std::stoul(snapshot.substr(9)), 100u);
}

TEST_F(HelperEndToEndTest, SignalsReachOnlyAChildOfTheTest) {
  std::string pid = std::to_string(idle_->pid());
  // 17 and 19 are the client's numbers for STOP and CONT.
  auto stop = request({"signal:17:" + pid});
  EXPECT_EQ(replyOf(stop.output, 1), "code 0") << stop.output;
  EXPECT_TRUE(idleReaches('T'));
  auto cont = request({"signal:19:" + pid});
  EXPECT_EQ(replyOf(cont.output, 1), "code 0") << cont.output;
  EXPECT_TRUE(idleReaches('S'));
  // Refused by validation, before any system call: a signal outside the set, and PID 1.
  auto refused = request({"signal:5:" + pid, "signal:15:1"});
  EXPECT_EQ(replyOf(refused.output, 1), "code 1");
  EXPECT_EQ(replyOf(refused.output, 2), "code 1");
}

TEST_F(HelperEndToEndTest, StopIsToldFromTerminalStopByTheSignalThatStoppedTheChild) {
  // A child of this test with the default dispositions, so its stop and the signal that did it
  // reach waitpid: TSTP stops it just as STOP does, only WSTOPSIG tells which came.
  IdleChild child;
  ASSERT_GT(child.pid(), 0);
  const std::string pid = std::to_string(child.pid());
  auto stop = request({"signal:17:" + pid});
  EXPECT_EQ(replyOf(stop.output, 1), "code 0") << stop.output;
  auto stopped = child.awaitChange(WUNTRACED);
  ASSERT_TRUE(stopped.has_value());
  ASSERT_TRUE(WIFSTOPPED(*stopped));
  EXPECT_EQ(WSTOPSIG(*stopped), SIGSTOP) << "stopped by " << strsignal(WSTOPSIG(*stopped));
  auto cont = request({"signal:19:" + pid});
  EXPECT_EQ(replyOf(cont.output, 1), "code 0") << cont.output;
  auto continued = child.awaitChange(WCONTINUED);
  ASSERT_TRUE(continued.has_value());
  EXPECT_TRUE(WIFCONTINUED(*continued));
}

TEST_F(HelperEndToEndTest, PriorityOfAChildOfTheTest) {
  std::string pid = std::to_string(idle_->pid());
  auto run = request({"priority:7:" + pid, "priority:21:" + pid, "priority:-5:1"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(replyOf(run.output, 1), "code 0");
  EXPECT_EQ(replyOf(run.output, 2), "code 22");
  EXPECT_EQ(replyOf(run.output, 3), "code 22");
  EXPECT_EQ(niceOf(idle_->pid()), 7);
}

TEST_F(HelperEndToEndTest, LaunchDaemonAndDNSRunTheirToolsOrReportThemMissing) {
  auto run = request({"daemon:1:org.example.pelio-test", "daemon:0:com.apple.blocked", "daemon:1", "flush"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The real tools of this machine run (a label that names no unit changes nothing): each reply
  // is the tool's own status, or -1 where the tool is not installed.
  auto expectToolStatus = [&](int line, const char* tool) {
    const std::string code = replyOf(run.output, line);
    ASSERT_EQ(code.rfind("code ", 0), 0u) << code;
    if (exists(tool)) {
      EXPECT_GE(std::stoi(code.substr(5)), 0) << tool << " exists, so its own status comes back";
    } else {
      EXPECT_EQ(code, "code -1") << tool << " is missing";
    }
  };
  expectToolStatus(1, "/usr/bin/systemctl");
  EXPECT_EQ(replyOf(run.output, 2), "code 22");
  EXPECT_EQ(replyOf(run.output, 3), "code 22");
  // The flush: resolvectl's status, else nscd's, else no DNS cache to flush (a stock Debian 12).
  if (exists("/usr/bin/resolvectl")) {
    expectToolStatus(4, "/usr/bin/resolvectl");
  } else if (exists("/usr/sbin/nscd")) {
    expectToolStatus(4, "/usr/sbin/nscd");
  } else {
    EXPECT_EQ(replyOf(run.output, 4), "code -3") << "neither nscd nor resolvectl is installed";
  }
}

TEST_F(HelperEndToEndTest, VersionMayOvertakeASnapshotAndBothCarryTheirIds) {
  auto run = request({"sample", "version", "sample", "version"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(replyOf(run.output, 2), "version 1");
  EXPECT_EQ(replyOf(run.output, 4), "version 1");
  EXPECT_EQ(replyOf(run.output, 1).rfind("snapshot ", 0), 0u);
  EXPECT_EQ(replyOf(run.output, 3).rfind("snapshot ", 0), 0u);
}

TEST_F(HelperEndToEndTest, TwoClientsAreServedAtOnce) {
  // The first client holds its connection open, unread, while the second is served in full.
  auto first = ChildProcess::start({peer_, "stall", helper_.socketPath(), "2"});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->readLine(), "stalled");
  std::vector<std::unique_ptr<ChildProcess>> others;
  for (int i = 0; i < 2; ++i) {
    others.push_back(ChildProcess::start({peer_, "requests", helper_.socketPath(), "version", "sample", "version"}));
    ASSERT_TRUE(others.back());
  }
  for (auto& other : others) {
    EXPECT_EQ(other->wait(), 0);
    EXPECT_EQ(replyOf(other->remainingOutput(), 3), "version 1") << other->remainingOutput();
  }
  first->closeStdin();
  EXPECT_EQ(first->wait(), 0);
  EXPECT_TRUE(helper_.running());
}

}  // namespace
}  // namespace pelio::testing

namespace pelio::testing {
namespace {

TEST(HelperEntryTest, RaisesItsOpenFileSoftLimitToTheHardLimit) {
  // Start it with a soft limit below the hard one (it inherits ours), so raising it shows.
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  if (ours.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = ours;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  HelperHarness helper;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
  ASSERT_TRUE(helper.started()) << helper.error();
  std::string limits = readWholeFile("/proc/" + std::to_string(helper.pid()) + "/limits");
  auto at = limits.find("Max open files");
  ASSERT_NE(at, std::string::npos) << limits;
  std::istringstream fields(limits.substr(at + std::strlen("Max open files")));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard) << limits;
}

TEST(HelperEntryTest, HandedASocketThatIsNotAUnixStreamListenerItExits) {
  TempDir dir("pelio-entry");
  std::string socket = dir.file("datagram");
  auto helper = ChildProcess::start({"/usr/bin/systemd-socket-activate", "--datagram", "-l", socket,
                                     HelperHarness::helperPath()});
  ASSERT_TRUE(helper);
  // The activator execs the helper on the first datagram.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
  bool sent = false;
  for (int attempt = 0; attempt < 2000 && !sent; ++attempt) {
    sent = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 1;
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd);
  ASSERT_TRUE(sent);
  helper->closeStdin();
  EXPECT_EQ(helper->wait(), 1);
}

}  // namespace
}  // namespace pelio::testing
