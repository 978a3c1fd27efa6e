// The requests' frames: finding a request's row, and each request's payload both ways.
#include "Requests.h"

#include <string>

#include "Overloaded.h"

namespace pelio {
namespace {

template <typename T>
Result<Request> noValues(std::string_view payload) {
  if (auto parsed = parseEmptyPayload(payload); !parsed) return parsed.error();
  return Request(std::in_place_type<T>);
}

template <typename T>
Result<Request> lift(Result<T> parsed) {
  if (!parsed) return parsed.error();
  return Request(std::move(*parsed));
}

// One overload per request: a request without one does not compile.
Result<Request> parsePayload(std::type_identity<SampleProcessesRequest>, std::string_view payload) {
  return noValues<SampleProcessesRequest>(payload);
}
Result<Request> parsePayload(std::type_identity<SignalRequest>, std::string_view payload) {
  return lift(parseSendSignal(payload));
}
Result<Request> parsePayload(std::type_identity<PriorityRequest>, std::string_view payload) {
  return lift(parseSetPriority(payload));
}
Result<Request> parsePayload(std::type_identity<LaunchDaemonRequest>, std::string_view payload) {
  return lift(parseSetLaunchDaemon(payload));
}
Result<Request> parsePayload(std::type_identity<FlushDNSRequest>, std::string_view payload) {
  return noValues<FlushDNSRequest>(payload);
}
Result<Request> parsePayload(std::type_identity<VersionRequest>, std::string_view payload) {
  return noValues<VersionRequest>(payload);
}

template <std::size_t I>
Result<Request> parseAs(std::string_view payload) {
  return parsePayload(std::type_identity<std::variant_alternative_t<I, Request>>{}, payload);
}

// The parser of each request, in the order of Request's alternatives.
template <std::size_t... I>
constexpr auto parsers(std::index_sequence<I...>) {
  return std::array<Result<Request> (*)(std::string_view), sizeof...(I)>{&parseAs<I>...};
}

constexpr auto kParsers = parsers(std::make_index_sequence<std::variant_size_v<Request>>{});

}  // namespace

const RequestInfo* findRequest(FrameType type) {
  for (const RequestInfo& info : kRequests) {
    if (info.frame == type) return &info;
  }
  return nullptr;
}

Result<Request> decodeRequest(const Frame& frame) {
  if (!isKnownFrameType(static_cast<std::uint8_t>(frame.type))) {
    return Error{0, "unknown frame type " + std::to_string(static_cast<unsigned>(frame.type))};
  }
  const RequestInfo* info = findRequest(frame.type);
  if (info == nullptr) {
    return Error{0, "frame type " + std::to_string(static_cast<unsigned>(frame.type)) + " is no request"};
  }
  return kParsers[static_cast<std::size_t>(info - kRequests.data())](frame.payload);
}

Frame encodeRequest(std::uint64_t id, const Request& request) {
  return std::visit(Overloaded{
                        [&](const SampleProcessesRequest&) { return makeSampleProcesses(id); },
                        [&](const SignalRequest& r) { return makeSendSignal(id, r.signal, r.pid); },
                        [&](const PriorityRequest& r) { return makeSetPriority(id, r.priority, r.pid); },
                        [&](const LaunchDaemonRequest& r) { return makeSetLaunchDaemon(id, r.label, r.enabled); },
                        [&](const FlushDNSRequest&) { return makeFlushDNS(id); },
                        [&](const VersionRequest&) { return makeVersion(id); },
                    },
                    request);
}

}  // namespace pelio
