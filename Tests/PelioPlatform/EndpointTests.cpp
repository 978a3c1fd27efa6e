// The Unix endpoint in-process: real peer processes against a listener on a temp socket.
#include "PelioPlatform/Endpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "EndToEnd/HelperHarness.h"
#include "EndToEnd/SignedPeers.h"
#include "Fakes/DirectSink.h"
#include "PelioShared/WireProtocol.h"
#include "Support/OtherUser.h"
#include "Support/Text.h"

namespace pelio::platform {
namespace {

using pelio::testing::ChildProcess;
using pelio::testing::ProgramRun;
using pelio::testing::TempDir;
using pelio::testing::hexOf;
using pelio::testing::runProgram;
using pelio::testing::splitLines;
using pelio::testing::testProgram;

// Records every call it gets and answers at once; the delegate takes the admission steps.
class RecordingService final : public PelioHelperProtocol, public ListenerDelegate {
 public:
  std::string requirement{HelperConstants::clientRequirement};
  std::optional<std::string> snapshot = std::string("[]");
  bool answerSnapshotTwice = false;
  bool holdSnapshot = false;
  // The snapshot, signal and version handlers drop their replies unsent.
  bool dropReplies = false;

  // Which of the admission steps the delegate takes; changed while the listener runs.
  enum class Steps : std::uint8_t { all = 0, answerNo = 1, skipResume = 2, skipRequirement = 3, skipSink = 4 };
  std::atomic<Steps> steps{Steps::all};
  // When set, requests go through it instead of straight to this object.
  RequestSink* gate = nullptr;

  // Runs on the accepting thread before the admission steps.
  void setBeforeAdmission(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    beforeAdmission_ = std::move(hook);
  }

  bool shouldAcceptNewConnection(Listener&, Connection& connection) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = beforeAdmission_;
    }
    if (hook) hook();
    Steps taken = steps;
    if (taken != Steps::skipRequirement) connection.setCodeSigningRequirement(requirement);
    if (taken != Steps::skipSink) connection.setRequestSink(gate != nullptr ? gate : &direct_);
    if (taken != Steps::skipResume) connection.resume();
    return taken != Steps::answerNo;
  }

  void connectionRefused(const RefusedConnection& refusal) override {
    std::lock_guard lock(mutex_);
    refusals_.push_back(refusal);
  }
  std::vector<RefusedConnection> refusals() {
    std::lock_guard lock(mutex_);
    return refusals_;
  }

  void connectionCut(const CutConnection& cut) override {
    std::lock_guard lock(mutex_);
    cuts_.push_back(cut);
    changed_.notify_all();
  }
  // The cuts so far, once there are at least n of them or 20 s have passed.
  std::vector<CutConnection> waitForCuts(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return cuts_.size() >= n; });
    return cuts_;
  }

  void sampleProcesses(SnapshotReply reply) override {
    record("sampleProcesses");
    if (dropReplies) return;
    if (holdSnapshot) {
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(reply));
      return;
    }
    reply(snapshot);
    if (answerSnapshotTwice) reply(snapshot);
  }
  void sendSignal(std::int32_t signal, std::int32_t pid, CodeReply reply) override {
    record("sendSignal " + std::to_string(signal) + " " + std::to_string(pid));
    if (!dropReplies) reply(0);
  }
  void setPriority(std::int32_t priority, std::int32_t pid, CodeReply reply) override {
    record("setPriority " + std::to_string(priority) + " " + std::to_string(pid));
    reply(0);
  }
  void setLaunchDaemon(std::optional<std::string> label, bool enabled, CodeReply reply) override {
    record("setLaunchDaemon " + (label ? "\"" + *label + "\"" : std::string("none")) + (enabled ? " on" : " off"));
    reply(22);
  }
  void flushDNS(CodeReply reply) override {
    record("flushDNS");
    reply(-1);
  }
  void version(VersionReply reply) override {
    record("version");
    if (!dropReplies) reply(std::string(HelperConstants::version));
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  std::vector<SnapshotReply> takeHeld() {
    std::lock_guard lock(mutex_);
    return std::move(held_);
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  DirectSink direct_{*this};
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<SnapshotReply> held_;
  std::vector<RefusedConnection> refusals_;
  std::vector<CutConnection> cuts_;
  std::condition_variable changed_;
  std::function<void()> beforeAdmission_;
};

// Records the peer of every session it opens and answers every request itself: 7 for a control
// request, "gated" for a version.
class RecordingGate final : public RequestSink {
 public:
  std::unique_ptr<RequestSession> openSession(const ConnectionPeer& peer) override {
    std::lock_guard lock(mutex_);
    peers_.push_back(peer);
    return std::make_unique<Session>(*this);
  }
  std::vector<ConnectionPeer> peers() {
    std::lock_guard lock(mutex_);
    return peers_;
  }
  // Waits (up to a deadline that guards against a hang) until n sessions have ended.
  bool waitForEnded(int n) {
    std::unique_lock lock(mutex_);
    return ended_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ended_ >= n; });
  }

 private:
  class Session final : public RequestSession {
   public:
    explicit Session(RecordingGate& gate) : gate_(gate) {}
    ~Session() override {
      std::lock_guard lock(gate_.mutex_);
      ++gate_.ended_;
      gate_.ended_cv_.notify_all();
    }
    void submit(Request request, std::uint64_t id, ReplySender send) override {
      if (std::holds_alternative<VersionRequest>(request)) return send(makeVersionReply(id, "gated"));
      send(makeCodeReply(id, 7));
    }

   private:
    RecordingGate& gate_;
  };

  std::mutex mutex_;
  std::condition_variable ended_cv_;
  std::vector<ConnectionPeer> peers_;
  int ended_ = 0;
};

// The threads of this process, or its descriptors each with what it names (less the one that reads
// the list).
std::set<std::string> ownThreads() {
  std::set<std::string> names;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') names.insert(entry->d_name);
    }
    ::closedir(dir);
  }
  return names;
}

std::set<std::string> ownDescriptors() {
  std::set<std::string> names;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const std::string reading = std::to_string(::dirfd(dir));
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.' || entry->d_name == reading) continue;
      char target[512];
      const ssize_t length = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
      const std::size_t named = length > 0 ? static_cast<std::size_t>(length) : 0;
      names.insert(std::string(entry->d_name) + " " + std::string(target, named));
    }
    ::closedir(dir);
  }
  return names;
}

// How many of now were not in before.
std::size_t addedTo(const std::set<std::string>& before, const std::set<std::string>& now) {
  std::size_t added = 0;
  for (const std::string& name : now) added += before.count(name) == 0 ? 1 : 0;
  return added;
}

// Peer exit codes (see peer-client.cpp).
constexpr int kPeerDone = 0;
constexpr int kPeerRefused = 3;

// Peers that hold slots: admitted and idle ("stall 0"), or challenged and never answering.
enum class Holder : std::uint8_t { admitted = 0, inHandshake = 1 };

class EndpointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suiteDir_ = new TempDir("pelio-endpoint");
    goodPeer_ = suiteDir_->file("peer-good");
    setupError_ = testing::makePeerCopy(testProgram("peer-client"), goodPeer_, "dev", testing::clientIdentifier());
  }
  static void TearDownTestSuite() {
    delete suiteDir_;
    suiteDir_ = nullptr;
  }

  void SetUp() override { ASSERT_EQ(setupError_, "") << "signing the test peer"; }

  void TearDown() override { listener_.reset(); }

  void startListener(EndpointOptions options = {}) {
    options.socketPath = dir_.file("socket");
    options.anchorPem = testing::readWholeFile(testing::identityDirectory("dev") + "/anchor.pem");
    auto made = makeListener(options);
    ASSERT_TRUE(made.ok()) << made.error().message;
    listener_ = std::move(*made);
    listener_->setDelegate(&service_);
    listener_->resume();
  }

  std::string socket() const { return dir_.file("socket"); }

  // The signed peer as only uid may run it, in this test's directory (made once per uid).
  std::string peerFor(unsigned uid) {
    const std::string path = dir_.file("peer-" + std::to_string(uid));
    if (::access(path.c_str(), F_OK) != 0) {
      EXPECT_EQ(testing::peerCopyFor(goodPeer_, path, uid), "");
    }
    return path;
  }

  void startHolders(Holder holder, int count, bool otherUser, std::vector<std::unique_ptr<ChildProcess>>& into);

  ProgramRun runPeer(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return runProgram(args);
  }
  ProgramRun runGood(std::vector<std::string> args, std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    args.insert(args.begin(), goodPeer_);
    return runProgram(args, wait);
  }

  // The helper side still serves a properly signed client.
  void expectStillServing() {
    auto run = runGood({"requests", socket(), "version"});
    EXPECT_EQ(run.exitCode, kPeerDone) << run.output;
    EXPECT_NE(run.output.find("1 version 1"), std::string::npos) << run.output;
  }

  static TempDir* suiteDir_;
  static std::string goodPeer_;
  static std::string setupError_;

  TempDir dir_{"pelio-endpoint-case"};
  RecordingService service_;
  std::unique_ptr<Listener> listener_;
};

TempDir* EndpointTest::suiteDir_ = nullptr;
std::string EndpointTest::goodPeer_;
std::string EndpointTest::setupError_;

TEST_F(EndpointTest, SignedPeerHasEveryRequestDeliveredInOrderWithItsReply) {
  startListener();
  auto run = runGood({"requests", socket(), "version", "sample", "signal:15:4242", "priority:-5:4243",
                      "daemon:1:org.example.daemon", "daemon:0", "daemon:1:", "flush"});
  ASSERT_EQ(run.exitCode, kPeerDone) << run.output;
  EXPECT_EQ(splitLines(run.output), (std::vector<std::string>{"admitted", "1 version 1", "2 snapshot 2", "3 code 0",
                                                         "4 code 0", "5 code 22", "6 code 22", "7 code 22",
                                                         "8 code -1"}));
  EXPECT_EQ(service_.calls(),
            (std::vector<std::string>{"version", "sampleProcesses", "sendSignal 15 4242", "setPriority -5 4243",
                                      "setLaunchDaemon \"org.example.daemon\" on", "setLaunchDaemon none off",
                                      "setLaunchDaemon \"\" on", "flushDNS"}));
}

TEST_F(EndpointTest, SnapshotWithoutBufferArrivesAsNoBuffer) {
  service_.snapshot = std::nullopt;
  startListener();
  auto run = runGood({"requests", socket(), "sample"});
  ASSERT_EQ(run.exitCode, kPeerDone) << run.output;
  EXPECT_EQ(splitLines(run.output), (std::vector<std::string>{"admitted", "1 snapshot none"}));
}

TEST_F(EndpointTest, ReplyCallbackSendsOneFrameHoweverOftenItIsCalled) {
  service_.answerSnapshotTwice = true;
  startListener();
  auto run = runGood({"requests", socket(), "sample", "version", "version"});
  ASSERT_EQ(run.exitCode, kPeerDone) << run.output;
  // A second snapshot frame for id 1 would stand where the reply of id 2 is expected.
  EXPECT_EQ(splitLines(run.output),
            (std::vector<std::string>{"admitted", "1 snapshot 2", "2 version 1", "3 version 1"}));
}

TEST_F(EndpointTest, AReplyDroppedUnsentStillAnswersAndGivesBackItsSlot) {
  service_.dropReplies = true;
  EndpointOptions options;
  // One request at a time: a dropped reply that kept its slot would leave the second unread.
  options.maxRequestsInFlight = 1;
  startListener(options);
  auto run = runGood({"requests", socket(), "sample", "signal:15:4242", "version", "sample"});
  ASSERT_EQ(run.exitCode, kPeerDone) << run.output;
  // A snapshot that failed, a control request that failed with EIO, and the version, which is fixed.
  EXPECT_EQ(splitLines(run.output), (std::vector<std::string>{"admitted", "1 snapshot none", "2 code 5", "3 version 1",
                                                         "4 snapshot none"}));
}

// Documents far larger than the socket takes at once go out from their own buffer in pieces:
// each must arrive whole, and the small replies between them in their places.
TEST_F(EndpointTest, LargeSnapshotsBetweenSmallRepliesArriveWhole) {
  service_.snapshot = std::string(3 * 1024 * 1024 + 5, '[');
  startListener();
  auto run = runGood({"requests", socket(), "sample", "version", "sample", "sample", "version"});
  ASSERT_EQ(run.exitCode, kPeerDone) << run.output;
  EXPECT_EQ(splitLines(run.output),
            (std::vector<std::string>{"admitted", "1 snapshot 3145733", "2 version 1", "3 snapshot 3145733",
                                      "4 snapshot 3145733", "5 version 1"}));
}

TEST_F(EndpointTest, TwoPeersAreServedAtOnce) {
  service_.holdSnapshot = true;
  startListener();
  // The first peer waits for a snapshot reply that the service holds back...
  auto first = ChildProcess::start({goodPeer_, "requests", socket(), "sample"});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->readLine(), "admitted");
  // ...while a second one is served in full.
  expectStillServing();
  // The first one's request may still be on its way: answer it once it has been delivered.
  std::vector<PelioHelperProtocol::SnapshotReply> held;
  for (int attempt = 0; attempt < 2000 && held.empty(); ++attempt) {
    held = service_.takeHeld();
    if (held.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(held.size(), 1u);
  held[0](std::string("[{}]"));
  EXPECT_EQ(first->readLine(), "1 snapshot 4");
  EXPECT_EQ(first->wait(), kPeerDone);
}

TEST_F(EndpointTest, ReplyAfterThePeerHasGoneIsDropped) {
  service_.holdSnapshot = true;
  startListener();
  // A sample request, then a malformed frame: the connection closes with the reply still owed.
  std::string bytes = encodeFrame(makeSampleProcesses(1)) + encodeFrame(Frame{FrameType::version, 2, "x"});
  auto run = runGood({"raw", socket(), hexOf(bytes)});
  EXPECT_EQ(splitLines(run.output), (std::vector<std::string>{"admitted", "closed"}));
  auto held = service_.takeHeld();
  ASSERT_EQ(held.size(), 1u);
  // Queued work for it may be skipped: the reply says it is no longer wanted.
  for (int attempt = 0; attempt < 2000 && held[0].wanted(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(held[0].wanted());
  held[0](std::string("[]"));  // must neither crash nor reach another connection
  expectStillServing();
}

struct AdmissionCase {
  const char* name;
  const char* identity;    // "" leaves the copy unsigned
  const char* identifier;  // nullptr: the client's identifier
  int flipOffset;          // >= 0: flip a bit there after signing
  const char* appended;    // bytes appended after signing
};

// Every way a peer's executable can fail the requirement; none may reach a handler.
const AdmissionCase kRefusedPeers[] = {
    // Not signed at all.
    {"unsigned", "", nullptr, -1, ""},
    // A byte of the signed content changed: an ignored ELF header padding byte, so it still runs.
    {"byteChanged", "dev", nullptr, 10, ""},
    // Validly signed, but as another program.
    {"otherIdentifier", "dev", "com.example.other", -1, ""},
    // Leaf certificate of another team.
    {"otherOU", "tests/other-ou", nullptr, -1, ""},
    // Chain to an anchor the helper does not trust.
    {"otherAnchor", "tests/other-anchor", nullptr, -1, ""},
    // Leaf without the codeSigning extended key usage.
    {"noCodeSigning", "tests/no-codesigning", nullptr, -1, ""},
    // A leaf that has expired.
    {"expiredLeaf", "tests/expired", nullptr, -1, ""},
    // Bytes after the signature: the signature is no longer the file's end.
    {"junkAfterSignature", "dev", nullptr, -1, "junk"},
};

TEST_F(EndpointTest, AGateGetsThePinnedPeerAndEveryRequestAndItsSessionEndsWithTheConnection) {
  RecordingGate gate;
  service_.gate = &gate;
  startListener();
  auto run = runGood({"requests", socket(), "signal:15:4242", "version", "flush"});
  ASSERT_EQ(run.exitCode, kPeerDone) << run.output;
  EXPECT_EQ(splitLines(run.output), (std::vector<std::string>{"admitted", "1 code 7", "2 version gated", "3 code 7"}));
  EXPECT_TRUE(service_.calls().empty()) << "nothing passed the gate by";
  ASSERT_TRUE(gate.waitForEnded(1));
  const auto peers = gate.peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_GT(peers[0].credentials.pid, 0);
  EXPECT_EQ(peers[0].credentials.uid, ::geteuid());
  EXPECT_GE(peers[0].pidfd, 0);
  EXPECT_GT(peers[0].startTime, 0u);
  EXPECT_EQ(peers[0].executable, goodPeer_);
}

TEST_F(EndpointTest, TheDelegateHearsWhyAConnectionWasRefused) {
  startListener();
  const std::string path = dir_.file("peer-unsigned");
  ASSERT_EQ(testing::makePeerCopy(testProgram("peer-client"), path, "", testing::clientIdentifier()), "");
  auto run = runPeer(path, {"requests", socket(), "version"});
  EXPECT_EQ(run.exitCode, kPeerRefused) << run.output;
  std::vector<RefusedConnection> refusals;
  for (int i = 0; i < 2000 && refusals.empty(); ++i) {
    refusals = service_.refusals();
    if (refusals.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_GT(refusals[0].credentials.pid, 0);
  EXPECT_EQ(refusals[0].credentials.uid, ::geteuid());
  EXPECT_EQ(refusals[0].executable, path);
  EXPECT_FALSE(refusals[0].reason.empty());
}

TEST_F(EndpointTest, PeersThatFailTheRequirementReachNoHandler) {
  startListener();
  for (const auto& row : kRefusedPeers) {
    SCOPED_TRACE(row.name);
    std::string path = dir_.file(std::string("peer-") + row.name);
    std::string identifier = row.identifier ? row.identifier : testing::clientIdentifier();
    ASSERT_EQ(testing::makePeerCopy(testProgram("peer-client"), path, row.identity, identifier), "");
    if (row.flipOffset >= 0) {
      ASSERT_TRUE(testing::flipByte(path, static_cast<std::size_t>(row.flipOffset)));
    }
    if (*row.appended) {
      ASSERT_TRUE(testing::appendBytes(path, row.appended));
    }
    auto run = runPeer(path, {"requests", socket(), "priority:5:4242", "version"});
    EXPECT_EQ(run.exitCode, kPeerRefused) << run.output;
    EXPECT_EQ(service_.calls(), std::vector<std::string>{});
    expectStillServing();
    service_.clearCalls();
  }
}

TEST_F(EndpointTest, TheClientGroupIsRequiredBesidesTheSignature) {
  startListener();
  struct Row {
    const char* name;
    const char* identity;  // "" leaves the copy unsigned
    bool group;            // the file's group is the client group
    mode_t mode;
  };
  const Row rows[] = {
      // Signed, but an exec of it keeps the caller's group.
      {"signedRootGroup", "dev", false, 0755},
      // Signed and of the client group, but not set-group-ID.
      {"signedNotSetgid", "dev", true, 0755},
      // Set-group-ID to the client group, but not signed.
      {"unsignedSetgid", "", true, 02755},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = dir_.file(std::string("peer-") + row.name);
    ASSERT_EQ(testing::makePeerCopy(testProgram("peer-client"), path, row.identity, testing::clientIdentifier()), "");
    ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), row.group ? testing::clientGroupId() : 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
    auto run = runPeer(path, {"requests", socket(), "priority:5:4242", "version"});
    EXPECT_EQ(run.exitCode, kPeerRefused) << run.output;
    EXPECT_EQ(service_.calls(), std::vector<std::string>{});
  }
  expectStillServing();
}

TEST_F(EndpointTest, AClientGroupThatDoesNotExistAdmitsNobody) {
  EndpointOptions options;
  options.clientGroup = "pelio-no-such-group";
  startListener(options);
  auto run = runGood({"requests", socket(), "version"});
  EXPECT_EQ(run.exitCode, kPeerRefused) << run.output;
  EXPECT_TRUE(service_.calls().empty());
}

TEST_F(EndpointTest, RequirementThatDoesNotParseAdmitsNobody) {
  service_.requirement = "identifier \"com.example.pelio\" or anchor apple generic";
  startListener();
  auto run = runGood({"requests", socket(), "version"});
  EXPECT_EQ(run.exitCode, kPeerRefused) << run.output;
  EXPECT_TRUE(service_.calls().empty());
}

TEST_F(EndpointTest, DelegateThatDoesNotCompleteAdmissionAdmitsNobody) {
  struct Row {
    RecordingService::Steps steps;
    const char* comment;
  };
  const Row rows[] = {
      {RecordingService::Steps::answerNo, "resumed, then refused: the connection closes"},
      {RecordingService::Steps::skipResume, "accepted but never resumed: nothing would ever be read"},
      {RecordingService::Steps::skipRequirement, "no requirement bound: fail closed"},
      {RecordingService::Steps::skipSink, "no sink for its requests: fail closed"},
  };
  startListener();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.comment);
    service_.steps = row.steps;
    auto run = runGood({"requests", socket(), "version"});
    EXPECT_EQ(run.exitCode, kPeerRefused) << run.output;
    EXPECT_TRUE(service_.calls().empty());
  }
  service_.steps = RecordingService::Steps::all;
  expectStillServing();
}

TEST_F(EndpointTest, FramesQueuedBeforeExecOfTheSignedClientReachNoHandler) {
  startListener();
  // The unsigned build of the peer connects and sends, then execs the signed copy.
  auto run = runPeer(testProgram("peer-client"), {"pre-exec", socket(), goodPeer_, "priority:5:4242"});
  EXPECT_NE(run.exitCode, kPeerDone) << run.output;
  EXPECT_TRUE(service_.calls().empty());
  expectStillServing();
}

TEST_F(EndpointTest, ConnectThenExecOfTheSignedClientIsRefusedEvenWhenAdmittedAfterTheExec) {
  // The relay: unsigned code connects and then execs the signed client, which does everything a
  // client does. Admission is held back until after the exec, so the executable it finds is the
  // signed one; the group pinned at connect is not the client's.
  std::promise<void> execed;
  auto released = execed.get_future().share();
  service_.setBeforeAdmission([released] { released.wait_for(std::chrono::seconds(30)); });
  startListener();
  auto peer = ChildProcess::start({testProgram("peer-client"), "connect-exec", socket(), goodPeer_});
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->readLine(), "adopted");
  execed.set_value();
  EXPECT_EQ(peer->readLine(), "refused");
  EXPECT_EQ(peer->wait(), kPeerRefused);
  EXPECT_TRUE(service_.calls().empty());
  service_.setBeforeAdmission(nullptr);
  expectStillServing();
}

TEST_F(EndpointTest, FramesQueuedBeforeExecAreCaughtByTheNonceEvenWhenTheSignedClientIsAdmitted) {
  // The signed client itself connects and queues a request, then execs the signed client again,
  // and admission is held back until after the exec: signature and group pass, and only the nonce
  // handshake stands between the request queued before the exec and the handler.
  std::promise<void> execed;
  auto released = execed.get_future().share();
  service_.setBeforeAdmission([released] { released.wait_for(std::chrono::seconds(30)); });
  startListener();
  auto peer = ChildProcess::start({goodPeer_, "pre-exec", socket(), goodPeer_, "priority:5:4242"});
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->readLine(), "adopted");
  execed.set_value();
  EXPECT_EQ(peer->readLine(), "challenge");
  EXPECT_EQ(peer->readLine(), "closed");
  peer->wait();
  EXPECT_TRUE(service_.calls().empty());
  service_.setBeforeAdmission(nullptr);
  expectStillServing();
}

TEST_F(EndpointTest, InheritedDescriptorUsedByAnotherProcessClosesTheConnection) {
  startListener();
  auto run = runGood({"fork-inherit", socket(), "priority:5:4242"});
  EXPECT_EQ(run.exitCode, kPeerDone) << run.output;
  EXPECT_EQ(splitLines(run.output), (std::vector<std::string>{"1 version 1", "closed"}));
  // Only the parent's own request arrived.
  EXPECT_EQ(service_.calls(), std::vector<std::string>{"version"});
}

TEST_F(EndpointTest, AProcessThatTakesTheAdmittedPidAndUidIsCutOffByItsPidfd) {
  startListener();
  auto run = runGood({"pid-reuse", socket()});
  EXPECT_EQ(run.exitCode, kPeerDone) << run.output;
  if (run.output.find("clone3 ") != std::string::npos) GTEST_SKIP() << "the pid was taken meanwhile: " << run.output;
  auto lines = splitLines(run.output);
  ASSERT_EQ(lines.size(), 4u) << run.output;
  EXPECT_EQ(lines[0], "1 version 1");
  EXPECT_EQ(lines[2], "impostor has the pid") << "the test needs the same pid, or it shows nothing";
  EXPECT_EQ(lines[3], "closed");
  EXPECT_EQ(service_.calls(), std::vector<std::string>{"version"}) << "only the admitted process's own request";
}

TEST_F(EndpointTest, PeerInItsOwnUserNamespaceIsRefused) {
  startListener();
  auto run = runGood({"userns", socket(), "priority:5:4242"});
  EXPECT_EQ(run.exitCode, kPeerRefused) << run.output;
  EXPECT_TRUE(service_.calls().empty());
  expectStillServing();
}

TEST_F(EndpointTest, DescriptorsSentByThePeerAreRefused) {
  startListener();
  auto run = runGood({"send-fd", socket()});
  // The kernel refuses the send (SO_PASSRIGHTS off) or the helper closes the connection.
  EXPECT_EQ(run.exitCode, kPeerDone) << run.output;
  EXPECT_TRUE(service_.calls().empty());
  expectStillServing();
}

TEST_F(EndpointTest, PeerThatNeverAnswersTheChallengeIsClosedAfterTheHandshakeTime) {
  EndpointOptions options;
  options.handshakeTimeout = std::chrono::milliseconds(300);
  startListener(options);
  auto run = runGood({"silent", socket()});
  EXPECT_EQ(run.exitCode, kPeerDone) << run.output;
  EXPECT_EQ(splitLines(run.output), (std::vector<std::string>{"challenge", "closed"}));
  expectStillServing();
}

struct BadFrame {
  const char* name;
  std::string bytes;
  bool inPlaceOfTheEcho;  // sent as the first frame instead of the nonce echo
};

std::string header(std::uint32_t length, std::uint8_t type, std::uint64_t id = 1) {
  std::string bytes;
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((length >> shift) & 0xff));
  bytes.push_back(static_cast<char>(type));
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((id >> shift) & 0xff));
  return bytes;
}

const std::vector<BadFrame>& badFrames() {
  static const std::vector<BadFrame> rows = {
      // A type the protocol does not have.
      {"unknownType", header(9, 0x7f), false},
      // A reply type sent by the client.
      {"replyFromClient", header(13, 0x91) + std::string(4, '\0'), false},
      // A challenge sent by the client.
      {"challengeFromClient", header(25, 0x01, 0) + std::string(16, 'n'), false},
      // A second challengeResponse after the handshake.
      {"secondChallengeResponse", header(25, 0x02, 0) + std::string(16, 'n'), false},
      // sendSignal with a payload one byte short.
      {"sendSignalShort", header(16, 0x11) + std::string(7, '\0'), false},
      // setPriority with a payload one byte long.
      {"setPriorityLong", header(18, 0x12) + std::string(9, '\0'), false},
      // version with a payload.
      {"versionWithPayload", header(10, 0x15) + "x", false},
      // sampleProcesses with a payload.
      {"sampleWithPayload", header(10, 0x10) + "x", false},
      // setLaunchDaemon with a flag byte of 2.
      {"launchDaemonFlagTwo", header(11, 0x13) + std::string("\x02\x00", 2), false},
      // setLaunchDaemon "no string" followed by bytes.
      {"launchDaemonNoLabelWithBytes", header(14, 0x13) + std::string("\x01\x00", 2) + "abc", false},
      // setLaunchDaemon with a payload too short for its flags.
      {"launchDaemonOneByte", header(10, 0x13) + std::string("\x01", 1), false},
      // A length below the header's 9 bytes.
      {"lengthBelowHeader", header(8, 0x15), false},
      // A length above the request limit, rejected before its body is read.
      {"lengthAboveLimit", header(kMaxRequestFrameBytes + 1, 0x15), false},
      // A request before the echo.
      {"requestBeforeEcho", header(9, 0x15), true},
      // An echo of other bytes.
      {"wrongNonce", header(25, 0x02, 0) + std::string(16, 'x'), true},
      // An echo of the wrong size.
      {"shortEcho", header(24, 0x02, 0) + std::string(15, 'x'), true},
  };
  return rows;
}

TEST_F(EndpointTest, MalformedOrUnexpectedFramesCloseOnlyTheirConnection) {
  service_.holdSnapshot = true;
  startListener();
  // A connection that stays open meanwhile, waiting for its held snapshot reply.
  auto bystander = ChildProcess::start({goodPeer_, "requests", socket(), "sample"});
  ASSERT_TRUE(bystander);
  ASSERT_EQ(bystander->readLine(), "admitted");
  for (const auto& row : badFrames()) {
    SCOPED_TRACE(row.name);
    auto run = runGood({row.inPlaceOfTheEcho ? "raw-first" : "raw", socket(), hexOf(row.bytes)});
    EXPECT_EQ(run.exitCode, kPeerDone) << run.output;
    EXPECT_EQ(splitLines(run.output), (std::vector<std::string>{"admitted", "closed"}));
  }
  EXPECT_EQ(service_.calls(), std::vector<std::string>{"sampleProcesses"});
  for (auto& reply : service_.takeHeld()) reply(std::string("[]"));
  EXPECT_EQ(bystander->readLine(), "1 snapshot 2");
  EXPECT_EQ(bystander->wait(), kPeerDone);
}

TEST_F(EndpointTest, SeveralFramesInOneChunkAreAllDeliveredBeforeABadOne) {
  startListener();
  // Two requests and a bad frame in one send: the two good ones are handled, then it closes.
  std::string bytes = encodeFrame(makeVersion(5)) + encodeFrame(makeFlushDNS(6));
  auto run = runGood({"raw", socket(), hexOf(bytes + header(9, 0x7f))});
  EXPECT_EQ(splitLines(run.output), (std::vector<std::string>{"admitted", "closed"}));
  EXPECT_EQ(service_.calls(), (std::vector<std::string>{"version", "flushDNS"}));
}

// Starts count holders (as the other user when otherUser) and waits until each holds its slot.
void EndpointTest::startHolders(Holder holder, int count, bool otherUser,
                                std::vector<std::unique_ptr<ChildProcess>>& into) {
  const bool admitted = holder == Holder::admitted;
  for (int i = 0; i < count; ++i) {
    const std::string peer = otherUser ? peerFor(testing::kOtherUid) : goodPeer_;
    std::vector<std::string> args = admitted ? std::vector<std::string>{peer, "stall", socket(), "0"}
                                             : std::vector<std::string>{peer, "silent", socket()};
    into.push_back(ChildProcess::start(otherUser ? testing::asOtherUser(std::move(args)) : std::move(args)));
    ASSERT_TRUE(into.back());
    ASSERT_EQ(into.back()->readLine(), admitted ? "stalled" : "challenge");
  }
}

struct CapCase {
  const char* name;
  std::function<void(EndpointOptions&)> set;
  Holder holder;
  int holders;  // that many fill the cap
  int queued;   // peers started past it; all must wait, then all be served
};

TEST_F(EndpointTest, ConnectionsPastACapWaitAndAreServedOnceASlotFrees) {
  const CapCase rows[] = {
      {"connections", [](EndpointOptions& o) { o.maxConnections = 2; }, Holder::admitted, 2, 1},
      {"connectionsOfOneUser", [](EndpointOptions& o) { o.maxConnectionsPerUser = 2; }, Holder::admitted, 2, 1},
      {"pendingAdmissions", [](EndpointOptions& o) { o.maxPendingAdmissions = 1; }, Holder::inHandshake, 1, 2},
      {"pendingAdmissionsOfOneUser", [](EndpointOptions& o) { o.maxPendingAdmissionsPerUser = 1; }, Holder::inHandshake,
       1, 2},
      // The second queued peer finds the waiting room full and waits in the listen backlog.
      {"waitingRoomFull",
       [](EndpointOptions& o) {
         o.maxConnections = 1;
         o.maxWaitingConnections = 1;
       },
       Holder::admitted, 1, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EndpointOptions options;
    options.handshakeTimeout = std::chrono::seconds(30);
    row.set(options);
    startListener(options);
    std::vector<std::unique_ptr<ChildProcess>> holders;
    ASSERT_NO_FATAL_FAILURE(startHolders(row.holder, row.holders, false, holders));
    std::vector<std::unique_ptr<ChildProcess>> queued;
    for (int i = 0; i < row.queued; ++i) {
      queued.push_back(ChildProcess::start({goodPeer_, "queued", socket()}));
      ASSERT_TRUE(queued.back());
      // Neither challenged nor closed while the holders keep their slots.
      EXPECT_EQ(queued.back()->readLine(), "waiting");
    }
    holders.clear();  // kills and reaps them: their slots free up
    for (auto& peer : queued) {
      EXPECT_EQ(peer->readLine(), "admitted");
      EXPECT_EQ(peer->readLine(), "1 version 1");
      EXPECT_EQ(peer->wait(), kPeerDone);
    }
    listener_.reset();
  }
}

struct UserCapCase {
  const char* name;
  std::function<void(EndpointOptions&)> set;
  Holder holder;
  int holders;            // of the other user, filling its cap
  const char* nextOfHis;  // what the other user's next connection sees: "waiting", or "refused" past his
                          // share of the waiting room
};

TEST_F(EndpointTest, OneUsersConnectionsDoNotTakeAnotherUsersSlots) {
  if (!testing::canRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv to run a peer as another user";
  ASSERT_TRUE(testing::openToOtherUsers(dir_.path()));
  const UserCapCase rows[] = {
      {"connections", [](EndpointOptions& o) { o.maxConnectionsPerUser = 2; }, Holder::admitted, 2, "waiting"},
      {"pendingAdmissions", [](EndpointOptions& o) { o.maxPendingAdmissionsPerUser = 2; }, Holder::inHandshake, 2,
       "waiting"},
      // His one slot is held and his one place in the waiting room taken by the first "waiting"
      // peer below; the next is closed, and still nobody else waits.
      {"waitingRoom",
       [](EndpointOptions& o) {
         o.maxConnectionsPerUser = 1;
         o.maxWaitingConnectionsPerUser = 1;
       },
       Holder::admitted, 1, "refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EndpointOptions options;
    options.handshakeTimeout = std::chrono::seconds(30);
    row.set(options);
    startListener(options);
    std::vector<std::unique_ptr<ChildProcess>> his;
    ASSERT_NO_FATAL_FAILURE(startHolders(row.holder, row.holders, true, his));
    std::string expected = row.nextOfHis;
    if (expected == "refused") {
      his.push_back(ChildProcess::start(testing::asOtherUser({peerFor(testing::kOtherUid), "queued", socket()})));
      ASSERT_TRUE(his.back());
      ASSERT_EQ(his.back()->readLine(), "waiting");
    }
    auto next = runProgram(testing::asOtherUser({peerFor(testing::kOtherUid), "queued", socket()}), std::chrono::seconds(2));
    EXPECT_EQ(splitLines(next.output).at(0), expected);
    // This user's client is served while his connections hold all of his slots.
    expectStillServing();
    his.clear();
    listener_.reset();
  }
}

TEST_F(EndpointTest, RequestsPastTheInFlightCapAreNotReadUntilARepliesGoOut) {
  EndpointOptions options;
  options.maxRequestsInFlight = 3;
  service_.holdSnapshot = true;
  startListener(options);
  std::vector<std::string> args = {goodPeer_, "requests", socket()};
  for (int i = 0; i < 8; ++i) args.emplace_back("sample");
  auto peer = ChildProcess::start(args);
  ASSERT_TRUE(peer);
  ASSERT_EQ(peer->readLine(), "admitted");
  auto calls = [this] { return service_.calls().size(); };
  for (int attempt = 0; attempt < 2000 && calls() < 3; ++attempt) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(calls(), 3u);
  // All eight were sent in one write; while no reply goes out, nothing more is delivered.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(calls(), 3u);
  // Each reply that goes out lets one more request in.
  std::size_t answered = 0;
  for (int attempt = 0; attempt < 2000 && answered < 8; ++attempt) {
    auto held = service_.takeHeld();
    for (auto& reply : held) {
      EXPECT_TRUE(reply.wanted()) << "its peer still waits for it";
      reply(std::string("[]"));
    }
    answered += held.size();
    if (held.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(answered, 8u);
  EXPECT_EQ(peer->wait(), kPeerDone);
  EXPECT_EQ(splitLines(peer->remainingOutput()).size(), 8u) << peer->remainingOutput();
}

TEST_F(EndpointTest, PeerThatStopsReadingIsCutOffWithoutHoldingUpOthers) {
  EndpointOptions options;
  options.sendProgressTimeout = std::chrono::milliseconds(300);
  service_.snapshot = std::string(32 * 1024, ' ');
  startListener(options);
  // 64 snapshots of 32 KiB each, none read: the socket fills, then the writer waits in vain.
  auto stalled = ChildProcess::start({goodPeer_, "stall", socket(), "64", "expect-close"});
  ASSERT_TRUE(stalled);
  ASSERT_EQ(stalled->readLine(), "stalled");
  expectStillServing();
  // Cut while it reads nothing; had it read on, it would have had every reply.
  auto cuts = service_.waitForCuts(1);
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(cuts[0].credentials.pid, stalled->pid());
  stalled->closeStdin();
  EXPECT_EQ(stalled->readLine(), "closed");
  EXPECT_EQ(stalled->wait(), kPeerDone);
}

TEST_F(EndpointTest, AUserWhoseRepliesLieUnreadHasNoRoomOnAnyOfItsConnections) {
  if (!testing::canRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv to run a peer as another user";
  ASSERT_TRUE(testing::openToOtherUsers(dir_.path()));
  EndpointOptions options;
  options.maxOutboundBytesPerUser = 1024 * 1024;
  service_.holdSnapshot = true;
  startListener(options);
  auto heldReply = [this] {
    std::vector<PelioHelperProtocol::SnapshotReply> held;
    for (int attempt = 0; attempt < 2000 && held.empty(); ++attempt) {
      held = service_.takeHeld();
      if (held.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(held.size(), 1u);
    return held.empty() ? PelioHelperProtocol::SnapshotReply() : held[0];
  };
  // Two megabytes the first connection does not read: well inside its own 32 MiB.
  auto first = ChildProcess::start({goodPeer_, "stall", socket(), "1"});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->readLine(), "stalled");
  auto reply = heldReply();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply.hasRoom());
  reply(std::string(2 * 1024 * 1024, ' '));
  // The same user's next connection has none: its user's budget is spent.
  auto second = ChildProcess::start({goodPeer_, "stall", socket(), "1"});
  ASSERT_TRUE(second);
  ASSERT_EQ(second->readLine(), "stalled");
  auto mine = heldReply();
  ASSERT_TRUE(mine);
  EXPECT_FALSE(mine.hasRoom()) << "more than the user's budget waits unread on its other connection";
  // Another user's has.
  auto his = ChildProcess::start(testing::asOtherUser({peerFor(testing::kOtherUid), "stall", socket(), "1"}));
  ASSERT_TRUE(his);
  ASSERT_EQ(his->readLine(), "stalled");
  auto theirs = heldReply();
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs.hasRoom());
  mine(std::string("[]"));
  theirs(std::string("[]"));
}

TEST_F(EndpointTest, AReplyLargerThanEveryBudgetArrivesWholeToEachUserThatKeepsReading) {
  if (!testing::canRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv to run a peer as another user";
  ASSERT_TRUE(testing::openToOtherUsers(dir_.path()));
  // What 1,500 processes with paths of 4,083 escaped bytes make: past the 32 MiB a connection may
  // leave unread, the reply itself is what is being read.
  service_.snapshot = std::string(40u * 1024u * 1024u, ' ');
  startListener();
  auto mine = ChildProcess::start({goodPeer_, "requests", socket(), "sample"});
  auto his = ChildProcess::start(testing::asOtherUser({peerFor(testing::kOtherUid), "requests", socket(), "sample"}));
  ASSERT_TRUE(mine && his);
  for (auto* peer : {mine.get(), his.get()}) {
    EXPECT_EQ(peer->readLine(), "admitted");
    EXPECT_EQ(peer->readLine(), "1 snapshot " + std::to_string(40u * 1024u * 1024u));
    EXPECT_EQ(peer->wait(), kPeerDone);
  }
  EXPECT_TRUE(service_.waitForCuts(0).empty());
}

TEST_F(EndpointTest, APeerThatTakesNoReplyBytesIsCutByTheProgressTimeoutWithAnEntrySayingWhy) {
  EndpointOptions options;
  options.sendProgressTimeout = std::chrono::milliseconds(300);
  // Well inside every budget: only the stalled reading decides.
  service_.snapshot = std::string(4u * 1024u * 1024u, ' ');
  startListener(options);
  auto stalled = ChildProcess::start({goodPeer_, "stall", socket(), "1", "expect-close"});
  ASSERT_TRUE(stalled);
  ASSERT_EQ(stalled->readLine(), "stalled");
  auto cuts = service_.waitForCuts(1);
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(cuts[0].reason, "took no reply bytes for 300 ms");
  EXPECT_EQ(cuts[0].credentials.pid, stalled->pid());
  EXPECT_NE(cuts[0].executable.find("peer-good"), std::string::npos) << cuts[0].executable;
  stalled->closeStdin();
  EXPECT_EQ(stalled->readLine(), "closed");
  EXPECT_EQ(stalled->wait(), kPeerDone);
}

TEST_F(EndpointTest, AnIdleConnectionIsClosedButOneWithARequestInFlightIsNot) {
  EndpointOptions options;
  options.idleTimeout = std::chrono::milliseconds(300);
  service_.holdSnapshot = true;
  startListener(options);
  auto idle = ChildProcess::start({goodPeer_, "stall", socket(), "0", "expect-close"});
  auto busy = ChildProcess::start({goodPeer_, "stall", socket(), "1", "expect-close"});
  ASSERT_TRUE(idle && busy);
  ASSERT_EQ(idle->readLine(), "stalled");
  ASSERT_EQ(busy->readLine(), "stalled");
  auto cuts = service_.waitForCuts(1);
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(cuts[0].reason, "idle for 300 ms");
  EXPECT_EQ(cuts[0].credentials.pid, idle->pid());
  // Its snapshot is still being taken: several idle times later the busy one is still open.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(service_.waitForCuts(0).size(), 1u);
  for (auto& reply : service_.takeHeld()) reply(std::string("[]"));
  // Answered, it has nothing in flight any more.
  cuts = service_.waitForCuts(2);
  ASSERT_EQ(cuts.size(), 2u);
  EXPECT_EQ(cuts[1].credentials.pid, busy->pid());
  for (auto* peer : {idle.get(), busy.get()}) {
    peer->closeStdin();
    EXPECT_EQ(peer->readLine(), "closed");
    EXPECT_EQ(peer->wait(), kPeerDone);
  }
}

// The soft limit on open files raised to the hard one while this exists, as the helper's unit
// raises its own: a login's soft limit is 1024 on a stock machine.
class RaisedDescriptorLimit {
 public:
  RaisedDescriptorLimit() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit raised = saved_;
    raised.rlim_cur = saved_.rlim_max;
    raised_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  ~RaisedDescriptorLimit() {
    if (raised_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  RaisedDescriptorLimit(const RaisedDescriptorLimit&) = delete;
  RaisedDescriptorLimit& operator=(const RaisedDescriptorLimit&) = delete;
  rlim_t current() const { return raised_ ? saved_.rlim_max : saved_.rlim_cur; }

 private:
  rlimit saved_{};
  bool raised_ = false;
};

TEST_F(EndpointTest, FourUsersHoldingEverySlotLeaveRoomForRootAndAFifthUser) {
  if (!testing::canRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv to run peers as other users";
  // 258 connections, each with its socket, pidfd and the peer's executable open on this side.
  const RaisedDescriptorLimit limit;
  if (limit.current() < 4096) GTEST_SKIP() << "needs 4096 open files, and the hard limit is " << limit.current();
  ASSERT_TRUE(testing::openToOtherUsers(dir_.path()));
  // The production limits: 256 slots, 64 for each user.
  startListener();
  std::vector<std::unique_ptr<ChildProcess>> holders;
  for (unsigned user = 0; user < 4; ++user) {
    for (int i = 0; i < 64; ++i) {
      holders.push_back(ChildProcess::start(testing::asUser(testing::kOtherUid + user, {peerFor(testing::kOtherUid + user), "stall", socket(), "0"})));
      ASSERT_TRUE(holders.back());
    }
  }
  for (auto& holder : holders) ASSERT_EQ(holder->readLine(), "stalled");
  // Both at once, each served while the four keep their connections idle, as long as they like.
  auto root = ChildProcess::start({goodPeer_, "hold", socket(), "version"});
  auto fifth = ChildProcess::start(testing::asUser(testing::kOtherUid + 4, {peerFor(testing::kOtherUid + 4), "hold", socket(), "version"}));
  ASSERT_TRUE(root && fifth);
  for (auto* peer : {root.get(), fifth.get()}) EXPECT_EQ(peer->readLine(std::chrono::seconds(5)), "admitted");
  for (auto* peer : {root.get(), fifth.get()}) {
    peer->writeLine("go");
    EXPECT_EQ(peer->readLine(std::chrono::seconds(5)), "1 version 1");
    EXPECT_EQ(peer->wait(), kPeerDone);
  }
  auto cuts = service_.waitForCuts(2);
  ASSERT_GE(cuts.size(), 2u);
  for (const auto& cut : cuts) {
    EXPECT_GE(cut.credentials.uid, testing::kOtherUid);
    EXPECT_NE(cut.reason.find("closed to make room for uid"), std::string::npos) << cut.reason;
  }
  holders.clear();
}

TEST_F(EndpointTest, EndedConnectionsLeaveNoDescriptorsAndNoThreadsBeyondThoseKeptForTheNext) {
  struct Row {
    const char* name;
    std::size_t keptThreads;
    std::chrono::milliseconds lifetime;
  };
  // Kept for longer than the test takes, or not kept at all.
  const Row rows[] = {{"kept", 2, std::chrono::hours(1)}, {"noneKept", 2, std::chrono::milliseconds(0)}, {"noRoom", 0, std::chrono::hours(1)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // What is new since the start counts: a thread or descriptor of an earlier test in this process
    // may go away meanwhile.
    const std::set<std::string> fds = ownDescriptors();
    const std::set<std::string> threads = ownThreads();
    EndpointOptions options;
    options.idleConnectionThreads = row.keptThreads;
    options.idleConnectionThreadLifetime = row.lifetime;
    startListener(options);
    for (int i = 0; i < 3; ++i) {
      expectStillServing();
      auto refused = runPeer(testProgram("peer-client"), {"requests", socket(), "version"});
      EXPECT_EQ(refused.exitCode, kPeerRefused);
      auto bad = runGood({"raw", socket(), hexOf(header(9, 0x7f))});
      EXPECT_EQ(bad.exitCode, kPeerDone);
    }
    // Connection threads finish just after their peer sees the close, and an ended thread's entry
    // can outlive its join for a moment while the kernel reaps it; wait for the counts to settle.
    // The listener itself holds its socket and a wake-up eventfd, and runs one accepting thread;
    // kept connection threads wait beside it.
    const std::size_t kept = row.lifetime.count() == 0 ? 0 : row.keptThreads;
    const auto settled = [&] {
      const std::size_t added = addedTo(threads, ownThreads());
      return addedTo(fds, ownDescriptors()) == 2 && added >= 1 && added <= 1 + kept;
    };
    for (int attempt = 0; attempt < 500 && !settled(); ++attempt) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(addedTo(fds, ownDescriptors()), 2u);
    EXPECT_GE(addedTo(threads, ownThreads()), 1u);
    EXPECT_LE(addedTo(threads, ownThreads()), 1 + kept);
    listener_.reset();
    for (int attempt = 0; attempt < 500; ++attempt) {
      if (addedTo(fds, ownDescriptors()) == 0 && addedTo(threads, ownThreads()) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(addedTo(fds, ownDescriptors()), 0u);
    EXPECT_EQ(addedTo(threads, ownThreads()), 0u);
  }
}

TEST(SignedPeerCopyTest, OnlyItsOwnerMayRunASignedCopyAndItGoesWithItsDirectory) {
  std::string path;
  {
    TempDir dir("pelio-peer-copy");
    struct stat st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    path = dir.file("peer");
    ASSERT_EQ(testing::makePeerCopy(testProgram("peer-client"), path, "dev", testing::clientIdentifier()), "");
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Set-group-ID to the client group, which has no members: nobody but root may run it.
    EXPECT_EQ(st.st_mode & 07777, 02710u);
    EXPECT_EQ(st.st_uid, 0u);
    const std::string his = dir.file("peer-his");
    ASSERT_EQ(testing::peerCopyFor(path, his, testing::kOtherUid), "");
    ASSERT_EQ(::stat(his.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02710u);
    EXPECT_EQ(st.st_uid, testing::kOtherUid);
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "removed with its directory";
}

TEST(EndpointSetupTest, RefusesUnsafeOrForeignSockets) {
  TempDir dir("pelio-endpoint-setup");
  struct Row {
    const char* name;
    std::function<EndpointOptions()> make;
  };
  const Row rows[] = {
      // A directory writable by others: someone could swap the socket.
      {"worldWritableDirectory",
       [&] {
         std::string sub = dir.file("open");
         ::mkdir(sub.c_str(), 0777);
         ::chmod(sub.c_str(), 0777);
         EndpointOptions o;
         o.socketPath = sub + "/socket";
         return o;
       }},
      // The directory is a symlink.
      {"symlinkDirectory",
       [&] {
         std::string target = dir.file("real");
         ::mkdir(target.c_str(), 0755);
         ::symlink(target.c_str(), dir.file("link").c_str());
         EndpointOptions o;
         o.socketPath = dir.file("link") + "/socket";
         return o;
       }},
      // A regular file where the socket goes.
      {"fileInTheWay",
       [&] {
         testing::appendBytes(dir.file("plain"), "x");
         EndpointOptions o;
         o.socketPath = dir.file("plain");
         return o;
       }},
      // A handed-over descriptor that is not a listening socket.
      {"notASocket",
       [&] {
         EndpointOptions o;
         o.listeningFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
         return o;
       }},
      // A path longer than a socket address holds.
      {"pathTooLong",
       [&] {
         EndpointOptions o;
         o.socketPath = dir.path() + "/" + std::string(120, 's');
         return o;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto listener = makeListener(row.make());
    EXPECT_FALSE(listener.ok());
  }
}

TEST(EndpointSetupTest, ReplacesAStaleSocketButNotALiveOne) {
  TempDir dir("pelio-endpoint-setup");
  EndpointOptions options;
  options.socketPath = dir.file("socket");
  {
    auto first = makeListener(options);
    ASSERT_TRUE(first.ok()) << first.error().message;
    // The first listener still answers: a second one must not steal its path.
    auto second = makeListener(options);
    EXPECT_FALSE(second.ok());
  }
  // The first is gone and left its socket file behind.
  auto third = makeListener(options);
  ASSERT_TRUE(third.ok()) << third.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(options.socketPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

}  // namespace
}  // namespace pelio::platform
