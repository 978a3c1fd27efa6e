// Tests of the text agent starter against a stand-in agent program: when it starts one, what it
// passes, that it waits for the agent to be ready, and that every agent it started is reaped.
#include "PelioPlatform/client/TextAgent.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "PelioPlatform/client/UniqueFd.h"
#include "Support/Files.h"
#include "Support/TempDir.h"

namespace pelio::platform {
namespace {

using namespace std::chrono_literals;

const std::string kStub = std::string(PELIO_TEST_PROGRAMS_DIR) + "/agent-stub";

// The value of "key=" on its own line in the stub's log; empty when absent.
std::string logValue(const std::string& log, const std::string& key) {
  const std::string marker = key + "=";
  std::size_t at = log.rfind("\n" + marker);
  std::size_t start = at == std::string::npos ? (log.starts_with(marker) ? 0 : std::string::npos) : at + 1;
  if (start == std::string::npos) return {};
  start += marker.size();
  return log.substr(start, log.find('\n', start) - start);
}

bool reaped(pid_t pid) { return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH; }

class TextAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    log_ = dir_.file("agent.log");
    ::setenv("PELIO_AGENT_STUB_LOG", log_.c_str(), 1);
    // A terminal of our own: the pseudo-terminal's far end.
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master_.valid());
    ASSERT_EQ(::grantpt(master_.get()), 0);
    ASSERT_EQ(::unlockpt(master_.get()), 0);
    terminal_.reset(::open(::ptsname(master_.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(terminal_.valid());
  }
  void TearDown() override {
    ::unsetenv("PELIO_AGENT_STUB_LOG");
    ::unsetenv("PELIO_AGENT_STUB_MODE");
  }

  std::unique_ptr<AgentSession> start(const char* mode, int terminal, std::chrono::milliseconds wait = 10s,
                                      std::string program = kStub) {
    ::setenv("PELIO_AGENT_STUB_MODE", mode, 1);
    return makeTextAuthenticationAgentStarter({std::move(program), terminal, wait})->start();
  }
  std::string log() const { return testing::readWholeFile(log_); }

  // In a child process changed by setup first, starts a "ready" agent and stops it again; true
  // when both went well.
  bool startsAndStopsInAChild(bool (*setup)()) {
    pid_t child = ::fork();
    if (child == 0) {
      if (!setup()) ::_exit(3);
      auto session = start("ready", terminal_.get());
      const bool started = session != nullptr;
      session.reset();  // _exit runs no destructors
      ::_exit(started ? 0 : 4);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  pid_t stubPid() const { return static_cast<pid_t>(std::atoi(logValue(log(), "pid").c_str())); }

  testing::TempDir dir_{"pelio-agent"};
  std::string log_;
  UniqueFd master_;
  UniqueFd terminal_;
};

TEST_F(TextAgentTest, OnATerminalTheAgentIsReadyWhenStartReturnsAndIsReapedWhenDropped) {
  auto session = start("ready", terminal_.get());
  ASSERT_NE(session, nullptr) << log();
  const std::string started = log();
  EXPECT_EQ(logValue(started, "args"), "--process " + std::to_string(::getpid()) + " --notify-fd 3 --fallback");
  EXPECT_EQ(logValue(started, "stdin-tty"), "1") << "the agent asks on the same terminal";
  EXPECT_EQ(logValue(started, "notify-open"), "1");
  EXPECT_NE(started.find("notified\n"), std::string::npos) << "start returned before the agent was ready";
  const pid_t pid = stubPid();
  session.reset();
  EXPECT_NE(log().find("terminated\n"), std::string::npos) << "stopped with SIGTERM";
  EXPECT_TRUE(reaped(pid));
}

TEST_F(TextAgentTest, WithoutATerminalNoAgentStarts) {
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  for (int notATerminal : {devNull.get(), readEnd.get(), -1}) {
    EXPECT_EQ(start("ready", notATerminal), nullptr);
  }
  EXPECT_EQ(log(), "") << "the agent program ran";
}

TEST_F(TextAgentTest, AnAgentThatDoesNotComeUpHoldsNothingUpAndIsReaped) {
  // Never closed the notify descriptor: given up after the wait.
  EXPECT_EQ(start("hang", terminal_.get(), 300ms), nullptr);
  EXPECT_TRUE(reaped(stubPid()));

  // Ended at once, as without a bus: start returns without the wait, and nothing is left over.
  ASSERT_TRUE(testing::writeWholeFile(log_, ""));
  start("exit", terminal_.get(), 10min).reset();
  EXPECT_TRUE(reaped(stubPid()));

  EXPECT_EQ(start("ready", terminal_.get(), 10s, dir_.file("no-such-agent")), nullptr);
}

TEST_F(TextAgentTest, AnAgentThatIgnoresTheStopIsKilledAndReaped) {
  auto session = start("stubborn", terminal_.get());
  ASSERT_NE(session, nullptr);
  const pid_t pid = stubPid();
  session.reset();
  EXPECT_TRUE(reaped(pid));
}

TEST_F(TextAgentTest, TheStopReachesAnAgentStartedWhileSigtermIsIgnored) {
  // As when pelioctl itself was started with SIGTERM ignored: the agent still gets it.
  ASSERT_TRUE(startsAndStopsInAChild([] { return ::signal(SIGTERM, SIG_IGN) != SIG_ERR; })) << log();
  EXPECT_NE(log().find("terminated\n"), std::string::npos) << log();
}

TEST_F(TextAgentTest, TheAgentDoesNotInheritASetGroupIdGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on another effective group";
  // As in the set-group-ID client: the real group is the user's, the effective one the client group.
  ASSERT_TRUE(startsAndStopsInAChild([] { return ::setresgid(0, 4242, 4242) == 0; })) << log();
  EXPECT_EQ(logValue(log(), "egid"), "0");
}

}  // namespace
}  // namespace pelio::platform
