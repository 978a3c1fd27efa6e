// The framed byte protocol between the helper and its client: frame layout, payload codecs, decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "HelperProtocol.h"
#include "Result.h"

namespace pelio {

// A frame on the wire: a 4-byte big-endian length (the bytes after it), a 1-byte type, an 8-byte
// big-endian request id, then the payload. Integers in payloads are big-endian two's complement.
enum class FrameType : std::uint8_t {
  challenge = 0x01,          // helper -> client, id 0, 16-byte nonce
  challengeResponse = 0x02,  // client -> helper, id 0, the same 16 bytes; the client's first frame
  sampleProcesses = 0x10,    // empty
  sendSignal = 0x11,         // i32 signal, i32 pid
  setPriority = 0x12,        // i32 priority, i32 pid
  setLaunchDaemon = 0x13,    // u8 enabled, u8 labelPresent, then the label's bytes when present
  flushDNS = 0x14,           // empty
  version = 0x15,            // empty
  snapshotReply = 0x90,      // u8 present, then the JSON bytes when present
  codeReply = 0x91,          // i32 reply code
  versionReply = 0x92,       // the version string's bytes
};

// Bytes of the length prefix.
inline constexpr std::size_t kFrameLengthBytes = 4;
// Bytes of type and request id, the least a length can count.
inline constexpr std::size_t kFrameHeaderBytes = 9;
inline constexpr std::size_t kNonceBytes = 16;
// Largest length (bytes after the prefix) of a frame the helper accepts from a client.
inline constexpr std::uint32_t kMaxRequestFrameBytes = 64u * 1024u;
// Largest length of a frame the client accepts from the helper.
inline constexpr std::uint32_t kMaxReplyFrameBytes = 256u * 1024u * 1024u;

// "/run/" + machService + "/socket": where a helper of that service listens when not handed a socket.
std::string socketPathFor(std::string_view machService);
// The socket path of this build's helper (HelperConstants::machService).
std::string defaultSocketPath();

// True for the eleven types above.
bool isKnownFrameType(std::uint8_t type);
// True for the six requests (0x10..0x15).
bool isRequestType(FrameType type);

struct Frame {
  FrameType type = FrameType::version;
  std::uint64_t requestId = 0;
  std::string payload;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// The frame's bytes, length prefix included. The payload must fit the 32-bit length (asserted).
std::string encodeFrame(const Frame& frame);
// The length prefix, type and request id alone: what goes before the payload's bytes.
std::string encodeFrameHeader(const Frame& frame);
// The same for a payload of payloadBytes, with room reserved for leadBytes bytes to follow.
std::string encodeFrameHeader(FrameType type, std::uint64_t requestId, std::size_t payloadBytes,
                              std::size_t leadBytes = 0);

// Whole frames, one per request and reply. Nonces must hold kNonceBytes bytes (asserted).
Frame makeChallenge(std::string_view nonce);
Frame makeChallengeResponse(std::string_view nonce);
Frame makeSampleProcesses(std::uint64_t requestId);
Frame makeSendSignal(std::uint64_t requestId, std::int32_t signal, std::int32_t pid);
Frame makeSetPriority(std::uint64_t requestId, std::int32_t priority, std::int32_t pid);
Frame makeSetLaunchDaemon(std::uint64_t requestId, const std::optional<std::string>& label, bool enabled);
Frame makeFlushDNS(std::uint64_t requestId);
Frame makeVersion(std::uint64_t requestId);
// Takes the document's buffer over rather than copying it.
Frame makeSnapshotReply(std::uint64_t requestId, std::optional<std::string> json);
// What goes before the document's bytes in the snapshot reply of json: the frame's header and the
// present byte. Sent beside the document, the document needs neither a copy nor a byte in front.
std::string snapshotReplyHead(std::uint64_t requestId, const std::optional<std::string>& json);
Frame makeCodeReply(std::uint64_t requestId, ReplyCode code);
Frame makeVersionReply(std::uint64_t requestId, std::string_view version);

struct SignalRequest {
  std::int32_t signal = 0;
  std::int32_t pid = 0;
  friend bool operator==(const SignalRequest&, const SignalRequest&) = default;
};

struct PriorityRequest {
  std::int32_t priority = 0;
  std::int32_t pid = 0;
  friend bool operator==(const PriorityRequest&, const PriorityRequest&) = default;
};

struct LaunchDaemonRequest {
  std::optional<std::string> label;  // nullopt: the label arrived as no string
  bool enabled = false;
  friend bool operator==(const LaunchDaemonRequest&, const LaunchDaemonRequest&) = default;
};

// Payload parsers. Each fails, with a message naming the fault, on a payload of the wrong size or a
// flag byte other than 0 or 1.
Result<std::string> parseNonce(std::string_view payload);
Status parseEmptyPayload(std::string_view payload);
Result<SignalRequest> parseSendSignal(std::string_view payload);
Result<PriorityRequest> parseSetPriority(std::string_view payload);
Result<LaunchDaemonRequest> parseSetLaunchDaemon(std::string_view payload);
Result<std::optional<std::string>> parseSnapshotReply(std::string_view payload);
// The same, taking the payload's bytes for the document rather than copying them (a large
// snapshot's are megabytes): the one byte before them moves out of the way.
Result<std::optional<std::string>> takeSnapshotReply(std::string&& payload);
Result<ReplyCode> parseCodeReply(std::string_view payload);
// Any bytes are a version; never fails.
Result<std::string> parseVersionReply(std::string_view payload);

// Frames from this size up are received into a payload buffer of their own length: snapshot
// replies of more than a few hundred processes, never a request (kMaxRequestFrameBytes).
inline constexpr std::size_t kLargeFrameBytes = 128 * 1024;
// Up to this size: the room is taken as soon as the length arrives, so a length that lies costs no
// more than this. Larger frames (snapshots of hundreds of thousands of processes) are buffered as
// they arrive, as small ones are.
inline constexpr std::size_t kLargestInPlaceFrameBytes = 64 * 1024 * 1024;

// Cuts a byte stream fed in chunks of any size into frames. The type byte is passed through as it
// came (check it with isKnownFrameType). Errors are sticky: once failed, feed() ignores its input
// and next() gives nothing. A frame of kLargeFrameBytes to kLargestInPlaceFrameBytes whose length
// has arrived gets a payload buffer of its own length at once: a reader that receives into space() writes the rest
// of it in place, and next() hands that buffer over, never copied or grown.
class FrameDecoder {
 public:
  enum class Failure : std::uint8_t {
    none = 0,
    oversize = 1,  // a length above the maximum, detected from the 4 length bytes alone
    tooShort = 2,  // a length below kFrameHeaderBytes
  };

  // maxFrameBytes bounds the length field (kMaxRequestFrameBytes or kMaxReplyFrameBytes).
  explicit FrameDecoder(std::uint32_t maxFrameBytes);

  // Called with the room of each payload received in place, once it is allocated and before any
  // byte of it is written: a reader can have its pages mapped in one go there, rather than a fault
  // at a time as the bytes arrive. Nothing is called by default.
  using RoomPreparer = void (*)(std::span<char> room);
  void prepareRoomWith(RoomPreparer prepare) { prepareRoom_ = prepare; }

  void feed(std::string_view bytes);
  // Where the stream's next bytes go when received in place: the rest of a large frame's payload,
  // else at least `least` bytes of room (least > 0). Write up to its size, then commit().
  std::span<char> space(std::size_t least);
  // Takes the first n bytes written into the last space() as fed.
  void commit(std::size_t n);
  // The next whole frame, or none when more bytes are needed or the stream failed.
  std::optional<Frame> next();

  Failure failure() const { return failure_; }
  bool failed() const { return failure_ != Failure::none; }
  // Bytes fed but not yet given out as frames.
  std::size_t bufferedBytes() const {
    return used_ - offset_ + (large_ ? kFrameLengthBytes + kFrameHeaderBytes + largeFilled_ : 0);
  }
  // True when no partial frame is buffered (a clean place for the stream to end).
  bool idle() const { return bufferedBytes() == 0; }

 private:
  void checkLength();
  // Moves a large frame whose length has arrived, and whose end has not, out of the buffer into a
  // payload of its own.
  void startLargeFrame();
  // A large frame is under way and not yet whole.
  bool largeOpen() const { return large_ && largeFilled_ < large_->payload.size(); }
  void failWith(Failure failure);

  std::uint32_t maxFrameBytes_;
  RoomPreparer prepareRoom_ = nullptr;
  // Fed bytes lie in buffer_ from offset_ to used_; the rest of it is room.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t offset_ = 0;
  std::size_t used_ = 0;
  // The large frame under way: its type, id and payload, filled up to largeFilled_.
  std::optional<Frame> large_;
  std::size_t largeFilled_ = 0;
  Failure failure_ = Failure::none;
};

// "oversize", "too short" or "none".
std::string_view describe(FrameDecoder::Failure failure);

}  // namespace pelio
