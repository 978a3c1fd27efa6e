// The call of each request's handler, and its reply as a frame.
#include "RequestDispatcher.h"

#include <string>
#include <utility>

#include "Overloaded.h"

namespace pelio {

PelioHelperProtocol::CodeReply codeReplyTo(std::uint64_t id, const ReplySender& send) {
  return [send, id](ReplyCode code) { send(makeCodeReply(id, code)); };
}

PelioHelperProtocol::SnapshotReply snapshotReplyTo(std::uint64_t id, const ReplySender& send) {
  return PelioHelperProtocol::SnapshotReply(
      [send, id](std::optional<std::string> json) { send(makeSnapshotReply(id, std::move(json))); },
      [send] { return send.wanted(); }, send.roomTest());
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
  if (!request) return false;
  return callHandler(object, std::move(*request), frame.requestId, send);
}

}  // namespace pelio
