// Decoding of request frames and the call of their handlers.
#include "RequestDispatcher.h"

#include <string>
#include <utility>

#include "Overloaded.h"

namespace pelio {
namespace {

template <typename T>
Result<Request> lift(Result<T> parsed) {
  if (!parsed) return parsed.error();
  return Request(std::move(*parsed));
}

template <typename T>
Result<Request> emptyRequest(std::string_view payload) {
  if (auto parsed = parseEmptyPayload(payload); !parsed) return parsed.error();
  return Request(std::in_place_type<T>);
}

}  // namespace

Result<Request> decodeRequest(const Frame& frame) {
  if (!isKnownFrameType(static_cast<std::uint8_t>(frame.type))) {
    return Error{0, "unknown frame type " + std::to_string(static_cast<unsigned>(frame.type))};
  }
  // No default: a frame type added to the protocol must be placed here before this compiles.
  switch (frame.type) {
    case FrameType::sampleProcesses:
      return emptyRequest<SampleProcessesRequest>(frame.payload);
    case FrameType::sendSignal:
      return lift(parseSendSignal(frame.payload));
    case FrameType::setPriority:
      return lift(parseSetPriority(frame.payload));
    case FrameType::setLaunchDaemon:
      return lift(parseSetLaunchDaemon(frame.payload));
    case FrameType::flushDNS:
      return emptyRequest<FlushDNSRequest>(frame.payload);
    case FrameType::version:
      return emptyRequest<VersionRequest>(frame.payload);
    case FrameType::challenge:
    case FrameType::challengeResponse:
    case FrameType::snapshotReply:
    case FrameType::codeReply:
    case FrameType::versionReply:
      break;
  }
  return Error{0, "frame type " + std::to_string(static_cast<unsigned>(frame.type)) + " is no request"};
}

FrameType requestType(const Request& request) {
  return std::visit(Overloaded{
                        [](const SampleProcessesRequest&) { return FrameType::sampleProcesses; },
                        [](const SignalRequest&) { return FrameType::sendSignal; },
                        [](const PriorityRequest&) { return FrameType::setPriority; },
                        [](const LaunchDaemonRequest&) { return FrameType::setLaunchDaemon; },
                        [](const FlushDNSRequest&) { return FrameType::flushDNS; },
                        [](const VersionRequest&) { return FrameType::version; },
                    },
                    request);
}

std::string_view requestName(const Request& request) {
  return std::visit(Overloaded{
                        [](const SampleProcessesRequest&) { return std::string_view("sampleProcesses"); },
                        [](const SignalRequest&) { return std::string_view("sendSignal"); },
                        [](const PriorityRequest&) { return std::string_view("setPriority"); },
                        [](const LaunchDaemonRequest&) { return std::string_view("setLaunchDaemon"); },
                        [](const FlushDNSRequest&) { return std::string_view("flushDNS"); },
                        [](const VersionRequest&) { return std::string_view("version"); },
                    },
                    request);
}

bool isControlRequest(const Request& request) {
  return std::visit(Overloaded{
                        [](const SampleProcessesRequest&) { return false; },
                        [](const SignalRequest&) { return true; },
                        [](const PriorityRequest&) { return true; },
                        [](const LaunchDaemonRequest&) { return true; },
                        [](const FlushDNSRequest&) { return true; },
                        [](const VersionRequest&) { return false; },
                    },
                    request);
}

PelioHelperProtocol::CodeReply codeReplyTo(std::uint64_t id, const ReplySender& send) {
  return [send, id](ReplyCode code) { send(makeCodeReply(id, code)); };
}

PelioHelperProtocol::SnapshotReply snapshotReplyTo(std::uint64_t id, const ReplySender& send) {
  return PelioHelperProtocol::SnapshotReply(
      [send, id](std::optional<std::string> json) { send(makeSnapshotReply(id, std::move(json))); },
      [send] { return send.wanted(); });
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
