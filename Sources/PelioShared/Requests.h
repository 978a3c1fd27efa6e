// The six requests of the protocol, declared once: each one's values as a struct, and one table
// row naming it, its frames, whether it acts on the system, its authority action and pelioctl's
// word for it. The dispatcher, the client, the audit trail, the policy check and pelioctl's help
// follow the table; a request added to Request without its row, its payload codec or a handler
// does not compile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "PelioBuildConfig.h"
#include "Result.h"
#include "WireProtocol.h"

namespace pelio {

// The requests with no values; the others are the payload structs of WireProtocol.h.
struct SampleProcessesRequest {
  friend bool operator==(const SampleProcessesRequest&, const SampleProcessesRequest&) = default;
};
struct FlushDNSRequest {
  friend bool operator==(const FlushDNSRequest&, const FlushDNSRequest&) = default;
};
struct VersionRequest {
  friend bool operator==(const VersionRequest&, const VersionRequest&) = default;
};

// One decoded request. Every place that handles requests visits it with one case per alternative
// (no catch-all), so a new request does not compile until each of them handles it.
using Request = std::variant<SampleProcessesRequest, SignalRequest, PriorityRequest, LaunchDaemonRequest,
                             FlushDNSRequest, VersionRequest>;

struct RequestInfo {
  std::string_view name;  // the protocol's name, also the audit trail's REQUEST
  FrameType frame;        // the frame that carries it
  FrameType reply;        // the frame that answers it
  // Acts on the system: decided per peer, asked of the authority when the peer may not do it
  // itself, and recorded.
  bool control;
  // The authority's action: what a control request asks; for a snapshot, whether it shows every
  // process's usage. Empty for none.
  std::string_view action;
  // pelioctl's command for it, its synopsis and its one-line summary.
  std::string_view command;
  std::string_view synopsis;
  std::string_view summary;
};

// In the order of Request's alternatives.
inline constexpr std::array kRequests = {
    RequestInfo{"sampleProcesses", FrameType::sampleProcesses, FrameType::snapshotReply, false,
                PELIO_MAKER_PREFIX ".pelio.helper.snapshot-all", "snapshot", "snapshot [--pretty] [--interval SECONDS]",
                "write a JSON snapshot of every process"},
    RequestInfo{"sendSignal", FrameType::sendSignal, FrameType::codeReply, true, PELIO_MAKER_PREFIX ".pelio.helper.signal",
                "signal", "signal SIGNAL PID | signal --list", "send a signal to a process"},
    RequestInfo{"setPriority", FrameType::setPriority, FrameType::codeReply, true,
                PELIO_MAKER_PREFIX ".pelio.helper.priority", "renice", "renice PRIORITY PID",
                "set a process's scheduling priority"},
    RequestInfo{"setLaunchDaemon", FrameType::setLaunchDaemon, FrameType::codeReply, true,
                PELIO_MAKER_PREFIX ".pelio.helper.daemon", "daemon", "daemon enable|disable LABEL",
                "enable or disable a system daemon"},
    RequestInfo{"flushDNS", FrameType::flushDNS, FrameType::codeReply, true, PELIO_MAKER_PREFIX ".pelio.helper.flush-dns",
                "flush-dns", "flush-dns", "flush the DNS caches"},
    RequestInfo{"version", FrameType::version, FrameType::versionReply, false, "", "version", "version",
                "print the helper's version"},
};

namespace detail {

template <typename R, std::size_t... I>
constexpr std::size_t indexIn(std::index_sequence<I...>) {
  std::size_t index = sizeof...(I);
  (void)((std::is_same_v<R, std::variant_alternative_t<I, Request>> ? (index = I, true) : false) || ...);
  return index;
}

constexpr bool framesAreDistinct() {
  for (std::size_t i = 0; i < kRequests.size(); ++i) {
    for (std::size_t j = i + 1; j < kRequests.size(); ++j) {
      if (kRequests[i].frame == kRequests[j].frame || kRequests[i].name == kRequests[j].name ||
          kRequests[i].command == kRequests[j].command) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace detail

static_assert(kRequests.size() == std::variant_size_v<Request>, "one row of kRequests per alternative of Request");
static_assert(detail::framesAreDistinct(), "each request has a request frame, a name and a command of its own");

// The row of request type R.
template <typename R>
constexpr const RequestInfo& requestInfo() {
  constexpr std::size_t index = detail::indexIn<R>(std::make_index_sequence<std::variant_size_v<Request>>{});
  static_assert(index < std::variant_size_v<Request>, "not a request");
  return kRequests[index];
}

// The row of the request held.
inline const RequestInfo& requestInfo(const Request& request) { return kRequests[request.index()]; }

// The row whose request frame is type, or none.
const RequestInfo* findRequest(FrameType type);

// The request a frame carries. Fails for a frame that is no request and for a payload that does not
// parse; either ends the connection it came on.
Result<Request> decodeRequest(const Frame& frame);

// The request's frame, as request requestId.
Frame encodeRequest(std::uint64_t requestId, const Request& request);

}  // namespace pelio
