// Requests turned into calls of the helper protocol, and their replies into frames.
#pragma once

#include <cstdint>
#include <functional>
#include <variant>

#include "HelperProtocol.h"
#include "Requests.h"
#include "Result.h"
#include "WireProtocol.h"

namespace pelio {

// Sends one reply frame. The endpoint makes it send once at most, and nothing once the connection
// has gone, so handlers may call it from any thread at any time; wanted() turns false then, so
// work queued for the reply may be skipped.
using ReplySender = QueuedReply<Frame>;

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
