// Request frames turned into calls of the helper protocol, and their replies into frames.
#pragma once

#include <cstdint>
#include <functional>
#include <variant>

#include "HelperProtocol.h"
#include "Result.h"
#include "WireProtocol.h"

namespace pelio {

// The requests with no arguments; the others are the payload structs of WireProtocol.h.
struct SampleProcessesRequest {
  friend bool operator==(const SampleProcessesRequest&, const SampleProcessesRequest&) = default;
};
struct FlushDNSRequest {
  friend bool operator==(const FlushDNSRequest&, const FlushDNSRequest&) = default;
};
struct VersionRequest {
  friend bool operator==(const VersionRequest&, const VersionRequest&) = default;
};

// One decoded request. Every place that handles requests visits this variant or switches over
// FrameType without a default, so a new request does not compile until each of them handles it.
using Request = std::variant<SampleProcessesRequest, SignalRequest, PriorityRequest, LaunchDaemonRequest,
                             FlushDNSRequest, VersionRequest>;

// Sends one reply frame. The endpoint makes it send once at most, and nothing once the connection
// has gone, so handlers may call it from any thread at any time; wanted() turns false then, so
// work queued for the reply may be skipped.
using ReplySender = QueuedReply<Frame>;

// The request a frame carries. Fails for a frame that is no request and for a payload that does not
// parse; either ends the connection it came on.
Result<Request> decodeRequest(const Frame& frame);

// The frame type that carries the request.
FrameType requestType(const Request& request);

// "sampleProcesses", "sendSignal", ... : the protocol's name of the request.
std::string_view requestName(const Request& request);

// True for the four requests that act on the system (signal, priority, daemon, DNS).
bool isControlRequest(const Request& request);

// The reply callbacks of request requestId: each sends its reply frame through send. The snapshot's
// is wanted as long as send is.
PelioHelperProtocol::CodeReply codeReplyTo(std::uint64_t requestId, const ReplySender& send);
PelioHelperProtocol::SnapshotReply snapshotReplyTo(std::uint64_t requestId, const ReplySender& send);
PelioHelperProtocol::VersionReply versionReplyTo(std::uint64_t requestId, const ReplySender& send);

// Calls the handler of the request on object; its reply goes out through send as the reply frame
// of requestId. False, with nothing sent, when the handler threw (which ends the connection).
bool callHandler(PelioHelperProtocol& object, Request request, std::uint64_t requestId, const ReplySender& send);

// decodeRequest, then callHandler. False for a frame that must end the connection.
bool dispatchRequest(PelioHelperProtocol& object, const Frame& frame, const ReplySender& send);

}  // namespace pelio
