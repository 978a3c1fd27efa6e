// The real helper asking a real polkitd on a private system bus: signed clients of other users,
// root's processes as targets, a rules file that grants one action and a test agent that answers
// when the test says.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "EndToEnd/HelperHarness.h"
#include "EndToEnd/SignedPeers.h"
#include "Support/FakePolkitAgent.h"
#include "Support/Files.h"
#include "Support/Nice.h"
#include "Support/PolkitTestBed.h"
#include "Support/TempDir.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FakePolkitAgent;
using testing::HelperHarness;
using testing::PolkitTestBed;
using testing::SubjectProcess;
using testing::polkitAction;

constexpr uid_t kGrantedUser = 65534;  // nobody: the rules grant it the signal action
constexpr uid_t kOtherUser = 4242;     // in no passwd file: granted nothing
constexpr int kStop = 17;              // SIGSTOP in the client's numbering

// signal granted to nobody outright; priority only through an administrator's password, which
// polkitd asks the client's agent for; the rest by the policy file's defaults (refused outside an
// active session, which a test process never is in).
std::string rules() {
  return "polkit.addRule(function(action, subject) {\n"
         "  if (subject.user != \"nobody\") return polkit.Result.NOT_HANDLED;\n"
         "  if (action.id == \"" + polkitAction("signal") + "\") return polkit.Result.YES;\n"
         "  if (action.id == \"" + polkitAction("priority") + "\") return polkit.Result.AUTH_ADMIN;\n"
         "  return polkit.Result.NOT_HANDLED;\n"
         "});\n";
}

// A signed client of another user on one connection: requests go in as lines, replies come back
// by id in whatever order the helper sends them.
class Client {
 public:
  Client(const std::string& peer, const std::string& socket, uid_t uid) {
    const std::string id = std::to_string(uid);
    process_ = ChildProcess::start({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", peer,
                                    "interactive", socket});
    admitted_ = process_ && process_->readLine() == std::optional<std::string>("admitted");
  }

  bool admitted() const { return admitted_; }
  pid_t pid() const { return process_->pid(); }
  // The client's start time, as the helper pinned it, for registering an agent for it.
  std::uint64_t startTime() const {
    auto stat = platform::parseProcStat(testing::readWholeFile("/proc/" + std::to_string(pid()) + "/stat"));
    return stat ? stat->startTimeTicks : 0;
  }

  // Sends the request (peer-client's request text: "signal:SIG:PID", "priority:VALUE:PID", "version"...);
  // its id, or 0 when it did not go.
  std::uint64_t send(const std::string& request) {
    if (!process_->writeLine(request)) return 0;
    for (auto line = process_->readLine(); line; line = process_->readLine()) {
      if (line->starts_with("sent ")) return std::stoull(line->substr(5));
      keep(*line);
    }
    return 0;
  }

  // The reply to request id ("code 0", "version 1", "snapshot N"); none when the connection ended
  // or nothing came within the guard.
  std::optional<std::string> reply(std::uint64_t id, std::chrono::milliseconds wait = 30s) {
    for (;;) {
      if (auto found = replies_.find(id); found != replies_.end()) return found->second;
      auto line = process_->readLine(wait);
      if (!line) return std::nullopt;
      keep(*line);
    }
  }

  std::optional<std::string> ask(const std::string& request) { return reply(send(request)); }

  // Ends the client at once, its connection with it.
  void kill() { process_.reset(); }

 private:
  void keep(const std::string& line) {
    auto space = line.find(' ');
    // Reply lines start with their request's id; anything else is not a reply.
    if (space == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[0]))) return;
    replies_[std::stoull(line.substr(0, space))] = line.substr(space + 1);
  }

  std::unique_ptr<ChildProcess> process_;
  bool admitted_ = false;
  std::map<std::uint64_t, std::string> replies_;
};

class PolkitEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = PolkitTestBed::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    bed_ = std::make_unique<PolkitTestBed>(rules());
    ASSERT_TRUE(bed_->started()) << bed_->error();
    // Started after the test bed, the helper shares its view: the system bus it finds is the test's.
    helper_ = std::make_unique<HelperHarness>();
    ASSERT_TRUE(helper_->started()) << helper_->error();
    // Other users must reach the socket and run the signed peer.
    ASSERT_EQ(::chmod(helper_->directory().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(helper_->socketPath().c_str(), 0666), 0);
    ASSERT_FALSE(peers_.path().empty());
    ASSERT_EQ(::chmod(peers_.path().c_str(), 0755), 0);
    peer_ = peers_.file("peer-client");
    ASSERT_EQ(testing::makePeerCopy(testing::testProgram("peer-client"), peer_, "dev", testing::clientIdentifier()),
              "");
  }

  std::unique_ptr<Client> client(uid_t uid) {
    auto made = std::make_unique<Client>(peer_, helper_->socketPath(), uid);
    EXPECT_TRUE(made->admitted()) << "uid " << uid << "\n" << helper_->error();
    return made;
  }

  // The helper's audit trail so far (its standard error: no journal runs here).
  std::string audit() const { return testing::readWholeFile(helper_->directory() + "/activator.log"); }

  std::unique_ptr<PolkitTestBed> bed_;
  std::unique_ptr<HelperHarness> helper_;
  testing::TempDir peers_{"pelio-polkit-peers"};
  std::string peer_;
};

// True once the process shows as stopped: the signal is sent before the reply, but a process that
// is running takes it when it is next scheduled.
bool becomesStopped(pid_t pid) {
  // The deadline only guards against a hang.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    if (testing::stateOf(pid) == 'T') return true;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::string stop(pid_t pid) { return "signal:" + std::to_string(kStop) + ":" + std::to_string(pid); }
std::string renice(int value, pid_t pid) { return "priority:" + std::to_string(value) + ":" + std::to_string(pid); }

TEST_F(PolkitEndToEndTest, TheGrantedActionIsCarriedOutAndEveryOtherRefused) {
  PELIO_SKIP_UNLESS_AT_NICE_ZERO();
  SubjectProcess rootTarget(0);
  SubjectProcess secondTarget(0);
  ASSERT_TRUE(rootTarget.started() && secondTarget.started());
  auto granted = client(kGrantedUser);
  auto other = client(kOtherUser);
  ASSERT_TRUE(granted->admitted() && other->admitted());

  // The other user first: the grant names nobody else, so root's process keeps running.
  EXPECT_EQ(other->ask(stop(secondTarget.pid())), "code 1");
  EXPECT_NE(testing::stateOf(secondTarget.pid()), 'T');

  EXPECT_EQ(granted->ask(stop(rootTarget.pid())), "code 0");
  EXPECT_TRUE(becomesStopped(rootTarget.pid())) << "the signal allowed by polkit was not sent";

  struct Case {
    std::string request;
    const char* reply;  // EPERM for a process request; for one that runs a tool, no tool's status
    const char* why;
  };
  const Case refused[] = {
      {renice(-5, rootTarget.pid()), "code 1", "priority needs an administrator, and no agent can ask for one"},
      {"daemon:1:org.example.pelio-test", "code -2", "daemon: no grant"},
      {"flush", "code -2", "flush-dns: yes only for an active session"},
  };
  for (const Case& c : refused) EXPECT_EQ(granted->ask(c.request), c.reply) << c.why;
  EXPECT_EQ(testing::niceOf(rootTarget.pid()), 0);

  const std::string trail = audit();
  EXPECT_NE(trail.find("DECISION=allowed REASON=\"by the authority\""), std::string::npos) << trail;
  EXPECT_NE(trail.find("REASON=\"denied by the authority\""), std::string::npos) << trail;
}

TEST_F(PolkitEndToEndTest, WithPolkitdGoneRequestsAreRefusedAndTheHelperKeepsServing) {
  SubjectProcess rootTarget(0);
  ASSERT_TRUE(rootTarget.started());
  auto granted = client(kGrantedUser);
  ASSERT_TRUE(granted->admitted());
  bed_->stopPolkitd();
  EXPECT_EQ(granted->ask(stop(rootTarget.pid())), "code 1");
  EXPECT_NE(testing::stateOf(rootTarget.pid()), 'T');
  EXPECT_EQ(granted->ask("version"), "version 1");
  auto later = client(kGrantedUser);
  EXPECT_EQ(later->ask("version"), "version 1");
  EXPECT_NE(audit().find("REASON=\"the authority gave no answer\""), std::string::npos) << audit();
}

TEST_F(PolkitEndToEndTest, ARequestWhoseClientLeavesWhilePolkitAsksIsNeverCarriedOut) {
  PELIO_SKIP_UNLESS_AT_NICE_ZERO();
  SubjectProcess rootTarget(0);
  ASSERT_TRUE(rootTarget.started());
  auto leaving = client(kGrantedUser);
  ASSERT_TRUE(leaving->admitted());
  FakePolkitAgent agent(bed_->busAddress(), leaving->pid(), leaving->startTime());
  ASSERT_TRUE(agent.registered()) << agent.registrationError();

  ASSERT_NE(leaving->send(renice(-5, rootTarget.pid())), 0u);
  auto question = agent.waitForRequest();
  ASSERT_TRUE(question.has_value()) << audit() << bed_->diagnostics();
  leaving->kill();
  // The helper withdrew its question once the connection ended.
  EXPECT_TRUE(agent.waitForCancel(question->cookie)) << audit() << bed_->diagnostics();
  // An answer that comes anyway is too late.
  agent.answer(question->cookie, true);
  auto next = client(kGrantedUser);
  EXPECT_EQ(next->ask("version"), "version 1");
  // The deadline only guards against a hang.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (audit().find("DECISION=dropped") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(audit().find("DECISION=dropped"), std::string::npos) << audit();
  EXPECT_EQ(testing::niceOf(rootTarget.pid()), 0) << "the request of a client that left was carried out";
}

TEST_F(PolkitEndToEndTest, ADecisionWaitingOnAPersonDelaysNoOtherReply) {
  PELIO_SKIP_UNLESS_AT_NICE_ZERO();
  SubjectProcess rootTarget(0);
  SubjectProcess secondTarget(0);
  ASSERT_TRUE(rootTarget.started() && secondTarget.started());
  auto waiting = client(kGrantedUser);
  auto other = client(kGrantedUser);
  ASSERT_TRUE(waiting->admitted() && other->admitted());
  FakePolkitAgent agent(bed_->busAddress(), waiting->pid(), waiting->startTime());
  ASSERT_TRUE(agent.registered()) << agent.registrationError();

  const std::uint64_t slow = waiting->send(renice(-5, rootTarget.pid()));
  ASSERT_NE(slow, 0u);
  auto question = agent.waitForRequest();
  ASSERT_TRUE(question.has_value()) << audit() << bed_->diagnostics();
  EXPECT_EQ(question->actionId, polkitAction("priority"));

  // The priority request cannot be answered before the agent is, so all of these came meanwhile:
  // a version reply on the same connection, and another client's replies, one of them a decision
  // polkitd made while the first question stayed open.
  EXPECT_EQ(waiting->ask("version"), "version 1");
  EXPECT_EQ(other->ask("version"), "version 1");
  EXPECT_EQ(other->ask(stop(secondTarget.pid())), "code 0");
  EXPECT_TRUE(becomesStopped(secondTarget.pid()));
  EXPECT_EQ(testing::niceOf(rootTarget.pid()), 0);

  agent.answer(question->cookie, true);
  EXPECT_EQ(waiting->reply(slow), "code 0");
  EXPECT_EQ(testing::niceOf(rootTarget.pid()), -5) << "the request granted through the agent was not carried out";
}

}  // namespace
}  // namespace pelio
