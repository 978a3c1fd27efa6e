// The client library against a scripted helper on a temp socket: handshake, matching, failures.
#include "PelioClient/HelperClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "Fakes/FakeHelperServer.h"
#include "PelioShared/WireProtocol.h"

namespace pelio {
namespace {

using testing::FakeHelperServer;
using testing::FakePeer;

// A client connected to an admitting fake helper, and that helper's side of the connection.
struct Connected {
  std::unique_ptr<HelperClient> client;
  std::unique_ptr<FakePeer> peer;
};

Result<std::unique_ptr<HelperClient>> connectTo(const std::string& path,
                                                std::chrono::milliseconds handshake = std::chrono::seconds(20),
                                                bool readOnCallingThread = false) {
  ConnectOptions options;
  options.socketPath = path;
  options.handshakeTimeout = handshake;
  options.readOnCallingThread = readOnCallingThread;
  return HelperClient::connect(options);
}

Connected connectAdmitted(FakeHelperServer& server, bool readOnCallingThread = false) {
  auto pending = std::async(std::launch::async,
                            [&] { return connectTo(server.path(), std::chrono::seconds(20), readOnCallingThread); });
  Connected connected;
  connected.peer = server.accept();
  EXPECT_TRUE(connected.peer->valid());
  EXPECT_TRUE(connected.peer->admit());
  auto client = pending.get();
  EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().message);
  if (client.ok()) connected.client = std::move(*client);
  return connected;
}

// The next connection to the fake helper, admitted, and the first request on it; no request when
// a step failed.
struct Accepted {
  std::unique_ptr<FakePeer> peer;
  std::optional<Frame> request;
};

Accepted acceptRequest(FakeHelperServer& server) {
  Accepted accepted{server.accept(), std::nullopt};
  if (accepted.peer->valid() && accepted.peer->admit()) accepted.request = accepted.peer->readFrame();
  return accepted;
}

// Collects what a callback was given, and how often it was called.
template <typename T>
struct Recorded {
  std::mutex mutex;
  std::vector<Result<T>> results;

  std::function<void(Result<T>)> callback() {
    return [this](Result<T> result) {
      std::lock_guard lock(mutex);
      results.push_back(std::move(result));
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return results.size();
  }
};

// Polls for a condition another thread makes true; false only when the generous guard runs out.
bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + testing::kFakeDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class HelperClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server_.path().empty()) << "fake helper socket"; }
  FakeHelperServer server_;
};

// What holds with a reader thread and without one (ConnectOptions::readOnCallingThread).
class HelperClientEitherReaderTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_FALSE(server_.path().empty()) << "fake helper socket"; }
  bool callerReads() const { return GetParam(); }
  Connected connect() { return connectAdmitted(server_, callerReads()); }
  FakeHelperServer server_;
};

INSTANTIATE_TEST_SUITE_P(Readers, HelperClientEitherReaderTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "CallingThreadReads" : "ReaderThread";
                         });

// The threads of this process, as the kernel lists them.
std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST(HelperOwnerTest, TrustsOnlyRoot) {
  struct Case {
    std::uint32_t peer;
    bool trusted;
  } cases[] = {{0, true}, {1, false}, {1000, false}, {65534, false}, {0xffffffffu, false}};
  for (const Case& c : cases) {
    Status status = checkHelperOwner(c.peer);
    EXPECT_EQ(status.ok(), c.trusted) << "uid " << c.peer;
    if (!status.ok()) {
      EXPECT_EQ(status.error().code, EPERM);
      EXPECT_NE(status.error().message.find("uid " + std::to_string(c.peer) + ", not root"), std::string::npos)
          << status.error().message;
    }
  }
}

TEST_F(HelperClientTest, AnswersTheChallengeWithTheSameNonceAsItsFirstFrame) {
  auto pending = std::async(std::launch::async, [&] { return connectTo(server_.path()); });
  auto peer = server_.accept();
  ASSERT_TRUE(peer->valid());
  const std::string nonce = std::string("\x00\xff\x10", 3) + "ABCDEFGHIJKL" + "\x7f";
  ASSERT_TRUE(peer->send(makeChallenge(nonce)));
  auto answer = peer->readFrame();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, makeChallengeResponse(nonce));
  auto client = pending.get();
  ASSERT_TRUE(client.ok()) << client.error().message;
  EXPECT_TRUE((*client)->isOpen());
}

// A signal is passed by name: a bare number, in <csignal>'s numbering or any other, does not compile.
template <typename Signal>
constexpr bool sendsWith = requires(HelperClient& client, Signal signal) {
  client.sendSignal(signal, 1, HelperClient::CodeReply{});
};
static_assert(sendsWith<WireSignal>);
static_assert(!sendsWith<int>, "SIGSTOP (19) would arrive as CONT");

TEST_F(HelperClientTest, EachNamedSignalGoesAsItsWireNumber) {
  const std::pair<WireSignal, std::int32_t> expected[] = {
      {WireSignal::hangup, 1}, {WireSignal::interrupt, 2}, {WireSignal::kill, 9}, {WireSignal::terminate, 15},
      {WireSignal::stop, 17},  {WireSignal::resume, 19},   {WireSignal::user1, 30}, {WireSignal::user2, 31},
  };
  // Before the client, which fails their pending calls as it goes.
  std::vector<Recorded<ReplyCode>> replies(std::size(expected));
  Connected c = connectAdmitted(server_);
  ASSERT_TRUE(c.client);
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    c.client->sendSignal(expected[i].first, 4242, replies[i].callback());
  }
  for (const auto& [signal, number] : expected) {
    auto frame = c.peer->readFrame();
    ASSERT_TRUE(frame.has_value()) << nameOf(signal);
    EXPECT_EQ(*frame, makeSendSignal(frame->requestId, number, 4242)) << nameOf(signal);
  }
}

TEST_F(HelperClientTest, MatchesRepliesThatArriveOutOfOrderByTheirIds) {
  Connected c = connectAdmitted(server_);
  ASSERT_TRUE(c.client);
  Recorded<std::optional<std::string>> snapshot;
  Recorded<ReplyCode> signal;
  Recorded<ReplyCode> priority;
  Recorded<std::string> version;
  c.client->sampleProcesses(snapshot.callback());
  c.client->sendSignal(WireSignal::stop, 4242, signal.callback());
  c.client->setPriority(-5, 4343, priority.callback());
  c.client->version(version.callback());

  std::vector<Frame> requests;
  for (int i = 0; i < 4; ++i) {
    auto frame = c.peer->readFrame();
    ASSERT_TRUE(frame.has_value()) << "request " << i;
    requests.push_back(*frame);
  }
  EXPECT_EQ(requests[0].type, FrameType::sampleProcesses);
  EXPECT_EQ(requests[1], makeSendSignal(requests[1].requestId, 17, 4242));
  EXPECT_EQ(requests[2], makeSetPriority(requests[2].requestId, -5, 4343));
  EXPECT_EQ(requests[3].type, FrameType::version);
  std::set<std::uint64_t> ids;
  for (const Frame& frame : requests) ids.insert(frame.requestId);
  EXPECT_EQ(ids.size(), 4u) << "every request has its own id";
  EXPECT_EQ(ids.count(0), 0u) << "id 0 belongs to the handshake";

  // Last first, and all in one write, so one read carries several frames.
  std::string replies = encodeFrame(makeVersionReply(requests[3].requestId, "1")) +
                        encodeFrame(makeCodeReply(requests[2].requestId, 13)) +
                        encodeFrame(makeCodeReply(requests[1].requestId, 3)) +
                        encodeFrame(makeSnapshotReply(requests[0].requestId, std::string("[]")));
  ASSERT_TRUE(c.peer->sendRaw(replies));
  c.client.reset();  // joins the reader, so every reply that arrived has been delivered

  ASSERT_EQ(version.count(), 1u);
  ASSERT_TRUE(version.results[0].ok());
  EXPECT_EQ(*version.results[0], "1");
  ASSERT_EQ(priority.count(), 1u);
  ASSERT_TRUE(priority.results[0].ok());
  EXPECT_EQ(*priority.results[0], 13);
  ASSERT_EQ(signal.count(), 1u);
  ASSERT_TRUE(signal.results[0].ok());
  EXPECT_EQ(*signal.results[0], 3);
  ASSERT_EQ(snapshot.count(), 1u);
  ASSERT_TRUE(snapshot.results[0].ok());
  EXPECT_EQ(*snapshot.results[0], std::optional<std::string>("[]"));
}

TEST_P(HelperClientEitherReaderTest, BlockingFormsCarryEveryRequestAndReply) {
  Connected c = connect();
  ASSERT_TRUE(c.client);
  // The scripted helper answers each request from what it was sent, so a mixed-up argument shows.
  std::thread helper([&] {
    while (auto frame = c.peer->readFrame()) {
      switch (frame->type) {
        case FrameType::sendSignal: {
          auto request = parseSendSignal(frame->payload);
          c.peer->send(makeCodeReply(frame->requestId, request->signal * 1000 + request->pid));
          break;
        }
        case FrameType::setPriority: {
          auto request = parseSetPriority(frame->payload);
          c.peer->send(makeCodeReply(frame->requestId, request->priority * 1000 + request->pid));
          break;
        }
        case FrameType::setLaunchDaemon: {
          auto request = parseSetLaunchDaemon(frame->payload);
          ReplyCode code = (request->label ? static_cast<ReplyCode>(request->label->size()) : -1) * 10 + request->enabled;
          c.peer->send(makeCodeReply(frame->requestId, code));
          break;
        }
        case FrameType::flushDNS:
          c.peer->send(makeCodeReply(frame->requestId, -1));
          break;
        case FrameType::version:
          c.peer->send(makeVersionReply(frame->requestId, "1"));
          break;
        case FrameType::sampleProcesses:
          c.peer->send(makeSnapshotReply(frame->requestId, std::nullopt));
          break;
        default:
          return;
      }
    }
  });

  EXPECT_EQ(*c.client->sendSignal(WireSignal::kill, 77), 9077);
  EXPECT_EQ(*c.client->setPriority(-20, 5), -19995);
  EXPECT_EQ(*c.client->setLaunchDaemon(std::string("org.example.agent"), true), 171);
  EXPECT_EQ(*c.client->setLaunchDaemon(std::nullopt, false), -10) << "no string goes as no string";
  EXPECT_EQ(*c.client->setLaunchDaemon(std::string(), false), 0) << "an empty label is still a string";
  EXPECT_EQ(*c.client->flushDNS(), -1);
  EXPECT_EQ(*c.client->version(), "1");
  auto snapshot = c.client->sampleProcesses();
  ASSERT_TRUE(snapshot.ok());
  EXPECT_FALSE(snapshot->has_value()) << "no buffer is not an empty buffer";

  c.client.reset();
  helper.join();
}

TEST_P(HelperClientEitherReaderTest, ALargeSnapshotArrivesWhole) {
  Connected c = connect();
  ASSERT_TRUE(c.client);
  std::string json(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < json.size(); ++i) json[i] = static_cast<char>('a' + i % 26);
  std::thread helper([&] {
    auto frame = c.peer->readFrame();
    if (frame) c.peer->send(makeSnapshotReply(frame->requestId, json));
  });
  auto snapshot = c.client->sampleProcesses();
  helper.join();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  ASSERT_TRUE(snapshot->has_value());
  EXPECT_TRUE(**snapshot == json) << "the bytes arrive as sent";
}

// The helper closing a connection with requests pending, as it does when it stops for a restart:
// the control request fails once, saying it may have been done, and is never sent again; the
// version is sent once more on a new connection, with the handshake again.
TEST_F(HelperClientTest, AConnectionClosedWithRequestsPendingResendsOnlyWhatChangesNothing) {
  Connected c = connectAdmitted(server_);
  ASSERT_TRUE(c.client);
  Recorded<ReplyCode> signal;
  Recorded<std::string> version;
  c.client->sendSignal(WireSignal::terminate, 1234, signal.callback());
  c.client->version(version.callback());
  ASSERT_TRUE(c.peer->readFrame().has_value());
  ASSERT_TRUE(c.peer->readFrame().has_value());
  c.peer->close();
  ASSERT_TRUE(eventually([&] { return signal.count() == 1; }));
  ASSERT_FALSE(signal.results[0].ok()) << "a closed connection is an error, not a reply";
  EXPECT_EQ(signal.results[0].error().code, ECONNRESET);
  EXPECT_NE(signal.results[0].error().message.find("closed the connection"), std::string::npos)
      << signal.results[0].error().message;
  EXPECT_NE(signal.results[0].error().message.find("may have been carried out"), std::string::npos)
      << signal.results[0].error().message;

  auto second = server_.accept();
  ASSERT_TRUE(second->valid()) << "the version goes again on a new connection";
  ASSERT_TRUE(second->admit("fedcba9876543210")) << "with the handshake of the new connection";
  auto resent = second->readFrame();
  ASSERT_TRUE(resent.has_value());
  EXPECT_EQ(resent->type, FrameType::version) << "the signal is not sent again, only the version";
  ASSERT_TRUE(second->send(makeVersionReply(resent->requestId, "1")));
  ASSERT_TRUE(eventually([&] { return version.count() == 1; }));
  ASSERT_TRUE(version.results[0].ok()) << version.results[0].error().message;
  EXPECT_EQ(*version.results[0], "1");
  EXPECT_TRUE(c.client->isOpen());

  c.client.reset();
  EXPECT_EQ(signal.count(), 1u) << "called exactly once";
  EXPECT_EQ(version.count(), 1u) << "called exactly once";
}

// A helper that closes every connection before replying gets a snapshot request twice, not more:
// the caller hears of the failure instead of waiting for ever.
TEST_F(HelperClientTest, ARequestThatChangesNothingIsSentOnceMoreAndNoMore) {
  Connected c = connectAdmitted(server_);
  ASSERT_TRUE(c.client);
  Recorded<std::optional<std::string>> snapshot;
  c.client->sampleProcesses(snapshot.callback());
  auto first = c.peer->readFrame();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->type, FrameType::sampleProcesses);
  c.peer->close();
  Accepted second = acceptRequest(server_);
  ASSERT_TRUE(second.request.has_value());
  EXPECT_EQ(second.request->type, FrameType::sampleProcesses);
  second.peer->close();
  // Had it been sent a third time, the callback would wait on a handshake nobody answers.
  ASSERT_TRUE(eventually([&] { return snapshot.count() == 1; }));
  ASSERT_FALSE(snapshot.results[0].ok());
  EXPECT_EQ(snapshot.results[0].error().code, ECONNRESET) << snapshot.results[0].error().message;
  EXPECT_EQ(snapshot.results[0].error().message.find("may have been carried out"), std::string::npos)
      << "a snapshot acts on nothing: " << snapshot.results[0].error().message;

  // The next request connects anew: its own frame is the first one there.
  auto reply = std::async(std::launch::async, [&] { return c.client->flushDNS(); });
  Accepted third = acceptRequest(server_);
  ASSERT_TRUE(third.request.has_value());
  EXPECT_EQ(third.request->type, FrameType::flushDNS);
  ASSERT_TRUE(third.peer->send(makeCodeReply(third.request->requestId, 0)));
  auto code = reply.get();
  ASSERT_TRUE(code.ok()) << code.error().message;
  EXPECT_EQ(*code, 0);
}

TEST_F(HelperClientTest, AConnectionTheHelperClosedIsReplacedOnTheNextRequest) {
  Connected c = connectAdmitted(server_);
  ASSERT_TRUE(c.client);
  // Nothing pending: the helper's idle close.
  c.peer->close();
  ASSERT_TRUE(eventually([&] { return !c.client->isOpen(); }));
  auto reply = std::async(std::launch::async, [&] { return c.client->version(); });
  auto second = server_.accept();
  ASSERT_TRUE(second->valid()) << "the request connects anew";
  ASSERT_TRUE(second->admit());
  auto request = second->readFrame();
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(second->send(makeVersionReply(request->requestId, "1")));
  auto version = reply.get();
  ASSERT_TRUE(version.ok()) << version.error().message;
  EXPECT_EQ(*version, "1");
  EXPECT_TRUE(c.client->isOpen());

  // Closed with a control request pending: that request fails and is not sent again, but the
  // next one, which the caller makes knowing that, goes on a new connection.
  Recorded<ReplyCode> signal;
  c.client->sendSignal(WireSignal::terminate, 1234, signal.callback());
  ASSERT_TRUE(second->readFrame().has_value());
  second->close();
  ASSERT_TRUE(eventually([&] { return signal.count() == 1; }));
  EXPECT_FALSE(signal.results[0].ok());
  EXPECT_FALSE(c.client->isOpen());
  auto priority = std::async(std::launch::async, [&] { return c.client->setPriority(5, 1234); });
  Accepted third = acceptRequest(server_);
  ASSERT_TRUE(third.request.has_value());
  EXPECT_EQ(third.request->type, FrameType::setPriority) << "the signal was not sent again";
  ASSERT_TRUE(third.peer->send(makeCodeReply(third.request->requestId, 0)));
  auto code = priority.get();
  ASSERT_TRUE(code.ok()) << code.error().message;
  EXPECT_EQ(signal.count(), 1u);
}

// Where nothing listens any more (a helper stopped without its socket), the request fails at
// once with the reason, and a later one tries again.
TEST(HelperClientReconnectTest, AHelperGoneWithItsSocketFailsEachRequestUntilItIsBack) {
  auto server = std::make_unique<FakeHelperServer>();
  ASSERT_FALSE(server->path().empty());
  const std::string path = server->path();
  Connected c = connectAdmitted(*server);
  ASSERT_TRUE(c.client);
  c.peer->close();
  server.reset();
  ASSERT_TRUE(eventually([&] { return !c.client->isOpen(); }));
  auto version = c.client->version();
  ASSERT_FALSE(version.ok());
  EXPECT_NE(version.error().message.find("cannot reconnect to the helper"), std::string::npos)
      << version.error().message;
  auto snapshot = c.client->sampleProcesses();
  EXPECT_FALSE(snapshot.ok()) << "tried again, and failed again";
}

TEST_F(HelperClientTest, DestroyingTheClientFailsPendingCallbacksAndClosesTheSocket) {
  Connected c = connectAdmitted(server_);
  ASSERT_TRUE(c.client);
  Recorded<std::optional<std::string>> snapshot;
  c.client->sampleProcesses(snapshot.callback());
  ASSERT_TRUE(c.peer->readFrame().has_value());
  c.client.reset();
  ASSERT_EQ(snapshot.count(), 1u);
  ASSERT_FALSE(snapshot.results[0].ok());
  EXPECT_EQ(snapshot.results[0].error().code, ECANCELED);
  EXPECT_TRUE(c.peer->sawClose());
}

TEST_P(HelperClientEitherReaderTest, ABlockingRequestWithATimeoutGivesUpAndALateReplyIsDropped) {
  Connected c = connect();
  ASSERT_TRUE(c.client);
  auto version = c.client->version(std::chrono::milliseconds(50));
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().code, ETIMEDOUT);
  auto request = c.peer->readFrame();
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(c.peer->send(makeVersionReply(request->requestId, "late")));
  // The connection stays usable after the late reply.
  std::thread helper([&] {
    if (auto frame = c.peer->readFrame()) c.peer->send(makeVersionReply(frame->requestId, "1"));
  });
  auto again = c.client->version();
  helper.join();
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(*again, "1");
}

TEST_F(HelperClientTest, ABlockingRequestFromAReplyCallbackFailsRatherThanDeadlocks) {
  Connected c = connectAdmitted(server_);
  ASSERT_TRUE(c.client);
  std::promise<Result<std::string>> inner;
  HelperClient* client = c.client.get();
  c.client->flushDNS([&](Result<ReplyCode>) { inner.set_value(client->version()); });
  auto request = c.peer->readFrame();
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(c.peer->send(makeCodeReply(request->requestId, 0)));
  auto result = inner.get_future().get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, EDEADLK);
}

TEST_F(HelperClientTest, ConcurrentRequestsFromManyThreadsEachGetTheirOwnReply) {
  Connected c = connectAdmitted(server_);
  ASSERT_TRUE(c.client);
  constexpr int kThreads = 6;
  constexpr int kCalls = 40;
  constexpr int kBatch = 8;  // kThreads * kCalls is a multiple of it
  std::thread helper([&] {
    // Replies are held back and sent in reverse batches, so ids, not order, pair them.
    std::vector<Frame> held;
    while (auto frame = c.peer->readFrame()) {
      auto request = parseSendSignal(frame->payload);
      held.push_back(makeCodeReply(frame->requestId, request->pid));
      if (held.size() == kBatch) {
        for (auto it = held.rbegin(); it != held.rend(); ++it) c.peer->send(*it);
        held.clear();
      }
    }
  });
  std::atomic<int> replies{0};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::int32_t pid = 1000 * (t + 1) + i;
        c.client->sendSignal(WireSignal::terminate, pid, [&, pid](Result<ReplyCode> code) {
          if (!code.ok() || *code != pid) ++mismatches;
          ++replies;
        });
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_TRUE(eventually([&] { return replies.load() == kThreads * kCalls; })) << replies.load();
  EXPECT_EQ(mismatches.load(), 0);
  c.client.reset();
  helper.join();
}

// A helper that breaks the protocol after the handshake ends the connection, and the pending
// request gets an error rather than a wrong reply.
TEST_P(HelperClientEitherReaderTest, AReplyThatBreaksTheProtocolEndsTheConnection) {
  struct Case {
    std::function<std::string(std::uint64_t id)> reply;
    const char* why;
  } cases[] = {
      {[](std::uint64_t id) { return encodeFrame(makeCodeReply(id + 100, 0)); }, "a reply to an id never sent"},
      {[](std::uint64_t id) { return encodeFrame(makeVersionReply(id, "1")); }, "a version reply to a code request"},
      {[](std::uint64_t id) { return encodeFrame(Frame{FrameType::codeReply, id, std::string(3, '\0')}); },
       "a code reply of three bytes"},
      {[](std::uint64_t id) { return encodeFrame(Frame{static_cast<FrameType>(0x7e), id, ""}); }, "an unknown type"},
      {[](std::uint64_t id) { return encodeFrame(makeChallenge("0123456789abcdef")); (void)id; },
       "a second challenge"},
      {[](std::uint64_t) { return std::string("\x00\x00\x00\x05\x91\x00\x00\x00\x00", 9); }, "a frame shorter than its header"},
      {[](std::uint64_t) { return std::string("\x20\x00\x00\x00", 4); }, "a length over the reply maximum"},
  };
  for (const Case& testCase : cases) {
    FakeHelperServer server;
    Connected c = connectAdmitted(server, callerReads());
    ASSERT_TRUE(c.client) << testCase.why;
    std::thread helper([&] {
      if (auto frame = c.peer->readFrame()) c.peer->sendRaw(testCase.reply(frame->requestId));
    });
    auto code = c.client->flushDNS();
    helper.join();
    ASSERT_FALSE(code.ok()) << testCase.why;
    EXPECT_EQ(code.error().code, EPROTO) << testCase.why << ": " << code.error().message;
    EXPECT_FALSE(c.client->isOpen()) << testCase.why;
    EXPECT_TRUE(c.peer->sawClose()) << testCase.why;
  }
}

// Without a reader thread: none runs until a request with a callback, and the blocking ones still
// find their replies, a connection closed while no one read, and each other.
TEST_P(HelperClientEitherReaderTest, ThereIsAReaderThreadOnlyWhereOneWasAskedFor) {
  std::unique_ptr<FakePeer> peer;
  std::thread helper([&] {
    peer = server_.accept();
    if (!peer->valid() || !peer->admit()) return;
    while (auto frame = peer->readFrame()) {
      if (frame->type == FrameType::version) peer->send(makeVersionReply(frame->requestId, "1"));
      if (frame->type == FrameType::flushDNS) peer->send(makeCodeReply(frame->requestId, 7));
    }
  });
  const std::size_t before = threadCount();
  auto client = connectTo(server_.path(), std::chrono::seconds(20), callerReads());
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto version = (*client)->version();
  ASSERT_TRUE(version.ok()) << version.error().message;
  EXPECT_EQ(*version, "1");
  EXPECT_EQ(threadCount(), before + (callerReads() ? 0 : 1));

  // A callback form starts the reader, which then has every reply.
  std::promise<Result<ReplyCode>> code;
  (*client)->flushDNS([&](Result<ReplyCode> reply) { code.set_value(std::move(reply)); });
  auto flushed = code.get_future().get();
  ASSERT_TRUE(flushed.ok()) << flushed.error().message;
  EXPECT_EQ(*flushed, 7);
  EXPECT_EQ(threadCount(), before + 1);
  version = (*client)->version();
  ASSERT_TRUE(version.ok()) << version.error().message;
  client->reset();
  helper.join();
}

TEST_P(HelperClientEitherReaderTest, AControlRequestAfterAnIdleCloseGoesOnANewConnection) {
  Connected c = connect();
  ASSERT_TRUE(c.client);
  // The helper's idle close, while nothing is pending and (without a reader thread) no one reads.
  c.peer->close();
  if (!callerReads()) {
    ASSERT_TRUE(eventually([&] { return !c.client->isOpen(); }));
  }
  auto priority = std::async(std::launch::async, [&] { return c.client->setPriority(5, 1234); });
  Accepted second = acceptRequest(server_);
  ASSERT_TRUE(second.request.has_value()) << "the request goes on a new connection";
  EXPECT_EQ(second.request->type, FrameType::setPriority);
  ASSERT_TRUE(second.peer->send(makeCodeReply(second.request->requestId, 0)));
  auto code = priority.get();
  ASSERT_TRUE(code.ok()) << "not failed as maybe carried out: " << code.error().message;
  EXPECT_EQ(*code, 0);
}

TEST_P(HelperClientEitherReaderTest, ASnapshotWhoseConnectionClosedIsTakenOnTheNext) {
  Connected c = connect();
  ASSERT_TRUE(c.client);
  auto snapshot = std::async(std::launch::async, [&] { return c.client->sampleProcesses(); });
  ASSERT_TRUE(c.peer->readFrame().has_value());
  c.peer->close();
  Accepted second = acceptRequest(server_);
  ASSERT_TRUE(second.request.has_value()) << "sent once more on a new connection";
  EXPECT_EQ(second.request->type, FrameType::sampleProcesses);
  ASSERT_TRUE(second.peer->send(makeSnapshotReply(second.request->requestId, std::string("[]\n"))));
  auto document = snapshot.get();
  ASSERT_TRUE(document.ok()) << document.error().message;
  ASSERT_TRUE(document->has_value());
  EXPECT_EQ(**document, "[]\n");
}

TEST_P(HelperClientEitherReaderTest, BlockingRequestsFromManyThreadsEachGetTheirOwnReply) {
  Connected c = connect();
  ASSERT_TRUE(c.client);
  std::thread helper([&] {
    while (auto frame = c.peer->readFrame()) {
      auto request = parseSendSignal(frame->payload);
      c.peer->send(makeCodeReply(frame->requestId, request->pid));
    }
  });
  constexpr int kThreads = 4;
  constexpr int kCalls = 25;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::int32_t pid = 1000 * (t + 1) + i;
        auto code = c.client->sendSignal(WireSignal::terminate, pid);
        if (!code.ok() || *code != pid) ++mismatches;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(mismatches.load(), 0);
  c.client.reset();
  helper.join();
}

// One blocking request without a reader thread waits for another's reply to be read; its own
// timeout holds while it waits.
TEST_F(HelperClientTest, WithoutAReaderThreadATimeoutHoldsBehindAnotherBlockingRequest) {
  Connected c = connectAdmitted(server_, /*readOnCallingThread=*/true);
  ASSERT_TRUE(c.client);
  auto first = std::async(std::launch::async, [&] { return c.client->version(); });
  auto request = c.peer->readFrame();
  ASSERT_TRUE(request.has_value());
  auto second = c.client->flushDNS(std::chrono::milliseconds(50));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, ETIMEDOUT) << second.error().message;
  ASSERT_TRUE(c.peer->send(makeVersionReply(request->requestId, "1")));
  auto version = first.get();
  ASSERT_TRUE(version.ok()) << version.error().message;
  EXPECT_EQ(*version, "1");
}

TEST_F(HelperClientTest, AHelperThatClosesDuringAdmissionIsReportedAsARefusal) {
  auto pending = std::async(std::launch::async, [&] { return connectTo(server_.path()); });
  auto peer = server_.accept();
  ASSERT_TRUE(peer->valid());
  peer->close();
  auto client = pending.get();
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message.find("the helper refused this client: "), 0u) << client.error().message;
}

TEST_F(HelperClientTest, AHelperThatNeverAdmitsTimesOut) {
  auto pending = std::async(std::launch::async, [&] { return connectTo(server_.path(), std::chrono::milliseconds(50)); });
  auto peer = server_.accept();
  ASSERT_TRUE(peer->valid());
  auto client = pending.get();
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().code, ETIMEDOUT) << client.error().message;
}

TEST_F(HelperClientTest, AFirstFrameOtherThanTheChallengeIsRefused) {
  auto pending = std::async(std::launch::async, [&] { return connectTo(server_.path()); });
  auto peer = server_.accept();
  ASSERT_TRUE(peer->valid());
  ASSERT_TRUE(peer->send(makeVersionReply(0, "1")));
  auto client = pending.get();
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().code, EPROTO) << client.error().message;
}

TEST(HelperClientConnectTest, NothingListeningIsAnErrorNamingThePath) {
  struct Case {
    std::string path;
    int code;
    const char* why;
  } cases[] = {
      {"/nonexistent-pelio-dir/socket", ENOENT, "no such file"},
      {"/" + std::string(200, 'x'), ENAMETOOLONG, "a path longer than a socket address holds"},
  };
  for (const Case& c : cases) {
    auto client = connectTo(c.path);
    ASSERT_FALSE(client.ok()) << c.why;
    EXPECT_EQ(client.error().code, c.code) << c.why << ": " << client.error().message;
    EXPECT_NE(client.error().message.find("cannot reach the helper"), std::string::npos) << c.why;
  }
}

}  // namespace
}  // namespace pelio
