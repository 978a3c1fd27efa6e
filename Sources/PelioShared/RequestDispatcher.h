// Requests turned into calls of the helper protocol, and their replies into frames.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <variant>

#include "HelperProtocol.h"
#include "Requests.h"
#include "Result.h"
#include "WireProtocol.h"

namespace pelio {

// Sends the one reply frame of a request through its port. The endpoint's port sends once at most,
// and nothing once the connection has gone, so handlers may call it from any thread at any time;
// wanted() turns false then, so work queued for the reply may be skipped. Copies share the port.
class ReplySender {
 public:
  using Send = std::function<void(Frame)>;
  using Test = std::function<bool()>;

  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<ReplyPort> port) : port_(std::move(port)) {}
  // A sender to a callable that takes the frame whole, always wanted and with room unless told
  // otherwise: for sessions' tests, which look at the frames.
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, ReplySender> && std::is_invocable_v<F&, Frame>)
  ReplySender(F send) : ReplySender(Send(std::move(send)), Test{}, Test{}) {}  // NOLINT: converts like a callback
  ReplySender(Send send, Test wanted, Test room = {});

  void operator()(Frame frame) const;
  bool wanted() const { return !port_ || port_->wanted(); }
  bool hasRoom() const { return !port_ || port_->hasRoom(); }
  // The port itself, for a reply that writes its frame straight to it (the snapshot's).
  const std::shared_ptr<ReplyPort>& port() const { return port_; }
  explicit operator bool() const { return static_cast<bool>(port_); }

 private:
  std::shared_ptr<ReplyPort> port_;
};

// The reply callbacks of request requestId: each sends its reply frame through send. The snapshot's
// writes to send's port itself, so it is wanted and has room as long as send does.
PelioHelperProtocol::CodeReply codeReplyTo(std::uint64_t requestId, const ReplySender& send);
PelioHelperProtocol::SnapshotReply snapshotReplyTo(std::uint64_t requestId, const ReplySender& send);
PelioHelperProtocol::VersionReply versionReplyTo(std::uint64_t requestId, const ReplySender& send);

// Calls the handler of the request on object; its reply goes out through send as the reply frame
// of requestId. False, with nothing sent, when the handler threw (which ends the connection).
bool callHandler(PelioHelperProtocol& object, Request request, std::uint64_t requestId, const ReplySender& send);

// decodeRequest, then callHandler. False for a frame that must end the connection.
bool dispatchRequest(PelioHelperProtocol& object, const Frame& frame, const ReplySender& send);

}  // namespace pelio
