// Fuzzes the frame decoder on a byte stream carried through a real socket pair in chosen chunk sizes.
//
// Input layout: byte 0 picks the frame limit (bit 7: reply limit, else request limit) and how many
// chunk-size bytes follow (low three bits, plus one); those bytes give the sizes of the writes, in
// turn; the rest is the stream. The stream is written into one end of a Unix stream socket pair a
// chunk at a time and read from the other end with the endpoint's own receive and sender check
// into a FrameDecoder, as a connection's reader does.
// The frames and the failure must match a plain reading of the whole stream, whatever the chunks,
// and every payload that its parser accepts must encode back to the same frame.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "PelioPlatform/client/UniqueFd.h"
#include "PelioPlatform/linux/PeerSocket.h"
#include "PelioShared/WireProtocol.h"

namespace {

using pelio::Frame;
using pelio::FrameDecoder;
using pelio::FrameType;
using pelio::fuzz::check;
using pelio::platform::PeerCredentials;
using pelio::platform::UniqueFd;
namespace platform = pelio::platform;

// One socket pair for the whole run; every iteration drains what it wrote. The reading end asks
// for the sender's credentials with every chunk, as the endpoint's connections do.
struct SocketPair {
  UniqueFd writer;
  UniqueFd reader;
  PeerCredentials self;
  SocketPair() {
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    writer.reset(fds[0]);
    reader.reset(fds[1]);
    check(platform::setSocketOption(reader.get(), SOL_SOCKET, SO_PASSCRED, 1).ok(), "SO_PASSCRED");
    self = PeerCredentials{::getpid(), ::getuid(), ::getgid()};
  }
};

SocketPair& sockets() {
  static SocketPair pair;
  return pair;
}

// Reads exactly `count` bytes, in reads of at most readSize bytes, through the endpoint's receive
// call, feeding each chunk to decoder once its sender checks out.
void receiveInto(const SocketPair& pair, std::size_t count, std::size_t readSize, FrameDecoder& decoder,
                 std::vector<Frame>& frames) {
  char buffer[512];
  while (count > 0) {
    std::size_t want = std::min({count, readSize, sizeof buffer});
    auto chunk = platform::receiveChunk(pair.reader.get(), buffer, want);
    check(chunk.ok() && chunk->bytes > 0 && chunk->bytes <= want, "a chunk arrives on the socket pair");
    check(platform::chunkIsFrom(*chunk, pair.self, -1), "every chunk carries this process's credentials");
    count -= chunk->bytes;
    decoder.feed(std::string_view(buffer, chunk->bytes));
    while (auto frame = decoder.next()) frames.push_back(std::move(*frame));
    check(!decoder.failed() || decoder.bufferedBytes() == 0, "a failed decoder holds no bytes");
  }
}

std::uint32_t lengthAt(std::string_view bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

struct Reading {
  std::vector<std::string> frames;  // each frame's bytes, length prefix included
  FrameDecoder::Failure failure = FrameDecoder::Failure::none;
  std::size_t leftover = 0;  // bytes of a frame not yet complete
};

// The stream read the obvious way, all at once.
Reading readWhole(std::string_view stream, std::uint32_t maxFrameBytes) {
  Reading reading;
  while (stream.size() >= pelio::kFrameLengthBytes) {
    std::uint32_t length = lengthAt(stream);
    if (length < pelio::kFrameHeaderBytes) {
      reading.failure = FrameDecoder::Failure::tooShort;
      return reading;
    }
    if (length > maxFrameBytes) {
      reading.failure = FrameDecoder::Failure::oversize;
      return reading;
    }
    if (stream.size() - pelio::kFrameLengthBytes < length) break;
    reading.frames.emplace_back(stream.substr(0, pelio::kFrameLengthBytes + length));
    stream.remove_prefix(pelio::kFrameLengthBytes + length);
  }
  reading.leftover = stream.size();
  return reading;
}

// A payload its parser accepts must be what the matching constructor makes of the parsed value.
void checkPayload(const Frame& frame) {
  auto type = static_cast<std::uint8_t>(frame.type);
  if (!pelio::isKnownFrameType(type)) return;
  check(pelio::isRequestType(frame.type) == (type >= 0x10 && type <= 0x15), "request types are 0x10..0x15");
  std::optional<Frame> rebuilt;
  switch (frame.type) {
    case FrameType::challenge:
    case FrameType::challengeResponse:
      if (auto nonce = pelio::parseNonce(frame.payload)) {
        check(nonce->size() == pelio::kNonceBytes, "a nonce has 16 bytes");
        rebuilt = frame.type == FrameType::challenge ? pelio::makeChallenge(*nonce) : pelio::makeChallengeResponse(*nonce);
        rebuilt->requestId = frame.requestId;  // the constructors always write id 0
      }
      break;
    case FrameType::sampleProcesses:
    case FrameType::flushDNS:
    case FrameType::version:
      if (pelio::parseEmptyPayload(frame.payload)) {
        rebuilt = frame.type == FrameType::sampleProcesses ? pelio::makeSampleProcesses(frame.requestId)
                  : frame.type == FrameType::flushDNS      ? pelio::makeFlushDNS(frame.requestId)
                                                           : pelio::makeVersion(frame.requestId);
      }
      break;
    case FrameType::sendSignal:
      if (auto request = pelio::parseSendSignal(frame.payload)) {
        rebuilt = pelio::makeSendSignal(frame.requestId, request->signal, request->pid);
      }
      break;
    case FrameType::setPriority:
      if (auto request = pelio::parseSetPriority(frame.payload)) {
        rebuilt = pelio::makeSetPriority(frame.requestId, request->priority, request->pid);
      }
      break;
    case FrameType::setLaunchDaemon:
      if (auto request = pelio::parseSetLaunchDaemon(frame.payload)) {
        rebuilt = pelio::makeSetLaunchDaemon(frame.requestId, request->label, request->enabled);
      }
      break;
    case FrameType::snapshotReply:
      if (auto json = pelio::parseSnapshotReply(frame.payload)) {
        rebuilt = pelio::makeSnapshotReply(frame.requestId, *json);
      }
      break;
    case FrameType::codeReply:
      if (auto code = pelio::parseCodeReply(frame.payload)) {
        rebuilt = pelio::makeCodeReply(frame.requestId, *code);
      }
      break;
    case FrameType::versionReply: {
      auto version = pelio::parseVersionReply(frame.payload);
      check(version.ok(), "any bytes are a version");
      rebuilt = pelio::makeVersionReply(frame.requestId, *version);
      break;
    }
  }
  if (rebuilt) check(*rebuilt == frame, "an accepted payload encodes back to the same frame");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t chunkCount = (data[0] & 0x07) + 1;
  std::uint32_t maxFrameBytes = (data[0] & 0x80) ? pelio::kMaxReplyFrameBytes : pelio::kMaxRequestFrameBytes;
  if (size < 1 + chunkCount) return 0;
  const std::uint8_t* chunkSizes = data + 1;
  std::string_view stream(reinterpret_cast<const char*>(data + 1 + chunkCount), size - 1 - chunkCount);

  FrameDecoder decoder(maxFrameBytes);
  std::vector<Frame> frames;
  SocketPair& pair = sockets();
  std::size_t offset = 0;
  for (std::size_t turn = 0; offset < stream.size(); ++turn) {
    // Sizes 1..256; the size after this one also bounds the reads, so reads split writes too.
    std::size_t chunk = std::min<std::size_t>(chunkSizes[turn % chunkCount] + 1u, stream.size() - offset);
    std::size_t readSize = chunkSizes[(turn + 1) % chunkCount] + 1u;
    check(platform::sendAll(pair.writer.get(), stream.data() + offset, chunk).ok(), "send on the socket pair");
    receiveInto(pair, chunk, readSize, decoder, frames);
    offset += chunk;
  }

  Reading expected = readWhole(stream, maxFrameBytes);
  check(decoder.failure() == expected.failure, "the failure matches a reading of the whole stream");
  check(frames.size() == expected.frames.size(), "as many frames as in a reading of the whole stream");
  for (std::size_t i = 0; i < frames.size(); ++i) {
    check(pelio::encodeFrame(frames[i]) == expected.frames[i], "each frame encodes back to its bytes");
    checkPayload(frames[i]);
  }
  if (!decoder.failed()) {
    check(decoder.bufferedBytes() == expected.leftover, "the partial frame stays buffered");
    check(decoder.idle() == (expected.leftover == 0), "idle exactly when no partial frame is buffered");
  }
  check(!decoder.next().has_value(), "nothing more once drained");
  return 0;
}
