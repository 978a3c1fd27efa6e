// Who may ask what: the decision on one request, as a value, from the peer's uid, the request and
// what is known of its target. Pure: no system call, no thread, no reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "PelioPlatform/Authority.h"
#include "PelioShared/HelperProtocol.h"
#include "PelioShared/Requests.h"

namespace pelio {

// The authority's actions, as the request table names them.
inline constexpr std::string_view kSignalAction = requestInfo<SignalRequest>().action;
inline constexpr std::string_view kPriorityAction = requestInfo<PriorityRequest>().action;
inline constexpr std::string_view kDaemonAction = requestInfo<LaunchDaemonRequest>().action;
inline constexpr std::string_view kFlushDNSAction = requestInfo<FlushDNSRequest>().action;
inline constexpr std::string_view kSnapshotAllAction = requestInfo<SampleProcessesRequest>().action;

// The reply of a signal or priority request the decision refuses (EPERM).
inline constexpr ReplyCode kNotAuthorized = 1;

// What a request that is not authorized gets: kNotAuthorized, or for a request that runs a tool
// kToolRequestNotAuthorized, which no tool's status can be taken for.
ReplyCode notAuthorizedReply(const Request& request);

// The asker, as pinned when it connected.
struct PolicyPeer {
  std::uint32_t uid = 0;
};

// What the pipeline found of the process a signal or priority request names.
struct TargetFacts {
  // The helper's own process: never opened, never a target.
  bool isHelper = false;
  // Nonzero when there is no such process to hold: the errno of looking for it (3, ESRCH).
  ReplyCode lookupError = 0;
  std::uint32_t realUid = 0;
  std::uint32_t effectiveUid = 0;
  std::uint32_t savedUid = 0;
  // The highest nice value of any of its threads.
  std::int32_t highestNice = 0;
  std::string name;      // for the authority's agent
  std::string userName;  // of effectiveUid, for the agent
};

// Do it; reason says why it needs no question.
struct Act {
  std::string_view reason;
  friend bool operator==(const Act&, const Act&) = default;
};
// Do not; reply code, for the reason given.
struct Refuse {
  ReplyCode code;
  std::string_view reason;
  friend bool operator==(const Refuse&, const Refuse&) = default;
};
// Ask the authority about action first, telling its agent details; only "allowed" allows. A
// snapshot's question never prompts, and its refusal is the peer's own view, not a refusal.
struct Ask {
  std::string_view action;
  platform::AuthorizationDetails details;
  bool interactive = true;
  friend bool operator==(const Ask&, const Ask&) = default;
};
// The request cannot be carried out as asked: its own values fail their checks, or (noTarget) the
// process it names does not exist. Reply code; nothing is asked or done.
struct Invalid {
  ReplyCode code;
  bool noTarget = false;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};

using Decision = std::variant<Act, Refuse, Ask, Invalid>;

// The PID whose process must be held and described before deciding: that of a signal or priority
// request that passes its own checks, none for every other request.
std::optional<std::int32_t> targetOf(const Request& request);

// The rules of docs/authorization.md. target is what was found of targetOf(request), none when it
// names none. A snapshot's Act shows every process's usage.
Decision decide(const PolicyPeer& peer, const Request& request, const std::optional<TargetFacts>& target);

}  // namespace pelio
