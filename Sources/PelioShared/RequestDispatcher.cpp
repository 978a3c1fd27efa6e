// The call of each request's handler, and its reply as a frame.
#include "RequestDispatcher.h"

#include <string>
#include <utility>

#include "Overloaded.h"

namespace pelio {

ReplySender::ReplySender(Send send, Test wanted, Test room) {
  if (!send) return;
  port_ = makeCallbackPort(
      [send = std::move(send)](std::string head, std::string body) {
        // Cut back into a frame: the header's type and id, then what follows it, then the body.
        Frame frame;
        frame.type = static_cast<FrameType>(static_cast<std::uint8_t>(head[kFrameLengthBytes]));
        for (std::size_t i = 0; i < 8; ++i) {
          frame.requestId = (frame.requestId << 8) | static_cast<std::uint8_t>(head[kFrameLengthBytes + 1 + i]);
        }
        frame.payload = head.substr(kFrameLengthBytes + kFrameHeaderBytes);
        frame.payload += body;
        send(std::move(frame));
      },
      std::move(wanted), std::move(room));
}

void ReplySender::operator()(Frame frame) const {
  if (!port_) return;
  std::string head = encodeFrameHeader(frame);
  port_->send(std::move(head), std::move(frame.payload));
}

PelioHelperProtocol::CodeReply codeReplyTo(std::uint64_t id, const ReplySender& send) {
  return [send, id](ReplyCode code) { send(makeCodeReply(id, code)); };
}

PelioHelperProtocol::SnapshotReply snapshotReplyTo(std::uint64_t id, const ReplySender& send) {
  return PelioHelperProtocol::SnapshotReply(send.port(), id);
}

PelioHelperProtocol::VersionReply versionReplyTo(std::uint64_t id, const ReplySender& send) {
  return [send, id](std::string text) { send(makeVersionReply(id, text)); };
}

bool callHandler(PelioHelperProtocol& object, Request request, std::uint64_t id, const ReplySender& send) {
  // Handlers must not throw; if one does, only its connection ends.
  try {
    std::visit(Overloaded{
                   [&](SampleProcessesRequest&) { object.sampleProcesses(snapshotReplyTo(id, send)); },
                   [&](SignalRequest& r) { object.sendSignal(r.signal, r.pid, codeReplyTo(id, send)); },
                   [&](PriorityRequest& r) { object.setPriority(r.priority, r.pid, codeReplyTo(id, send)); },
                   [&](LaunchDaemonRequest& r) {
                     object.setLaunchDaemon(std::move(r.label), r.enabled, codeReplyTo(id, send));
                   },
                   [&](FlushDNSRequest&) { object.flushDNS(codeReplyTo(id, send)); },
                   [&](VersionRequest&) { object.version(versionReplyTo(id, send)); },
               },
               request);
    return true;
  } catch (...) {
    return false;
  }
}

bool dispatchRequest(PelioHelperProtocol& object, const Frame& frame, const ReplySender& send) {
  auto request = decodeRequest(frame);
  // The decoding error's text is dropped here, so a caller that wants to report it has to call
  // decodeRequest itself.
  if (!request) return false;
  return callHandler(object, std::move(*request), frame.requestId, send);
}

}  // namespace pelio
