// Tests of turning request frames into handler calls and their replies into frames.
#include "PelioShared/RequestDispatcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

namespace pelio {
namespace {

// Records each call as text and answers at once with fixed values.
class ScriptedService final : public PelioHelperProtocol {
 public:
  std::vector<std::string> calls;
  bool throwing = false;

  void sampleProcesses(SnapshotReply reply) override {
    record("sampleProcesses");
    reply(std::string("[]"));
  }
  void sendSignal(std::int32_t signal, std::int32_t pid, CodeReply reply) override {
    record("sendSignal " + std::to_string(signal) + " " + std::to_string(pid));
    reply(3);
  }
  void setPriority(std::int32_t priority, std::int32_t pid, CodeReply reply) override {
    record("setPriority " + std::to_string(priority) + " " + std::to_string(pid));
    reply(13);
  }
  void setLaunchDaemon(std::optional<std::string> label, bool enabled, CodeReply reply) override {
    record("setLaunchDaemon " + label.value_or("<none>") + (enabled ? " on" : " off"));
    reply(-1);
  }
  void flushDNS(CodeReply reply) override {
    record("flushDNS");
    reply(0);
  }
  void version(VersionReply reply) override {
    record("version");
    reply("7");
  }

 private:
  void record(std::string call) {
    if (throwing) throw std::runtime_error("handler fault");
    calls.push_back(std::move(call));
  }
};

struct Dispatched {
  bool kept;
  std::vector<Frame> replies;
};

Dispatched dispatch(ScriptedService& service, const Frame& frame) {
  Dispatched out{false, {}};
  out.kept = dispatchRequest(service, frame, [&](const Frame& reply) { out.replies.push_back(reply); });
  return out;
}

TEST(RequestDispatcherTest, EachRequestReachesItsHandlerAndItsReplyCarriesTheRequestId) {
  struct Case {
    Frame request;
    std::string call;
    Frame reply;
  };
  const Case cases[] = {
      {makeSampleProcesses(1), "sampleProcesses", makeSnapshotReply(1, std::string("[]"))},
      {makeSendSignal(2, 15, 4242), "sendSignal 15 4242", makeCodeReply(2, 3)},
      {makeSetPriority(3, -5, 77), "setPriority -5 77", makeCodeReply(3, 13)},
      {makeSetLaunchDaemon(4, std::string("a.b"), true), "setLaunchDaemon a.b on", makeCodeReply(4, -1)},
      {makeSetLaunchDaemon(5, std::nullopt, false), "setLaunchDaemon <none> off", makeCodeReply(5, -1)},
      {makeFlushDNS(6), "flushDNS", makeCodeReply(6, 0)},
      {makeVersion(0xFFFFFFFFFFFFFFFFull), "version", makeVersionReply(0xFFFFFFFFFFFFFFFFull, "7")},
  };
  for (const auto& c : cases) {
    ScriptedService service;
    auto result = dispatch(service, c.request);
    EXPECT_TRUE(result.kept) << c.call;
    EXPECT_EQ(service.calls, std::vector<std::string>{c.call});
    EXPECT_EQ(result.replies, std::vector<Frame>{c.reply}) << c.call;
  }
}

TEST(RequestDispatcherTest, FramesThatEndTheConnectionCallNoHandler) {
  struct Case {
    Frame frame;
    const char* comment;
  };
  const Case cases[] = {
      {makeChallengeResponse(std::string(kNonceBytes, 'n')), "a second handshake frame"},
      {makeChallenge(std::string(kNonceBytes, 'n')), "a frame only the helper sends"},
      {makeCodeReply(1, 0), "a reply sent as a request"},
      {Frame{static_cast<FrameType>(0x16), 1, ""}, "the type after the last request"},
      {Frame{static_cast<FrameType>(0x00), 1, ""}, "type zero"},
      {Frame{FrameType::sendSignal, 1, std::string(7, '\0')}, "signal payload one byte short"},
      {Frame{FrameType::setPriority, 1, std::string(9, '\0')}, "priority payload one byte long"},
      {Frame{FrameType::setLaunchDaemon, 1, std::string("\x02\x01", 2)}, "enabled flag of 2"},
      {Frame{FrameType::version, 1, "x"}, "version with a payload"},
      {Frame{FrameType::sampleProcesses, 1, "x"}, "snapshot with a payload"},
      {Frame{FrameType::flushDNS, 1, "x"}, "flush with a payload"},
  };
  for (const auto& c : cases) {
    ScriptedService service;
    auto result = dispatch(service, c.frame);
    EXPECT_FALSE(result.kept) << c.comment;
    EXPECT_TRUE(service.calls.empty()) << c.comment;
    EXPECT_TRUE(result.replies.empty()) << c.comment;
  }
}

TEST(RequestDispatcherTest, AThrowingHandlerEndsTheConnectionWithoutAReply) {
  ScriptedService service;
  service.throwing = true;
  auto result = dispatch(service, makeFlushDNS(9));
  EXPECT_FALSE(result.kept);
  EXPECT_TRUE(result.replies.empty());
}

// A port that keeps what it was given: the head, and the body's buffer as it arrived.
class KeptPort final : public ReplyPort {
 public:
  std::vector<std::pair<std::string, std::string>> sends;
  bool open = true;
  bool room = true;
  bool wanted() override { return open; }
  bool hasRoom() override { return room; }

 private:
  void deliver(std::string head, std::string body) override { sends.emplace_back(std::move(head), std::move(body)); }
};

TEST(SnapshotReplyTest, TheDocumentGoesToThePortAsWrittenWithTheFrameHeaderBesideIt) {
  struct Case {
    std::optional<std::string> document;
    const char* comment;
  };
  const Case cases[] = {
      {std::string(200000, 'r'), "a document larger than any small-string buffer"},
      {std::string("[]"), "a short one"},
      {std::string(), "an empty one, still present"},
      {std::nullopt, "none: writing it failed"},
  };
  for (const auto& c : cases) {
    auto port = std::make_shared<KeptPort>();
    std::optional<std::string> document = c.document;
    const char* buffer = document ? document->data() : nullptr;
    SnapshotReply(port, 41)(std::move(document));
    ASSERT_EQ(port->sends.size(), 1u) << c.comment;
    const auto& [head, body] = port->sends[0];
    // Head and body together are the frame whole, as a client decodes it.
    EXPECT_EQ(head + body, encodeFrame(makeSnapshotReply(41, c.document))) << c.comment;
    EXPECT_EQ(body, c.document.value_or(std::string())) << c.comment;
    // Its own buffer, not a copy of it: the present byte went into the head instead.
    if (c.document && c.document->size() > 1000) {
      EXPECT_EQ(body.data(), buffer) << c.comment;
    }
  }
}

TEST(SnapshotReplyTest, ItsCopiesSendOnceAndAskTheirPortWhetherTheyAreWantedAndHaveRoom) {
  auto port = std::make_shared<KeptPort>();
  const SnapshotReply reply(port, 3);
  const SnapshotReply copy = reply;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the subject
  EXPECT_TRUE(copy.wanted());
  EXPECT_TRUE(copy.hasRoom());
  port->room = false;
  EXPECT_FALSE(reply.hasRoom());
  port->open = false;
  EXPECT_FALSE(copy.wanted());
  reply(std::string("[1]"));
  copy(std::string("[2]"));
  reply(std::nullopt);
  ASSERT_EQ(port->sends.size(), 1u);
  EXPECT_EQ(port->sends[0].second, "[1]");
  // One of no port sends nothing and stands for a reply nobody waits for.
  SnapshotReply none;
  EXPECT_FALSE(none);
  none(std::string("[]"));
}

TEST(SnapshotReplyTest, MadeFromACallbackItHandsOverTheDocumentAndWhatTheTestsSay) {
  std::vector<std::optional<std::string>> got;
  bool wanted = true;
  SnapshotReply reply([&](std::optional<std::string> json) { got.push_back(std::move(json)); }, [&] { return wanted; });
  EXPECT_TRUE(reply.hasRoom()) << "no room test: always room";
  wanted = false;
  EXPECT_FALSE(reply.wanted());
  reply(std::nullopt);
  reply(std::string("[]"));
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST(RequestDispatcherTest, EveryRequestTypeDecodesToTheRequestOfThatType) {
  for (int type = 0; type < 256; ++type) {
    auto frameType = static_cast<FrameType>(type);
    if (!isKnownFrameType(static_cast<std::uint8_t>(type)) || !isRequestType(frameType)) continue;
    // Every request decodes from some payload; the empty one, or the smallest valid one.
    std::string payload;
    if (frameType == FrameType::sendSignal || frameType == FrameType::setPriority) payload = std::string(8, '\0');
    if (frameType == FrameType::setLaunchDaemon) payload = std::string(2, '\0');
    auto decoded = decodeRequest(Frame{frameType, 1, payload});
    ASSERT_TRUE(decoded.ok()) << type;
    EXPECT_EQ(requestInfo(*decoded).frame, frameType);
    EXPECT_EQ(requestInfo(*decoded).control,
              frameType != FrameType::sampleProcesses && frameType != FrameType::version)
        << requestInfo(*decoded).name;
    EXPECT_EQ(findRequest(frameType), &requestInfo(*decoded));
    // And back: the request's own frame is the one it came in.
    EXPECT_EQ(encodeRequest(1, *decoded), (Frame{frameType, 1, payload}));
  }
}

}  // namespace
}  // namespace pelio
