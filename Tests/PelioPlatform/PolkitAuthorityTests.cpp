// Tests of the polkit client: against no bus, a bus that never answers, and a real polkitd on a
// private bus with the project's actions, a rules file and a test agent.
#include <gtest/gtest.h>
#include <poll.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "PelioPlatform/Authority.h"
#include "Support/FakePolkitAgent.h"
#include "Support/PolkitTestBed.h"
#include "Support/TempDir.h"

namespace pelio::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakePolkitAgent;
using testing::PolkitTestBed;
using testing::SubjectProcess;
using testing::polkitAction;

constexpr uid_t kTestUser = 65534;  // nobody: the rules below grant it one action
constexpr uid_t kMadeUpUser = 4242;  // in no passwd file, granted nothing

// signal is granted to the test user outright; priority needs an administrator, so polkitd asks
// the subject's agent; everything else falls to the policy file's defaults, which refuse a
// process outside any active session.
std::string testRules() {
  return "polkit.addRule(function(action, subject) {\n"
         "  if (subject.user != \"nobody\") return polkit.Result.NOT_HANDLED;\n"
         "  if (action.id == \"" + polkitAction("signal") + "\") return polkit.Result.YES;\n"
         "  if (action.id == \"" + polkitAction("priority") + "\") return polkit.Result.AUTH_ADMIN;\n"
         "  if (action.id == \"" + polkitAction("flush-dns") + "\" && action.lookup(\"pid\") == \"4242\" &&\n"
         "      action.lookup(\"name\") == \"bad\\ufffd-name\") return polkit.Result.YES;\n"
         "  return polkit.Result.NOT_HANDLED;\n"
         "});\n";
}

AuthorizationSubject subjectOf(const SubjectProcess& process, bool withPidfd = true) {
  return {process.pid(), process.startTime(), static_cast<std::uint32_t>(process.uid()),
          withPidfd ? process.pidfd() : -1};
}

class PolkitAuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = PolkitTestBed::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    bed_ = std::make_unique<PolkitTestBed>(testRules());
    ASSERT_TRUE(bed_->started()) << bed_->error();
    authority_ = makePolkitAuthority(bed_->busAddress());
  }

  AuthorizationDecision check(const AuthorizationSubject& subject, const std::string& action,
                              bool interactive = true, std::stop_token stop = {},
                              std::chrono::milliseconds timeout = 20s, const AuthorizationDetails& details = {}) {
    return authority_->checkAuthorization(subject, action, details, interactive, timeout, stop);
  }

  std::unique_ptr<PolkitTestBed> bed_;
  std::unique_ptr<Authority> authority_;
};

// A process of the test user with a test agent registered for it, which polkitd asks whenever the
// rules want an administrator for that process.
class PolkitAgentTest : public PolkitAuthorityTest {
 protected:
  void SetUp() override {
    PolkitAuthorityTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    user_ = std::make_unique<SubjectProcess>(kTestUser);
    ASSERT_TRUE(user_->started());
    agent_ = std::make_unique<FakePolkitAgent>(bed_->busAddress(), user_->pid(), user_->startTime());
    ASSERT_TRUE(agent_->registered()) << agent_->registrationError();
  }
  void TearDown() override {
    agent_.reset();
    user_.reset();
  }

  // Asks for priority, which needs the agent, on a thread of its own.
  std::future<AuthorizationDecision> askAgent(std::stop_token stop = {}, std::chrono::milliseconds timeout = 20s) {
    return std::async(std::launch::async, [this, stop, timeout] {
      return check(subjectOf(*user_), polkitAction("priority"), true, stop, timeout);
    });
  }

  std::unique_ptr<SubjectProcess> user_;
  std::unique_ptr<FakePolkitAgent> agent_;
};

TEST_F(PolkitAuthorityTest, OnlyTheGrantedActionIsAllowedAndOnlyForThatUser) {
  SubjectProcess user(kTestUser);
  SubjectProcess other(kMadeUpUser);
  ASSERT_TRUE(user.started() && other.started());
  struct Case {
    const SubjectProcess* process;
    const char* action;
    bool withPidfd;
    bool interactive;
    AuthorizationDecision expected;
    const char* why;
  };
  const Case cases[] = {
      {&user, "signal", true, true, AuthorizationDecision::allowed, "granted by the rules, pidfd alongside"},
      {&user, "signal", false, false, AuthorizationDecision::allowed, "the pid and start time alone suffice"},
      {&user, "priority", true, true, AuthorizationDecision::denied, "needs an administrator; no agent to ask"},
      {&user, "priority", true, false, AuthorizationDecision::denied, "needs an administrator; asking not allowed"},
      {&user, "daemon", true, true, AuthorizationDecision::denied, "auth_admin_keep only in an active session"},
      {&user, "flush-dns", true, true, AuthorizationDecision::denied, "yes only in an active session"},
      {&user, "snapshot-all", true, true, AuthorizationDecision::denied, "yes only in an active session"},
      {&other, "signal", true, true, AuthorizationDecision::denied, "the grant names another user"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(subjectOf(*c.process, c.withPidfd), polkitAction(c.action), c.interactive), c.expected)
        << c.action << " for uid " << c.process->uid() << ": " << c.why;
  }
}

TEST_F(PolkitAuthorityTest, TheDecisionFollowsTheUidPassedNotJustThePid) {
  // The made-up user's process, presented as the granted user and as itself: polkitd decides by
  // the uid given, which is why callers pass the uid pinned at connect.
  SubjectProcess process(kMadeUpUser);
  ASSERT_TRUE(process.started());
  AuthorizationSubject asGranted = subjectOf(process);
  asGranted.uid = kTestUser;
  EXPECT_EQ(check(asGranted, polkitAction("signal")), AuthorizationDecision::allowed);
  EXPECT_EQ(check(subjectOf(process), polkitAction("signal")), AuthorizationDecision::denied);
}

TEST_F(PolkitAuthorityTest, ASubjectWhosePidNowNamesAnotherProcessFails) {
  SubjectProcess user(kTestUser);
  ASSERT_TRUE(user.started());
  for (bool withPidfd : {true, false}) {
    AuthorizationSubject replaced = subjectOf(user, withPidfd);
    replaced.startTime += 1;
    EXPECT_EQ(check(replaced, polkitAction("signal")), AuthorizationDecision::failed) << "pidfd " << withPidfd;
  }
}

TEST_F(PolkitAuthorityTest, UnknownActionFails) {
  SubjectProcess user(kTestUser);
  ASSERT_TRUE(user.started());
  EXPECT_EQ(check(subjectOf(user), polkitAction("no-such-action")), AuthorizationDecision::failed);
}

TEST_F(PolkitAuthorityTest, WithPolkitdStoppedEveryCheckFails) {
  SubjectProcess user(kTestUser);
  ASSERT_TRUE(user.started());
  ASSERT_EQ(check(subjectOf(user), polkitAction("signal")), AuthorizationDecision::allowed);
  bed_->stopPolkitd();
  EXPECT_EQ(check(subjectOf(user), polkitAction("signal")), AuthorizationDecision::failed);
}

TEST_F(PolkitAuthorityTest, TheDefaultSystemBusPathIsTheTestBusInsideTheNamespace) {
  SubjectProcess user(kTestUser);
  ASSERT_TRUE(user.started());
  auto systemBus = makePolkitAuthority();
  EXPECT_EQ(systemBus->checkAuthorization(subjectOf(user), polkitAction("signal"), {}, true, 20s, {}),
            AuthorizationDecision::allowed);
}

TEST_F(PolkitAgentTest, TheAgentsAnswerDecides) {
  for (bool grant : {true, false}) {
    auto pending = askAgent();
    auto request = agent_->waitForRequest();
    ASSERT_TRUE(request.has_value()) << bed_->diagnostics();
    EXPECT_EQ(request->actionId, polkitAction("priority"));
    agent_->answer(request->cookie, grant);
    EXPECT_EQ(pending.get(), grant ? AuthorizationDecision::allowed : AuthorizationDecision::denied);
  }
}

TEST_F(PolkitAuthorityTest, DetailsReachPolkitdIntact) {
  // The rules grant flush-dns only when the details arrived as sent, a byte that is not UTF-8
  // or a NUL replaced (a process name need not be UTF-8; D-Bus strings must be, and end at a NUL).
  SubjectProcess user(kTestUser);
  ASSERT_TRUE(user.started());
  struct Case {
    AuthorizationDetails details;
    AuthorizationDecision expected;
  };
  const Case cases[] = {
      {{{"pid", "4242"}, {"name", "bad\xff-name"}}, AuthorizationDecision::allowed},
      {{{"name", "bad\xff-name"}, {"pid", "4242"}}, AuthorizationDecision::allowed},
      {{{"pid", "4242"}, {"name", std::string("bad\0-name", 9)}}, AuthorizationDecision::allowed},
      {{{"pid", "4242"}}, AuthorizationDecision::denied},
      {{{"pid", "4243"}, {"name", "bad\xff-name"}}, AuthorizationDecision::denied},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(subjectOf(user), polkitAction("flush-dns"), true, {}, 20s, c.details), c.expected)
        << c.details.size() << " details, pid " << c.details.front().second;
  }
}

TEST_F(PolkitAgentTest, AStopRequestedWhileTheAgentAsksCancelsTheCheck) {
  std::stop_source stop;
  auto pending = askAgent(stop.get_token(), 10min);
  auto request = agent_->waitForRequest();
  ASSERT_TRUE(request.has_value()) << bed_->diagnostics();
  stop.request_stop();
  EXPECT_EQ(pending.get(), AuthorizationDecision::failed);
  // polkitd heard the cancellation and withdrew the question from the agent.
  EXPECT_TRUE(agent_->waitForCancel(request->cookie)) << bed_->diagnostics();
}

TEST_F(PolkitAgentTest, ATimeOutWhileTheAgentAsksFailsAndCancels) {
  // Never answered: only the time-out ends this check.
  EXPECT_EQ(askAgent({}, 500ms).get(), AuthorizationDecision::failed);
  auto request = agent_->waitForRequest();
  ASSERT_TRUE(request.has_value()) << bed_->diagnostics();
  EXPECT_TRUE(agent_->waitForCancel(request->cookie)) << bed_->diagnostics();
}

TEST_F(PolkitAgentTest, ACheckWaitingOnTheAgentHoldsUpNoOtherCheck) {
  auto slow = askAgent();
  auto request = agent_->waitForRequest();
  ASSERT_TRUE(request.has_value()) << bed_->diagnostics();
  // The slow check cannot end before the agent answers, so these replies came while it waited.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(check(subjectOf(*user_), polkitAction("signal"), true, {}, 5s), AuthorizationDecision::allowed);
    EXPECT_EQ(check(subjectOf(*user_), polkitAction("daemon"), true, {}, 5s), AuthorizationDecision::denied);
  }
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  agent_->answer(request->cookie, false);
  EXPECT_EQ(slow.get(), AuthorizationDecision::denied);
}

TEST_F(PolkitAgentTest, ChecksPastTheCapInFlightFailAtOnceWhileOthersWait) {
  authority_ = makePolkitAuthority(bed_->busAddress(), 1);
  auto slow = askAgent();
  auto request = agent_->waitForRequest();
  ASSERT_TRUE(request.has_value()) << bed_->diagnostics();
  // The one check allowed in flight waits on the agent: this one, which polkitd would allow, is
  // not asked at all.
  EXPECT_EQ(check(subjectOf(*user_), polkitAction("signal"), true, {}, 5s), AuthorizationDecision::failed);
  agent_->answer(request->cookie, false);
  EXPECT_EQ(slow.get(), AuthorizationDecision::denied);
  // With the slot free again, it is asked and allowed.
  EXPECT_EQ(check(subjectOf(*user_), polkitAction("signal"), true, {}, 5s), AuthorizationDecision::allowed);
}

// The senders of the CheckAuthorization calls the bus monitor has seen, once there are n (or a guard
// of 10 s has passed).
std::vector<std::string> checkSenders(const PolkitTestBed& bed, std::size_t n) {
  std::vector<std::string> senders;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    senders.clear();
    std::istringstream lines(bed.diagnostics());
    for (std::string line; std::getline(lines, line);) {
      // "+0.005s call   :1.7 -> org.freedesktop.PolicyKit1 serial 2 ... .CheckAuthorization"
      const auto call = line.find(" call   ");
      if (call == std::string::npos || line.find(".CheckAuthorization") == std::string::npos) continue;
      const auto from = call + 8;
      senders.push_back(line.substr(from, line.find(' ', from) - from));
    }
    if (senders.size() >= n) break;
    std::this_thread::sleep_for(10ms);
  }
  return senders;
}

TEST_F(PolkitAuthorityTest, EveryCheckGoesOverOneSharedBusConnection) {
  SubjectProcess subject(kTestUser);
  ASSERT_TRUE(subject.started());
  for (const char* action : {"signal", "daemon", "signal"}) check(subjectOf(subject), polkitAction(action));
  const auto senders = checkSenders(*bed_, 3);
  ASSERT_EQ(senders.size(), 3u) << bed_->diagnostics();
  EXPECT_EQ(senders[1], senders[0]);
  EXPECT_EQ(senders[2], senders[0]);
}

// A socket at path that listens and is never served: connecting works, authenticating never ends.
// The listening descriptor, or -1.
int listenMute(const std::string& path) {
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (listener < 0 || path.size() >= sizeof address.sun_path) return -1;
  path.copy(address.sun_path, path.size());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

// Without a test bed: a bus that is not there, or one that never speaks.
TEST(PolkitAuthorityWithoutPolkitd, NoBusFails) {
  testing::TempDir dir;
  auto authority = makePolkitAuthority("unix:path=" + dir.file("no-socket"));
  EXPECT_EQ(authority->checkAuthorization({::getpid(), 1, 0, -1}, polkitAction("signal"), {}, true, 5s, {}),
            AuthorizationDecision::failed);
}

TEST(PolkitAuthorityWithoutPolkitd, ABusThatNeverAnswersFailsAtTheTimeOutOrTheStop) {
  // A socket that listens and is never served: connecting works, authenticating never ends.
  testing::TempDir dir;
  const std::string path = dir.file("mute");
  int listener = listenMute(path);
  ASSERT_GE(listener, 0);
  auto authority = makePolkitAuthority("unix:path=" + path);
  const AuthorizationSubject self{::getpid(), 1, 0, -1};

  EXPECT_EQ(authority->checkAuthorization(self, polkitAction("signal"), {}, true, 300ms, {}),
            AuthorizationDecision::failed);

  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    return authority->checkAuthorization(self, polkitAction("signal"), {}, true, 10min, stop.get_token());
  });
  std::this_thread::sleep_for(100ms);
  stop.request_stop();
  EXPECT_EQ(pending.get(), AuthorizationDecision::failed);

  // Already stopped, or no time at all: not even asked.
  EXPECT_EQ(authority->checkAuthorization(self, polkitAction("signal"), {}, true, 10min, stop.get_token()),
            AuthorizationDecision::failed);
  EXPECT_EQ(authority->checkAuthorization(self, polkitAction("signal"), {}, true, 0ms, {}),
            AuthorizationDecision::failed);
  ::close(listener);
}

}  // namespace
}  // namespace pelio::platform
