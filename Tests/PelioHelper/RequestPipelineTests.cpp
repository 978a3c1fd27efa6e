// Each request of a connection on its road through the pipeline: who may do what, what is asked,
// what is acted on and recorded.
#include "PelioHelper/RequestPipeline.h"

#include <csignal>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Fakes/FakeAuthority.h"
#include "Fakes/FakeProcessSource.h"
#include "Fakes/RecordingAuditLog.h"
#include "Fakes/RecordingSystemCalls.h"
#include "Fakes/RecordingToolRunner.h"
#include "PelioHelper/Helper.h"
#include "PelioHelper/HelperAdmission.h"
#include "PelioHelper/RequestPolicy.h"
#include "PelioShared/ProcessRow.h"

namespace pelio {
namespace {

using platform::AuthorizationDecision;
using Call = RecordingSystemCalls::Call;
using Kind = RecordingSystemCalls::Kind;

constexpr std::uint32_t kUser = 4242;
constexpr std::uint32_t kOther = 5151;
constexpr std::int32_t kHelperPid = 777;
constexpr std::int32_t kOwnPid = 1001;    // real uid kUser
constexpr std::int32_t kSavedPid = 1002;  // real uid kOther, saved uid kUser (a setuid program it started)
constexpr std::int32_t kOtherPid = 1003;  // kOther's
constexpr std::int32_t kRootPid = 1004;   // root's
constexpr std::int32_t kNicePid = 1005;   // kUser's, one thread at nice 5
constexpr std::int32_t kGonePid = 1006;   // no such process

// Every reply frame a session sent, waited for by request id.
class Replies {
 public:
  ReplySender sender() {
    return [this](const Frame& frame) {
      std::lock_guard lock(mutex_);
      frames_[frame.requestId].push_back(frame);
      changed_.notify_all();
    };
  }
  // The one reply to id, waited for up to a deadline that only guards against a hang.
  std::optional<Frame> waitFor(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return frames_.count(id) != 0; })) return std::nullopt;
    EXPECT_EQ(frames_[id].size(), 1u) << "one reply to request " << id;
    return frames_[id].front();
  }
  std::optional<ReplyCode> code(std::uint64_t id) {
    auto frame = waitFor(id);
    if (!frame) return std::nullopt;
    auto code = parseCodeReply(frame->payload);
    if (!code) return std::nullopt;
    return *code;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    frames_.clear();
  }
  bool has(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return frames_.count(id) != 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::vector<Frame>> frames_;
};

class RequestPipelineTest : public ::testing::Test {
 protected:
  RequestPipelineTest() { build({}); }

  void build(PipelineOptions options, bool withAuthority = true) {
    session_.reset();
    pipeline_.reset();
    helper_.reset();
    authority_.reset();
    audit_.reset();
    replies.clear();
    auto source = std::make_unique<FakeProcessSource>();
    auto systemCalls = std::make_unique<RecordingSystemCalls>();
    auto toolRunner = std::make_unique<RecordingToolRunner>();
    auto authority = std::make_unique<FakeAuthority>();
    auto audit = std::make_unique<RecordingAuditLog>();
    calls = systemCalls.get();
    runner = toolRunner.get();
    this->authority = withAuthority ? authority.get() : nullptr;
    this->audit = audit.get();
    source_ = source.get();
    calls->setProcessId(kHelperPid);
    calls->setProcess(kOwnPid, RecordingSystemCalls::facts(kUser, kUser, kUser));
    calls->setProcess(kSavedPid, RecordingSystemCalls::facts(kOther, kOther, kUser));
    calls->setProcess(kOtherPid, RecordingSystemCalls::facts(kOther, kOther, kOther));
    calls->setProcess(kRootPid, RecordingSystemCalls::facts(0, 0, 0));
    calls->setProcess(kNicePid, RecordingSystemCalls::facts(kUser, kUser, kUser, 5));
    calls->setAbsent(kGonePid);
    helper_ = std::make_unique<Helper>(Helper::Dependencies{std::move(source), std::move(systemCalls),
                                                            std::move(toolRunner), platform::linuxToolTable()});
    if (withAuthority) authority_ = std::move(authority);
    audit_ = std::move(audit);
    pipeline_ = std::make_unique<RequestPipeline>(*helper_, helper_->systemCalls(), authority_.get(), audit_.get(),
                                                  options);
  }

  platform::RequestSession& session(std::uint32_t uid) {
    platform::ConnectionPeer peer{{4000, uid, 100}, 55, 123456, "/usr/bin/pelioctl", 100, {}, {}};
    session_ = pipeline_->openSession(peer);
    return *session_;
  }

  void endSession() { session_.reset(); }

  std::optional<ReplyCode> ask(std::uint32_t uid, Request request) {
    replies.clear();
    session(uid).submit(std::move(request), 1, replies.sender());
    auto code = replies.code(1);
    endSession();
    return code;
  }

  RecordingSystemCalls* calls = nullptr;
  RecordingToolRunner* runner = nullptr;
  FakeAuthority* authority = nullptr;
  RecordingAuditLog* audit = nullptr;
  FakeProcessSource* source_ = nullptr;
  Replies replies;
  std::unique_ptr<FakeAuthority> authority_;
  std::unique_ptr<RecordingAuditLog> audit_;
  std::unique_ptr<Helper> helper_;
  std::unique_ptr<RequestPipeline> pipeline_;
  std::unique_ptr<platform::RequestSession> session_;
};

TEST_F(RequestPipelineTest, SignalsAndPrioritiesFollowTheRules) {
  struct Case {
    std::uint32_t uid;
    Request request;
    AuthorizationDecision authority;  // the answer to any question asked
    ReplyCode reply;
    bool acted;
    std::string asked;  // the action asked about, empty for none
    const char* why;
  };
  const std::string signalAction(kSignalAction);
  const std::string priorityAction(kPriorityAction);
  const Case cases[] = {
      {0, SignalRequest{9, kRootPid}, AuthorizationDecision::denied, 0, true, "", "root may signal anything"},
      {0, PriorityRequest{-20, kOtherPid}, AuthorizationDecision::denied, 0, true, "", "root may lower any nice"},
      {kUser, SignalRequest{15, kOwnPid}, AuthorizationDecision::denied, 0, true, "", "its own process"},
      {kUser, SignalRequest{15, kSavedPid}, AuthorizationDecision::denied, 0, true, "", "saved uid is the peer's"},
      {kUser, SignalRequest{9, kRootPid}, AuthorizationDecision::denied, 1, false, signalAction, "root's, denied"},
      {kUser, SignalRequest{9, kOtherPid}, AuthorizationDecision::failed, 1, false, signalAction,
       "another user's, no answer"},
      {kUser, SignalRequest{9, kOtherPid}, AuthorizationDecision::allowed, 0, true, signalAction,
       "another user's, allowed by the authority"},
      {kUser, PriorityRequest{10, kOwnPid}, AuthorizationDecision::denied, 0, true, "", "raising its own"},
      {kUser, PriorityRequest{5, kNicePid}, AuthorizationDecision::denied, 0, true, "", "equal to the highest nice"},
      {kUser, PriorityRequest{4, kNicePid}, AuthorizationDecision::denied, 1, false, priorityAction,
       "below one thread's nice"},
      {kUser, PriorityRequest{-1, kOwnPid}, AuthorizationDecision::allowed, 0, true, priorityAction,
       "lowering, allowed by the authority"},
      {kUser, PriorityRequest{5, kSavedPid}, AuthorizationDecision::denied, 1, false, priorityAction,
       "a saved uid gives no right to renice"},
      {kUser, PriorityRequest{5, kRootPid}, AuthorizationDecision::denied, 1, false, priorityAction, "root's"},
      {0, SignalRequest{17, kHelperPid}, AuthorizationDecision::allowed, 1, false, "", "the helper, even for root"},
      {kUser, PriorityRequest{10, kHelperPid}, AuthorizationDecision::allowed, 1, false, "", "the helper"},
      {kUser, SignalRequest{15, kGonePid}, AuthorizationDecision::allowed, 3, false, "", "no such process: ESRCH"},
      {kUser, SignalRequest{15, 1}, AuthorizationDecision::allowed, 1, false, "", "pid 1: the handler's code"},
      {kUser, SignalRequest{3, kOtherPid}, AuthorizationDecision::allowed, 1, false, "", "a signal not passed on"},
      {kUser, PriorityRequest{21, kOtherPid}, AuthorizationDecision::allowed, 22, false, "", "out of range: 22"},
  };
  for (const Case& c : cases) {
    build({});
    authority->answer(kSignalAction, c.authority);
    authority->answer(kPriorityAction, c.authority);
    EXPECT_EQ(ask(c.uid, c.request), c.reply) << c.why;
    EXPECT_EQ(!calls->calls().empty(), c.acted) << c.why;
    const auto questions = authority->questions();
    if (c.asked.empty()) {
      EXPECT_TRUE(questions.empty()) << c.why;
    } else {
      ASSERT_EQ(questions.size(), 1u) << c.why;
      EXPECT_EQ(questions[0].action, c.asked) << c.why;
      EXPECT_TRUE(questions[0].allowUserInteraction) << c.why;
    }
  }
}

TEST_F(RequestPipelineTest, DaemonsAndDNSAlwaysAskUnlessRoot) {
  struct Case {
    std::uint32_t uid;
    Request request;
    AuthorizationDecision authority;
    ReplyCode reply;  // the recording runner answers 0
    std::size_t runs;
    const char* why;
  };
  const Case cases[] = {
      {kUser, LaunchDaemonRequest{"ssh.service", true}, AuthorizationDecision::denied, kToolRequestNotAuthorized, 0,
       "daemon, denied"},
      {kUser, LaunchDaemonRequest{"ssh.service", false}, AuthorizationDecision::allowed, 0, 1, "daemon, allowed"},
      {kUser, LaunchDaemonRequest{"bad label", true}, AuthorizationDecision::allowed, 22, 0, "label refused first"},
      {kUser, FlushDNSRequest{}, AuthorizationDecision::failed, kToolRequestNotAuthorized, 0, "flush, no answer"},
      {kUser, FlushDNSRequest{}, AuthorizationDecision::allowed, 0, 2, "flush, allowed"},
      {0, LaunchDaemonRequest{"ssh.service", true}, AuthorizationDecision::denied, 0, 1, "root"},
      {0, FlushDNSRequest{}, AuthorizationDecision::denied, 0, 2, "root"},
  };
  for (const Case& c : cases) {
    build({});
    authority->answer(kDaemonAction, c.authority);
    authority->answer(kFlushDNSAction, c.authority);
    EXPECT_EQ(ask(c.uid, c.request), c.reply) << c.why;
    EXPECT_EQ(runner->runs().size(), c.runs) << c.why;
    EXPECT_EQ(authority->questions().size(), c.uid != 0 && c.reply != 22 ? 1u : 0u) << c.why;
  }
}

TEST_F(RequestPipelineTest, WithoutAnAuthorityEveryQuestionIsRefused) {
  build({}, false);
  EXPECT_EQ(ask(kUser, SignalRequest{9, kOtherPid}), 1);
  EXPECT_EQ(ask(kUser, FlushDNSRequest{}), kToolRequestNotAuthorized);
  EXPECT_EQ(ask(kUser, SignalRequest{15, kOwnPid}), 0);
  EXPECT_EQ(calls->calls(), (std::vector<Call>{{Kind::kKill, kOwnPid, 15}}));
  EXPECT_TRUE(runner->runs().empty());
}

TEST_F(RequestPipelineTest, TheAuthorityLearnsWhoAsksAndWhatAbout) {
  authority->answer(kPriorityAction, AuthorizationDecision::allowed);
  EXPECT_EQ(ask(kUser, PriorityRequest{-3, kOtherPid}), 0);
  const auto questions = authority->questions();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].subject.pid, 4000);
  EXPECT_EQ(questions[0].subject.uid, kUser);
  EXPECT_EQ(questions[0].subject.startTime, 123456u);
  EXPECT_EQ(questions[0].subject.pidfd, 55);
  const platform::AuthorizationDetails expected{
      {"pid", std::to_string(kOtherPid)}, {"name", "target"}, {"user", "user5151"}, {"nice", "-3"}};
  EXPECT_EQ(questions[0].details, expected);
  // The process opened before the decision is the one acted on: opened once, for both.
  EXPECT_EQ(calls->opened(), std::vector<std::int32_t>{kOtherPid});
}

TEST_F(RequestPipelineTest, AWaitingQuestionHoldsUpNeitherVersionNorSnapshotOfItsConnection) {
  authority->hold();
  auto& open = session(kUser);
  open.submit(SignalRequest{9, kOtherPid}, 1, replies.sender());
  ASSERT_TRUE(authority->waitForQuestions(1));
  open.submit(VersionRequest{}, 2, replies.sender());
  auto version = replies.waitFor(2);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->type, FrameType::versionReply);
  EXPECT_FALSE(replies.has(1));
  // Releasing the question answers it: denied by default.
  authority->release();
  EXPECT_EQ(replies.code(1), 1);
  EXPECT_TRUE(calls->calls().empty());
}

TEST_F(RequestPipelineTest, AClientThatGoesAwayWhileAskedIsNeverActedOn) {
  authority->answer(kSignalAction, AuthorizationDecision::allowed);
  authority->hold();
  session(kUser).submit(SignalRequest{9, kOtherPid}, 1, replies.sender());
  ASSERT_TRUE(authority->waitForQuestions(1));
  endSession();
  EXPECT_EQ(authority->stopped(), 1u);
  authority->release();
  EXPECT_FALSE(replies.has(1));
  EXPECT_TRUE(calls->calls().empty());
  const auto entries = audit->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(std::find(entries[0].fields.begin(), entries[0].fields.end(),
                      std::pair<std::string, std::string>("DECISION", "dropped")),
            entries[0].fields.end());
}

TEST_F(RequestPipelineTest, QuestionsPastTheBoundAreRefusedAtOnce) {
  PipelineOptions options;
  options.maxPendingChecks = 1;
  build(options);
  authority->hold();
  auto& open = session(kUser);
  open.submit(SignalRequest{9, kOtherPid}, 1, replies.sender());
  ASSERT_TRUE(authority->waitForQuestions(1));
  open.submit(FlushDNSRequest{}, 2, replies.sender());
  EXPECT_EQ(replies.code(2), kToolRequestNotAuthorized);
  EXPECT_TRUE(runner->runs().empty());
  authority->release();
  EXPECT_EQ(replies.code(1), 1);
}

std::string field(const platform::AuditEntry& entry, const std::string& key) {
  for (const auto& [k, v] : entry.fields) {
    if (k == key) return v;
  }
  return "<absent>";
}

TEST_F(RequestPipelineTest, EveryControlRequestIsRecordedWithItsDecisionAndReplyAndNothingElseIs) {
  auto& open = session(kUser);
  open.submit(SignalRequest{15, kOwnPid}, 1, replies.sender());
  open.submit(SignalRequest{9, kRootPid}, 2, replies.sender());
  open.submit(VersionRequest{}, 3, replies.sender());
  open.submit(SampleProcessesRequest{}, 4, replies.sender());
  for (std::uint64_t id : {1, 2, 3, 4}) ASSERT_TRUE(replies.waitFor(id)) << id;
  endSession();
  HelperAdmission admission(*pipeline_, audit_.get());
  admission.connectionRefused({{99, kOther, 0}, "/tmp/x", "no signature"});
  admission.connectionCut({{98, kOther, 0}, "/tmp/y", "took no reply bytes for 30000 ms"});

  const auto entries = audit->entries();
  ASSERT_EQ(entries.size(), 4u);
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"allowed", {"4000", std::to_string(kUser), "/usr/bin/pelioctl", "sendSignal", std::to_string(kOwnPid),
                   std::to_string(kUser), "0"}},
      {"refused", {"4000", std::to_string(kUser), "/usr/bin/pelioctl", "sendSignal", std::to_string(kRootPid), "0",
                   "1"}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& entry = entries[i];
    EXPECT_EQ(field(entry, "DECISION"), expected[i].first);
    const std::vector<std::string> got = {field(entry, "PEER_PID"),   field(entry, "PEER_UID"),
                                          field(entry, "PEER_EXE"),   field(entry, "REQUEST"),
                                          field(entry, "TARGET_PID"), field(entry, "TARGET_UID"),
                                          field(entry, "REPLY")};
    EXPECT_EQ(got, expected[i].second);
  }
  EXPECT_EQ(field(entries[2], "REQUEST"), "admission");
  EXPECT_EQ(field(entries[2], "REASON"), "no signature");
  EXPECT_EQ(field(entries[2], "PEER_PID"), "99");
  // A connection the helper cut says why.
  EXPECT_EQ(field(entries[3], "REQUEST"), "connection");
  EXPECT_EQ(field(entries[3], "DECISION"), "cut");
  EXPECT_EQ(field(entries[3], "REASON"), "took no reply bytes for 30000 ms");
  EXPECT_EQ(field(entries[3], "PEER_PID"), "98");
  EXPECT_EQ(field(entries[3], "PEER_EXE"), "/tmp/y");
}

TEST_F(RequestPipelineTest, ASignalIsRecordedByNameWithTheNumberTheKernelGets) {
  struct Case {
    std::int32_t wire;
    const char* name;
    std::string kernel;
  };
  const Case cases[] = {
      {17, "STOP", std::to_string(SIGSTOP)},
      {19, "CONT", std::to_string(SIGCONT)},
      {15, "TERM", std::to_string(SIGTERM)},
      {30, "USR1", std::to_string(SIGUSR1)},
      {0, "0", "<absent>"},  // no signal of the protocol: refused, and recorded as the number sent
  };
  auto& open = session(kUser);
  std::uint64_t id = 0;
  for (const Case& c : cases) {
    open.submit(SignalRequest{c.wire, kOwnPid}, ++id, replies.sender());
    ASSERT_TRUE(replies.waitFor(id)) << c.name;
  }
  const auto entries = audit->entries();
  ASSERT_EQ(entries.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(field(entries[i], "SIGNAL"), cases[i].name);
    EXPECT_EQ(field(entries[i], "KERNEL_SIGNAL"), cases[i].kernel) << cases[i].name;
    EXPECT_NE(entries[i].message.find(std::string("sendSignal ") + cases[i].name + " to pid"), std::string::npos)
        << entries[i].message;
  }
}

// Two processes, the peer's and another user's, both with usage the sampler can read.
void scriptTwoProcesses(FakeProcessSource& source) {
  auto process = [](std::uint32_t uid, std::uint64_t resident) {
    FakeProcessSource::Process p;
    // Every id the owner's and the peers' (gid 100 below), and dumpable: its owner may trace it.
    p.bsd.pbi_uid = p.bsd.pbi_ruid = p.bsd.pbi_svuid = uid;
    p.bsd.pbi_gid = p.bsd.pbi_rgid = p.bsd.pbi_svgid = 100;
    p.bsd.pbi_flags = kProcessDumpable;
    std::strcpy(p.bsd.pbi_name, "busy");
    p.task.pti_resident_size = resident;
    p.task.pti_threadnum = 1;
    p.rusage.ri_user_time = 3'000'000'000;  // 3 s
    p.rusage.ri_phys_footprint = 999;
    p.rusage.ri_diskio_bytesread = 4096;
    p.path = "/usr/bin/busy";
    return p;
  };
  source.processes[10] = process(kUser, 111);
  source.processes[20] = process(kOther, 222);
  source.pids = {10, 20};
}

std::vector<ProcessRow> snapshotRows(Replies& replies, std::uint64_t id) {
  auto frame = replies.waitFor(id);
  if (!frame) return {};
  auto json = parseSnapshotReply(frame->payload);
  if (!json || !*json) return {};
  auto rows = JSONDecoder().decodeSnapshot(**json);
  return rows ? *rows : std::vector<ProcessRow>{};
}

TEST_F(RequestPipelineTest, SnapshotsShowOtherUsersProcessesWholeOnlyToRootOrWhomTheAuthorityGrantsIt) {
  struct Case {
    std::uint32_t uid;
    AuthorizationDecision authority;
    bool otherInFull;
    const char* why;
  };
  const Case cases[] = {
      {0, AuthorizationDecision::denied, true, "root"},
      {kUser, AuthorizationDecision::denied, false, "denied"},
      {kUser, AuthorizationDecision::failed, false, "no answer"},
      {kUser, AuthorizationDecision::allowed, true, "granted"},
  };
  for (const Case& c : cases) {
    build({});
    scriptTwoProcesses(*source_);
    authority->answer(kSnapshotAllAction, c.authority);
    session(c.uid).submit(SampleProcessesRequest{}, 1, replies.sender());
    auto rows = snapshotRows(replies, 1);
    endSession();
    ASSERT_EQ(rows.size(), 2u) << c.why;
    // The peer's own process is always whole; what every user may read of another's is given
    // as root gets it, what needs a trace is withheld.
    EXPECT_EQ(rows[0].path, "/usr/bin/busy") << c.why;
    EXPECT_FALSE(rows[0].noAccess) << c.why;
    EXPECT_EQ(rows[0].cpuTimeSeconds, 3.0) << c.why;
    EXPECT_EQ(rows[1].cpuTimeSeconds, 3.0) << c.why;
    EXPECT_EQ(rows[1].memory, 999u) << c.why;
    EXPECT_EQ(rows[1].path, c.otherInFull ? "/usr/bin/busy" : "") << c.why;
    EXPECT_EQ(rows[1].noAccess, !c.otherInFull) << c.why;
    for (const auto& q : authority->questions()) EXPECT_FALSE(q.allowUserInteraction) << "a snapshot never prompts";
    EXPECT_EQ(authority->questions().size(), c.uid == 0 ? 0u : 1u) << c.why;
  }
}

TEST_F(RequestPipelineTest, ADeniedSnapshotDecisionHoldsAsDenied) {
  scriptTwoProcesses(*source_);
  authority->answer(kSnapshotAllAction, AuthorizationDecision::denied);
  auto& open = session(kUser);
  for (std::uint64_t id = 1; id <= 3; ++id) {
    open.submit(SampleProcessesRequest{}, id, replies.sender());
    const auto rows = snapshotRows(replies, id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].path, "") << "snapshot " << id << " shows another user's executable";
  }
  EXPECT_EQ(authority->questions().size(), 1u);
}

TEST_F(RequestPipelineTest, ASnapshotDecisionHoldsForItsConnectionAWhile) {
  scriptTwoProcesses(*source_);
  authority->answer(kSnapshotAllAction, AuthorizationDecision::allowed);
  auto& open = session(kUser);
  for (std::uint64_t id = 1; id <= 3; ++id) {
    open.submit(SampleProcessesRequest{}, id, replies.sender());
    ASSERT_EQ(snapshotRows(replies, id).size(), 2u);
  }
  EXPECT_EQ(authority->questions().size(), 1u);
  // Another connection of the same user asks again.
  session(kUser).submit(SampleProcessesRequest{}, 4, replies.sender());
  ASSERT_EQ(snapshotRows(replies, 4).size(), 2u);
  EXPECT_EQ(authority->questions().size(), 2u);
}

}  // namespace
}  // namespace pelio
