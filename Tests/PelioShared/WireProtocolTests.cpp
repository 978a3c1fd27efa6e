// The frame codec: layout on the wire, payload round trips, chunked decoding and bad input.
#include "PelioShared/WireProtocol.h"

#include <gtest/gtest.h>

#include <cstring>

#include <random>

namespace pelio {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

const std::string kNonce = "0123456789abcdef";

TEST(WireProtocolTest, FrameLayoutIsLengthTypeIdPayloadBigEndian) {
  std::string wire = encodeFrame(makeSendSignal(0x0102030405060708ull, 15, -2));
  EXPECT_EQ(wire, bytes({0, 0, 0, 17,                                // 9 + 8 payload bytes
                         0x11,                                       // sendSignal
                         1, 2, 3, 4, 5, 6, 7, 8,                     // request id
                         0, 0, 0, 15,                                // signal
                         0xff, 0xff, 0xff, 0xfe}));                  // pid -2, two's complement
  EXPECT_EQ(encodeFrame(makeVersion(0)), bytes({0, 0, 0, 9, 0x15, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(WireProtocolTest, PayloadsHoldTheirFieldsExactly) {
  EXPECT_EQ(makeSetLaunchDaemon(1, std::string("a.b"), true).payload, bytes({1, 1, 'a', '.', 'b'}));
  EXPECT_EQ(makeSetLaunchDaemon(1, std::nullopt, false).payload, bytes({0, 0}));
  EXPECT_EQ(makeSetLaunchDaemon(1, std::string(), true).payload, bytes({1, 1}));
  EXPECT_EQ(makeSnapshotReply(1, std::nullopt).payload, bytes({0}));
  EXPECT_EQ(makeSnapshotReply(1, std::string("[]")).payload, bytes({1, '[', ']'}));
  EXPECT_EQ(makeCodeReply(1, -1).payload, bytes({0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(makeChallenge(kNonce).requestId, 0u);
  EXPECT_EQ(makeChallengeResponse(kNonce).payload, kNonce);
}

TEST(WireProtocolTest, EveryFrameSurvivesEncodeAndDecode) {
  const std::vector<Frame> frames = {
      makeChallenge(kNonce),
      makeChallengeResponse(kNonce),
      makeSampleProcesses(1),
      makeSendSignal(2, 9, 123),
      makeSetPriority(3, -20, 0x7fffffff),
      makeSetLaunchDaemon(4, std::string("org.example.d"), true),
      makeSetLaunchDaemon(5, std::nullopt, false),
      makeFlushDNS(6),
      makeVersion(~0ull),
      makeSnapshotReply(7, std::string(100000, 'j')),
      makeSnapshotReply(8, std::nullopt),
      makeCodeReply(9, -2147483647 - 1),
      makeVersionReply(10, "1"),
  };
  std::string stream;
  for (const auto& frame : frames) stream += encodeFrame(frame);
  FrameDecoder decoder(kMaxReplyFrameBytes);
  decoder.feed(stream);
  for (const auto& frame : frames) {
    auto decoded = decoder.next();
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, frame);
  }
  EXPECT_FALSE(decoder.next().has_value());
  EXPECT_TRUE(decoder.idle());

  // And each payload parses back to what built it.
  EXPECT_EQ(*parseNonce(frames[0].payload), kNonce);
  EXPECT_TRUE(parseEmptyPayload(frames[2].payload).ok());
  EXPECT_EQ(*parseSendSignal(frames[3].payload), (SignalRequest{9, 123}));
  EXPECT_EQ(*parseSetPriority(frames[4].payload), (PriorityRequest{-20, 0x7fffffff}));
  EXPECT_EQ(*parseSetLaunchDaemon(frames[5].payload), (LaunchDaemonRequest{std::string("org.example.d"), true}));
  EXPECT_EQ(*parseSetLaunchDaemon(frames[6].payload), (LaunchDaemonRequest{std::nullopt, false}));
  EXPECT_EQ(*parseSnapshotReply(frames[9].payload), std::optional<std::string>(std::string(100000, 'j')));
  EXPECT_EQ(*parseSnapshotReply(frames[10].payload), std::optional<std::string>());
  EXPECT_EQ(*parseCodeReply(frames[11].payload), -2147483647 - 1);
  EXPECT_EQ(*parseVersionReply(frames[12].payload), "1");
}

std::uint32_t getU32ForTest(std::string_view b) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 8 | static_cast<unsigned char>(b[3]);
}

// A reader that receives into the decoder's space gets a large frame's payload in the buffer it
// wrote it to, handed over without a copy, with the frames before and after it intact.
TEST(WireProtocolTest, DecoderReceivesALargeFrameInPlace) {
  const Frame before = makeCodeReply(1, 0);
  const Frame large = makeSnapshotReply(2, std::string(3 * kLargeFrameBytes + 5, '['));
  const Frame after = makeVersionReply(3, "1.2");
  const std::string stream = encodeFrame(before) + encodeFrame(large) + encodeFrame(after);
  FrameDecoder decoder(kMaxReplyFrameBytes);
  std::vector<Frame> decoded;
  const char* written = nullptr;
  for (std::size_t at = 0; at < stream.size();) {
    const std::span<char> room = decoder.space(1000);
    ASSERT_FALSE(room.empty());
    // The room of the large frame is its payload's rest, all of it.
    if (room.size() > 1000 && written == nullptr) written = room.data();
    const std::size_t n = std::min({room.size(), stream.size() - at, std::size_t{70000}});
    std::memcpy(room.data(), stream.data() + at, n);
    decoder.commit(n);
    at += n;
    while (auto frame = decoder.next()) decoded.push_back(std::move(*frame));
  }
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_EQ(decoded[0], before);
  EXPECT_TRUE(decoded[1] == large) << "the large frame came out with " << decoded[1].payload.size() << " bytes";
  EXPECT_EQ(decoded[2], after);
  ASSERT_NE(written, nullptr) << "the large frame was not given a payload of its own";
  EXPECT_GE(written, decoded[1].payload.data());
  EXPECT_LT(written, decoded[1].payload.data() + decoded[1].payload.size());
  EXPECT_TRUE(decoder.idle());
  // Its document keeps the same bytes, the flag byte before them gone.
  const char* document = decoded[1].payload.data();
  auto json = takeSnapshotReply(std::move(decoded[1].payload));
  ASSERT_TRUE(json && json->has_value());
  EXPECT_TRUE(**json == std::string(3 * kLargeFrameBytes + 5, '[')) << "a document of " << (*json)->size() << " bytes";
  EXPECT_EQ((*json)->data(), document);
}

// The preparer sees each payload received in place once, its whole room, and no other frame's.
std::vector<std::span<char>> preparedRooms;

TEST(WireProtocolTest, DecoderLetsTheReaderPrepareEachInPlacePayloadBeforeItIsWritten) {
  preparedRooms.clear();
  const Frame small = makeVersionReply(1, "1.2");
  const Frame large = makeSnapshotReply(2, std::string(2 * kLargeFrameBytes, '{'));
  const std::string stream = encodeFrame(small) + encodeFrame(large) + encodeFrame(small);
  FrameDecoder decoder(kMaxReplyFrameBytes);
  decoder.prepareRoomWith([](std::span<char> room) { preparedRooms.push_back(room); });
  std::vector<Frame> decoded;
  for (std::size_t at = 0; at < stream.size();) {
    const std::span<char> room = decoder.space(4096);
    const std::size_t n = std::min(room.size(), stream.size() - at);
    std::memcpy(room.data(), stream.data() + at, n);
    decoder.commit(n);
    at += n;
    while (auto frame = decoder.next()) decoded.push_back(std::move(*frame));
  }
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_TRUE(decoded[1] == large);
  ASSERT_EQ(preparedRooms.size(), 1u) << "only the large frame is received in place";
  EXPECT_EQ(preparedRooms[0].data(), decoded[1].payload.data()) << "the room is the payload handed over";
  EXPECT_EQ(preparedRooms[0].size(), decoded[1].payload.size());
}

// A length past the in-place limit takes no room at once: its bytes are buffered as they come.
TEST(WireProtocolTest, DecoderTakesNoRoomAtOnceForAFramePastTheInPlaceLimit) {
  std::string head = bytes({0x04, 0x00, 0x00, 0x01, 0x91, 0, 0, 0, 0, 0, 0, 0, 5});
  ASSERT_GT(getU32ForTest(head), kLargestInPlaceFrameBytes);
  FrameDecoder decoder(kMaxReplyFrameBytes);
  decoder.feed(head + std::string(1000, 'x'));
  EXPECT_FALSE(decoder.failed());
  EXPECT_EQ(decoder.bufferedBytes(), head.size() + 1000);
  EXPECT_LT(decoder.space(16).size(), std::size_t{1} << 20) << "the claimed length was taken at its word";
  EXPECT_FALSE(decoder.next());
}

// A large frame under way counts as buffered, so the stream may not end cleanly in it; and a bad
// length behind a whole one fails the stream once that one is given out.
TEST(WireProtocolTest, DecoderFailsBehindAWholeLargeFrame) {
  const Frame large = makeSnapshotReply(4, std::string(kLargeFrameBytes, 'x'));
  const std::string wire = encodeFrame(large);
  FrameDecoder decoder(kMaxReplyFrameBytes);
  decoder.feed(std::string_view(wire).substr(0, 100));
  EXPECT_FALSE(decoder.idle());
  EXPECT_EQ(decoder.bufferedBytes(), 100u);
  decoder.feed(std::string_view(wire).substr(100));
  decoder.feed(bytes({0, 0, 0, 3}));
  auto frame = decoder.next();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(*frame == large);
  EXPECT_TRUE(decoder.failed());
  EXPECT_EQ(decoder.failure(), FrameDecoder::Failure::tooShort);
  EXPECT_FALSE(decoder.next());
}

TEST(WireProtocolTest, DecoderGivesTheSameFramesWhateverTheChunkSizes) {
  std::vector<Frame> frames;
  for (std::uint64_t id = 1; id <= 200; ++id) {
    // Every fortieth a large frame, received into a payload of its own, sometimes right behind
    // another.
    if (id % 40 == 0 || id % 40 == 1) {
      frames.push_back(makeSnapshotReply(id, std::string(kLargeFrameBytes + id * 11, static_cast<char>('a' + id % 26))));
      continue;
    }
    frames.push_back(id % 3 == 0 ? makeSnapshotReply(id, std::string(id * 37, 'x')) : makeSetPriority(id, -3, 77));
  }
  std::string stream;
  for (const auto& frame : frames) stream += encodeFrame(frame);

  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    FrameDecoder decoder(kMaxReplyFrameBytes);
    std::vector<Frame> decoded;
    std::size_t at = 0;
    // Chunks of 1 byte up to a few frames, including splits inside the length prefix and chunks
    // that hold the end of a large frame and what follows it.
    std::uniform_int_distribution<std::size_t> size(1, round % 3 == 0 ? 7 : round % 3 == 1 ? 3000 : 400000);
    while (at < stream.size()) {
      std::size_t n = std::min(size(random), stream.size() - at);
      decoder.feed(std::string_view(stream).substr(at, n));
      at += n;
      while (auto frame = decoder.next()) decoded.push_back(std::move(*frame));
    }
    EXPECT_FALSE(decoder.failed());
    EXPECT_TRUE(decoded == frames) << decoded.size() << " frames of " << frames.size() << " came out whole";
  }
}

TEST(WireProtocolTest, OversizeIsDetectedFromTheLengthAloneAndIsSticky) {
  FrameDecoder decoder(kMaxRequestFrameBytes);
  // The length one past the limit: failed as soon as the four bytes are in, before any body.
  decoder.feed(bytes({0, 1, 0}));
  EXPECT_FALSE(decoder.failed());
  decoder.feed(bytes({1}));
  EXPECT_TRUE(decoder.failed());
  EXPECT_EQ(decoder.failure(), FrameDecoder::Failure::oversize);
  EXPECT_EQ(decoder.bufferedBytes(), 0u);
  // Whatever follows is ignored.
  decoder.feed(encodeFrame(makeVersion(1)));
  EXPECT_FALSE(decoder.next().has_value());
  EXPECT_EQ(decoder.failure(), FrameDecoder::Failure::oversize);
}

TEST(WireProtocolTest, FrameExactlyAtTheLimitIsAccepted) {
  FrameDecoder decoder(kMaxRequestFrameBytes);
  Frame frame{FrameType::version, 1, std::string(kMaxRequestFrameBytes - kFrameHeaderBytes, 'p')};
  decoder.feed(encodeFrame(frame));
  auto decoded = decoder.next();
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->payload.size(), kMaxRequestFrameBytes - kFrameHeaderBytes);
}

TEST(WireProtocolTest, GoodFramesBeforeABadLengthAreStillGiven) {
  FrameDecoder decoder(kMaxRequestFrameBytes);
  decoder.feed(encodeFrame(makeVersion(1)) + bytes({0, 0, 0, 3}));
  auto first = decoder.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->requestId, 1u);
  EXPECT_FALSE(decoder.next().has_value());
  EXPECT_EQ(decoder.failure(), FrameDecoder::Failure::tooShort);
}

TEST(WireProtocolTest, DecoderRejectsBadLengths) {
  struct Row {
    std::string input;
    FrameDecoder::Failure failure;
    const char* comment;
  };
  const Row rows[] = {
      {bytes({0, 0, 0, 0}), FrameDecoder::Failure::tooShort, "length 0: no room for type and id"},
      {bytes({0, 0, 0, 8, 0x15}), FrameDecoder::Failure::tooShort, "length 8: one byte short of the header"},
      {bytes({0xff, 0xff, 0xff, 0xff}), FrameDecoder::Failure::oversize, "length 4 GiB - 1"},
      {bytes({0, 1, 0, 1}), FrameDecoder::Failure::oversize, "length 64 KiB + 1 for a request decoder"},
      {bytes({0, 0, 0, 9, 0x15, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}), FrameDecoder::Failure::tooShort,
       "a good frame then a length 2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.comment);
    FrameDecoder decoder(kMaxRequestFrameBytes);
    decoder.feed(row.input);
    while (decoder.next()) {
    }
    EXPECT_EQ(decoder.failure(), row.failure);
  }
}

TEST(WireProtocolTest, IncompleteFramesWaitForMoreBytes) {
  std::string wire = encodeFrame(makeSetPriority(5, 1, 2));
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    FrameDecoder decoder(kMaxRequestFrameBytes);
    decoder.feed(wire.substr(0, cut));
    EXPECT_FALSE(decoder.next().has_value());
    EXPECT_FALSE(decoder.failed());
    EXPECT_EQ(decoder.idle(), cut == 0);
  }
}

TEST(WireProtocolTest, PayloadParsersRejectMalformedPayloads) {
  struct Row {
    bool parsed;
    const char* comment;
  };
  const Row rows[] = {
      {parseNonce(std::string(15, 'n')).ok(), "nonce of 15 bytes"},
      {parseNonce(std::string(17, 'n')).ok(), "nonce of 17 bytes"},
      {parseEmptyPayload("x").ok(), "an empty request with one byte"},
      {parseSendSignal(std::string(7, '\0')).ok(), "sendSignal of 7 bytes"},
      {parseSendSignal(std::string(9, '\0')).ok(), "sendSignal of 9 bytes"},
      {parseSetPriority("").ok(), "setPriority empty"},
      {parseSetLaunchDaemon("").ok(), "setLaunchDaemon empty"},
      {parseSetLaunchDaemon(bytes({1})).ok(), "setLaunchDaemon with the enabled byte only"},
      {parseSetLaunchDaemon(bytes({2, 1, 'a'})).ok(), "setLaunchDaemon enabled byte 2"},
      {parseSetLaunchDaemon(bytes({1, 0xff})).ok(), "setLaunchDaemon labelPresent byte 0xff"},
      {parseSetLaunchDaemon(bytes({1, 0, 'a'})).ok(), "setLaunchDaemon without a label but with bytes after"},
      {parseSnapshotReply("").ok(), "snapshotReply empty"},
      {parseSnapshotReply(bytes({2, '['})).ok(), "snapshotReply present byte 2"},
      {parseSnapshotReply(bytes({0, '['})).ok(), "snapshotReply without a buffer but with bytes after"},
      {parseCodeReply(std::string(3, '\0')).ok(), "codeReply of 3 bytes"},
      {parseCodeReply(std::string(5, '\0')).ok(), "codeReply of 5 bytes"},
  };
  for (const auto& row : rows) EXPECT_FALSE(row.parsed) << row.comment;

  // The smallest valid forms: a present but empty label, a present but empty document.
  EXPECT_EQ(*parseSetLaunchDaemon(bytes({0, 1})), (LaunchDaemonRequest{std::string(), false}));
  EXPECT_EQ(*parseSnapshotReply(bytes({1})), std::optional<std::string>(std::string()));
}

TEST(WireProtocolTest, KnowsWhichTypesExistAndWhichAreRequests) {
  int known = 0;
  for (int type = 0; type < 256; ++type) {
    if (isKnownFrameType(static_cast<std::uint8_t>(type))) ++known;
  }
  EXPECT_EQ(known, 11);
  EXPECT_FALSE(isKnownFrameType(0x00));
  EXPECT_FALSE(isKnownFrameType(0x16));
  EXPECT_FALSE(isKnownFrameType(0x93));
  EXPECT_TRUE(isRequestType(FrameType::sampleProcesses));
  EXPECT_TRUE(isRequestType(FrameType::version));
  EXPECT_FALSE(isRequestType(FrameType::challengeResponse));
  EXPECT_FALSE(isRequestType(FrameType::codeReply));
}

TEST(WireProtocolTest, DefaultSocketPathDerivesFromTheServiceName) {
  EXPECT_EQ(defaultSocketPath(), "/run/" + std::string(HelperConstants::machService) + "/socket");
  EXPECT_EQ(socketPathFor("org.example.other"), "/run/org.example.other/socket");
  EXPECT_EQ(defaultSocketPath(), socketPathFor(HelperConstants::machService));
}

}  // namespace
}  // namespace pelio
