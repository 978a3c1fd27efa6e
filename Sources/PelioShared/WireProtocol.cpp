// Encodes and decodes the helper's frames and their payloads.
#include "WireProtocol.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

namespace pelio {
namespace {

// The highest byte goes out first, as the wire wants on any host: 0x00000109 is appended as 00 00
// 01 09.
void putU32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void putU64(std::string& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// The cast to unsigned keeps the bit pattern, so -1 is written as ff ff ff ff and getI32 turns it
// back into -1.
void putI32(std::string& out, std::int32_t value) { putU32(out, static_cast<std::uint32_t>(value)); }

std::uint32_t getU32(std::string_view bytes) {
  std::uint32_t value = 0;
  // The cast to uint8_t matters where char is signed: a byte of 0x80 or more would otherwise be
  // sign-extended and set all the bits above it. The caller must have made sure that four bytes
  // are there.
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

std::uint64_t getU64(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

// Two's complement by definition of the wire; the conversion is well defined from C++20 on.
std::int32_t getI32(std::string_view bytes) { return static_cast<std::int32_t>(getU32(bytes)); }

// The first value lies at offset 0 and the second at offset 4, which is where parseSendSignal and
// parseSetPriority look for them, so the order of the arguments is part of the protocol.
std::string twoInts(std::int32_t first, std::int32_t second) {
  std::string payload;
  putI32(payload, first);
  putI32(payload, second);
  return payload;
}

Error sizeError(std::string_view what, std::size_t expected, std::size_t got) {
  return Error{0, std::string(what) + ": payload of " + std::to_string(got) + " bytes, expected " +
                      std::to_string(expected)};
}

// Accepting any non-zero byte as true would give one request several encodings, so 2 to 255 are
// errors. The byte is widened through uint8_t first, so that the message shows 255 and not -1.
Result<bool> flag(std::string_view what, char byte) {
  auto value = static_cast<std::uint8_t>(byte);
  if (value > 1) return Error{0, std::string(what) + ": flag byte " + std::to_string(value) + ", expected 0 or 1"};
  return value == 1;
}

}  // namespace

std::string socketPathFor(std::string_view machService) { return "/run/" + std::string(machService) + "/socket"; }

std::string defaultSocketPath() { return socketPathFor(HelperConstants::machService); }

bool isKnownFrameType(std::uint8_t type) {
  // Casting any byte is well defined, because FrameType has a fixed underlying type. A value that
  // matches no case, such as 0x16, leaves the switch and gives false.
  switch (static_cast<FrameType>(type)) {
    case FrameType::challenge:
    case FrameType::challengeResponse:
    case FrameType::sampleProcesses:
    case FrameType::sendSignal:
    case FrameType::setPriority:
    case FrameType::setLaunchDaemon:
    case FrameType::flushDNS:
    case FrameType::version:
    case FrameType::snapshotReply:
    case FrameType::codeReply:
    case FrameType::versionReply:
      return true;
  }
  return false;
}

bool isRequestType(FrameType type) {
  // No default: each type added to the protocol must be sorted here before this compiles.
  switch (type) {
    case FrameType::sampleProcesses:
    case FrameType::sendSignal:
    case FrameType::setPriority:
    case FrameType::setLaunchDaemon:
    case FrameType::flushDNS:
    case FrameType::version:
      return true;
    case FrameType::challenge:
    case FrameType::challengeResponse:
    case FrameType::snapshotReply:
    case FrameType::codeReply:
    case FrameType::versionReply:
      return false;
  }
  return false;
}

std::string encodeFrameHeader(FrameType type, std::uint64_t requestId, std::size_t payloadBytes,
                              std::size_t leadBytes) {
  // The length field also counts the type and request id, so the largest payload is nine bytes
  // short of the 32-bit maximum.
  assert(payloadBytes <= std::numeric_limits<std::uint32_t>::max() - kFrameHeaderBytes &&
         "payload fits the 32-bit length");
  std::string out;
  out.reserve(kFrameLengthBytes + kFrameHeaderBytes + leadBytes);
  // The length leaves out its own four bytes: for a sendSignal payload of 8 bytes it is 17, and
  // the whole frame takes 21 bytes.
  putU32(out, static_cast<std::uint32_t>(kFrameHeaderBytes + payloadBytes));
  out.push_back(static_cast<char>(type));
  putU64(out, requestId);
  return out;
}

std::string encodeFrameHeader(const Frame& frame) {
  return encodeFrameHeader(frame.type, frame.requestId, frame.payload.size());
}

std::string encodeFrame(const Frame& frame) {
  std::string out = encodeFrameHeader(frame);
  out.reserve(out.size() + frame.payload.size());
  out += frame.payload;
  return out;
}

Frame makeChallenge(std::string_view nonce) {
  assert(nonce.size() == kNonceBytes && "a nonce has 16 bytes");
  return Frame{FrameType::challenge, 0, std::string(nonce)};
}

Frame makeChallengeResponse(std::string_view nonce) {
  assert(nonce.size() == kNonceBytes && "a nonce has 16 bytes");
  return Frame{FrameType::challengeResponse, 0, std::string(nonce)};
}

Frame makeSampleProcesses(std::uint64_t requestId) { return Frame{FrameType::sampleProcesses, requestId, {}}; }

Frame makeSendSignal(std::uint64_t requestId, std::int32_t signal, std::int32_t pid) {
  return Frame{FrameType::sendSignal, requestId, twoInts(signal, pid)};
}

Frame makeSetPriority(std::uint64_t requestId, std::int32_t priority, std::int32_t pid) {
  return Frame{FrameType::setPriority, requestId, twoInts(priority, pid)};
}

Frame makeSetLaunchDaemon(std::uint64_t requestId, const std::optional<std::string>& label, bool enabled) {
  std::string payload;
  payload.push_back(enabled ? 1 : 0);
  // The second byte tells a missing label from an empty one: the payload of both is two bytes
  // long, but the byte is 0 for the first and 1 for the second.
  payload.push_back(label ? 1 : 0);
  if (label) payload += *label;
  return Frame{FrameType::setLaunchDaemon, requestId, std::move(payload)};
}

Frame makeFlushDNS(std::uint64_t requestId) { return Frame{FrameType::flushDNS, requestId, {}}; }

Frame makeVersion(std::uint64_t requestId) { return Frame{FrameType::version, requestId, {}}; }

Frame makeSnapshotReply(std::uint64_t requestId, std::optional<std::string> json) {
  // No document is the single byte 0, while an empty document is the single byte 1, so the
  // receiver can tell the two apart.
  if (!json) return Frame{FrameType::snapshotReply, requestId, std::string(1, '\0')};
  // In place: the writer's buffer usually has the byte to spare, so this moves, never allocates.
  json->insert(json->begin(), '\1');
  return Frame{FrameType::snapshotReply, requestId, std::move(*json)};
}

std::string snapshotReplyHead(std::uint64_t requestId, const std::optional<std::string>& json) {
  // The length announced covers the document too, although only the present byte is appended here.
  // For a document of 100 bytes the payload counts 101 and the length field holds 110, while the
  // head itself is 14 bytes. The document's bytes must follow directly on the stream, or the
  // receiver takes whatever comes next for them.
  std::string head = encodeFrameHeader(FrameType::snapshotReply, requestId, 1 + (json ? json->size() : 0), 1);
  head.push_back(json ? '\1' : '\0');
  return head;
}

Frame makeCodeReply(std::uint64_t requestId, ReplyCode code) {
  std::string payload;
  putI32(payload, code);
  return Frame{FrameType::codeReply, requestId, std::move(payload)};
}

Frame makeVersionReply(std::uint64_t requestId, std::string_view version) {
  return Frame{FrameType::versionReply, requestId, std::string(version)};
}

Result<std::string> parseNonce(std::string_view payload) {
  if (payload.size() != kNonceBytes) return sizeError("nonce", kNonceBytes, payload.size());
  return std::string(payload);
}

Status parseEmptyPayload(std::string_view payload) {
  if (!payload.empty()) return sizeError("request", 0, payload.size());
  return success();
}

Result<SignalRequest> parseSendSignal(std::string_view payload) {
  if (payload.size() != 8) return sizeError("sendSignal", 8, payload.size());
  return SignalRequest{getI32(payload), getI32(payload.substr(4))};
}

Result<PriorityRequest> parseSetPriority(std::string_view payload) {
  if (payload.size() != 8) return sizeError("setPriority", 8, payload.size());
  return PriorityRequest{getI32(payload), getI32(payload.substr(4))};
}

Result<LaunchDaemonRequest> parseSetLaunchDaemon(std::string_view payload) {
  if (payload.size() < 2) return Error{0, "setLaunchDaemon: payload of " + std::to_string(payload.size()) +
                                              " bytes, expected at least 2"};
  auto enabled = flag("setLaunchDaemon enabled", payload[0]);
  if (!enabled) return enabled.error();
  auto present = flag("setLaunchDaemon labelPresent", payload[1]);
  if (!present) return present.error();
  LaunchDaemonRequest request;
  request.enabled = *enabled;
  if (*present) {
    // With the present byte set, nothing after it is a valid, empty label, not a missing one.
    request.label = std::string(payload.substr(2));
  } else if (payload.size() != 2) {
    // Bytes after a label flag of 0 contradict the flag, so the request is refused rather than the
    // bytes dropped.
    return sizeError("setLaunchDaemon without a label", 2, payload.size());
  }
  return request;
}

Result<std::optional<std::string>> parseSnapshotReply(std::string_view payload) {
  if (payload.empty()) return Error{0, "snapshotReply: empty payload, expected at least 1 byte"};
  auto present = flag("snapshotReply present", payload[0]);
  if (!present) return present.error();
  if (!*present) {
    if (payload.size() != 1) return sizeError("snapshotReply without a buffer", 1, payload.size());
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::string(payload.substr(1)));
}

Result<std::optional<std::string>> takeSnapshotReply(std::string&& payload) {
  // Only a present byte of 1 has a buffer worth keeping. The empty payload, the 0 byte and a bad
  // flag all go to the copying parser, so both functions give the same results and the same
  // errors.
  if (payload.empty() || payload[0] != '\1') return parseSnapshotReply(std::string_view(payload));
  // The remaining bytes shift down by one within the same buffer, so the string handed over needs
  // no second allocation.
  payload.erase(0, 1);
  return std::optional<std::string>(std::move(payload));
}

Result<ReplyCode> parseCodeReply(std::string_view payload) {
  if (payload.size() != 4) return sizeError("codeReply", 4, payload.size());
  return getI32(payload);
}

Result<std::string> parseVersionReply(std::string_view payload) { return std::string(payload); }

FrameDecoder::FrameDecoder(std::uint32_t maxFrameBytes) : maxFrameBytes_(maxFrameBytes) {}

void FrameDecoder::feed(std::string_view bytes) {
  // One pass may take less than the whole input: the room ends with a large frame's payload, and
  // the next pass puts the rest into the buffer. The room is never empty, so each pass moves on,
  // and a failure found by commit ends the loop.
  while (!failed() && !bytes.empty()) {
    const std::span<char> room = space(bytes.size());
    const std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    commit(n);
    bytes.remove_prefix(n);
  }
}

std::span<char> FrameDecoder::space(std::size_t least) {
  // Once the large frame is whole, what follows it is buffered behind it.
  if (largeOpen()) return std::span<char>(large_->payload).subspan(largeFilled_);
  // A request for no room still gets one byte, so that a reader looping on space() and commit()
  // can go forward.
  if (least == 0) least = 1;
  // Drop what was already given out before growing, so a long stream does not accumulate.
  if (offset_ > 0 && (offset_ == used_ || offset_ >= used_ / 2)) {
    // Waiting until about half is consumed keeps the moving cheap, as roughly no more bytes are
    // moved than were given out. The ranges can overlap, hence memmove: with offset_ 2 and used_
    // 5, three bytes move down by two. A span from an earlier space() no longer points at the
    // right place after this.
    std::memmove(buffer_.get(), buffer_.get() + offset_, used_ - offset_);
    used_ -= offset_;
    offset_ = 0;
  }
  if (capacity_ - used_ < least) {
    // Left uninitialised: the room is written by the reader before it is read, and zeroing it
    // first would touch every page of a buffer most replies never fill.
    const std::size_t capacity = std::max(used_ + least, capacity_ * 2);
    std::unique_ptr<char[]> grown(new char[capacity]);
    // On the first allocation buffer_ is still null, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (used_ > 0) std::memcpy(grown.get(), buffer_.get(), used_);
    buffer_ = std::move(grown);
    capacity_ = capacity;
  }
  return std::span<char>(buffer_.get() + used_, capacity_ - used_);
}

void FrameDecoder::commit(std::size_t n) {
  if (failed() || n == 0) return;
  if (largeOpen()) {
    // The count is capped at the payload's size, so largeFilled_ never passes the end and
    // largeOpen() turns false exactly when the frame is whole.
    largeFilled_ = std::min(largeFilled_ + n, large_->payload.size());
    return;
  }
  used_ = std::min(used_ + n, capacity_);
  // Behind a whole large frame, the next one is looked at once that one is given out.
  if (large_) return;
  // The order matters: startLargeFrame allocates by the length field and relies on checkLength
  // having refused one above the limit.
  checkLength();
  if (!failed()) startLargeFrame();
}

// Everything buffered is dropped, a partly received large frame included. bufferedBytes() is then
// 0 and idle() is true, so a caller must ask failed() to tell a broken stream from a clean end.
void FrameDecoder::failWith(Failure failure) {
  failure_ = failure;
  buffer_.reset();
  capacity_ = 0;
  offset_ = 0;
  used_ = 0;
  large_.reset();
  largeFilled_ = 0;
}

void FrameDecoder::checkLength() {
  // While large_ is set, the bytes in buffer_ belong to the frame behind it, and their length is
  // checked once next() has given the large one out.
  if (failed() || large_ || bufferedBytes() < kFrameLengthBytes) return;
  std::uint32_t length = getU32(std::string_view(buffer_.get() + offset_, kFrameLengthBytes));
  // A length of 9 is a frame with an empty payload and passes; 8 could not hold the type and
  // request id. A length equal to the maximum passes too.
  if (length < kFrameHeaderBytes) {
    failWith(Failure::tooShort);
  } else if (length > maxFrameBytes_) {
    failWith(Failure::oversize);
  }
}

void FrameDecoder::startLargeFrame() {
  constexpr std::size_t kHead = kFrameLengthBytes + kFrameHeaderBytes;
  // Type and id are read below and the buffer is then emptied, so all 13 head bytes must be in
  // before the frame can move out.
  if (large_ || used_ - offset_ < kHead) return;
  const std::string_view rest = std::string_view(buffer_.get() + offset_, used_ - offset_);
  const std::uint32_t length = getU32(rest);
  // Checked against the limit already; a frame that is all here is cut out as any other.
  if (length < kLargeFrameBytes || length > kLargestInPlaceFrameBytes || rest.size() - kFrameLengthBytes >= length) return;
  Frame frame;
  frame.type = static_cast<FrameType>(static_cast<std::uint8_t>(rest[kFrameLengthBytes]));
  frame.requestId = getU64(rest.substr(kFrameLengthBytes + 1));
  const std::size_t payloadBytes = length - kFrameHeaderBytes;
  frame.payload.reserve(payloadBytes);
  // The room is allocated and not yet written: its pages can be mapped before resize fills it.
  if (prepareRoom_) prepareRoom_(std::span<char>(frame.payload.data(), payloadBytes));
  // The reserve above already made this much room, so the string does not reallocate here and the
  // pages prepared are the ones that get filled.
  frame.payload.resize(payloadBytes);
  // Every byte buffered belongs to this frame, which has not ended yet.
  const std::string_view arrived = rest.substr(kHead);
  // This fits because the frame is known to be incomplete: with a length of 200009 and 4109 bytes
  // buffered, 4096 payload bytes are copied into 200000, and space() then offers the other 195904.
  std::memcpy(frame.payload.data(), arrived.data(), arrived.size());
  largeFilled_ = arrived.size();
  large_ = std::move(frame);
  // The buffer is now empty but keeps its capacity for the frames that follow.
  offset_ = 0;
  used_ = 0;
}

std::optional<Frame> FrameDecoder::next() {
  if (failed()) return std::nullopt;
  // A large frame came before anything in buffer_, so it must be given out first to keep the
  // stream's order, and nothing is given out while it is incomplete.
  if (large_) {
    if (largeFilled_ < large_->payload.size()) return std::nullopt;
    std::optional<Frame> frame = std::move(large_);
    // Moving from an optional leaves it engaged, and checkLength and startLargeFrame do nothing
    // while large_ is set, so it has to be cleared before they run.
    large_.reset();
    largeFilled_ = 0;
    // What arrived behind it, as after any frame.
    checkLength();
    if (!failed()) startLargeFrame();
    return frame;
  }
  if (bufferedBytes() < kFrameLengthBytes) return std::nullopt;
  std::string_view rest = std::string_view(buffer_.get() + offset_, used_ - offset_);
  std::uint32_t length = getU32(rest);
  // The four prefix bytes are known to be there, so the subtraction cannot wrap. The length has
  // passed checkLength by now and is at least 9, which keeps the reads of type and id below inside
  // the frame.
  if (rest.size() - kFrameLengthBytes < length) return std::nullopt;
  Frame frame;
  frame.type = static_cast<FrameType>(static_cast<std::uint8_t>(rest[kFrameLengthBytes]));
  frame.requestId = getU64(rest.substr(kFrameLengthBytes + 1));
  // The payload is copied out, so the frame stays valid when the buffer is later moved, replaced
  // or released.
  frame.payload = std::string(rest.substr(kFrameLengthBytes + kFrameHeaderBytes, length - kFrameHeaderBytes));
  offset_ += kFrameLengthBytes + length;
  // Starting again at the front when all is consumed spares space() a move.
  if (offset_ == used_) {
    offset_ = 0;
    used_ = 0;
  }
  // The following frame's length may already be in; reject it now rather than on the next feed,
  // and give a large one its own buffer.
  checkLength();
  if (!failed()) startLargeFrame();
  // If the check just made failed on the following frame, this one is still returned whole, and it
  // is the next call that gives nothing.
  return frame;
}

std::string_view describe(FrameDecoder::Failure failure) {
  switch (failure) {
    case FrameDecoder::Failure::none:
      return "none";
    case FrameDecoder::Failure::oversize:
      return "oversize";
    case FrameDecoder::Failure::tooShort:
      return "too short";
  }
  return "unknown";
}

}  // namespace pelio
