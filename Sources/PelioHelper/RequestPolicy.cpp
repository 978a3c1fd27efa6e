// The rules of who may ask what, one function per kind of request.
#include "PelioHelper/RequestPolicy.h"

#include "PelioHelper/RequestChecks.h"
#include "PelioShared/Overloaded.h"

namespace pelio {

ReplyCode notAuthorizedReply(const Request& request) {
  const bool runsTool =
      std::holds_alternative<LaunchDaemonRequest>(request) || std::holds_alternative<FlushDNSRequest>(request);
  return runsTool ? kToolRequestNotAuthorized : kNotAuthorized;
}
namespace {

constexpr std::string_view kRoot = "root";

bool isRoot(const PolicyPeer& peer) { return peer.uid == 0; }

// The steps a signal and a priority share once the request's own values have passed: the helper
// itself, a target that is gone, root, the peer's own right, else the authority.
template <typename PeerMay>
Decision decideOnProcess(const PolicyPeer& peer, std::int32_t pid, const std::optional<TargetFacts>& target,
                         PeerMay peerMay, std::string_view mayReason, std::string_view action,
                         std::pair<std::string, std::string> value) {
  // Never reached through the pipeline, which describes every target it is told of; refused
  // rather than decided on facts nobody read.
  if (!target) return Refuse{kNotAuthorized, "the target was not described"};
  // A stopped helper serves nobody and cannot be continued through itself.
  if (target->isHelper) return Refuse{kNotAuthorized, "the helper's own process"};
  // What the call itself would have answered (ESRCH for no such process); nothing was done.
  if (target->lookupError != 0) return Invalid{target->lookupError, true};
  if (isRoot(peer)) return Act{kRoot};
  if (peerMay(*target)) return Act{mayReason};
  return Ask{action,
             {{"pid", std::to_string(pid)}, {"name", target->name}, {"user", target->userName}, std::move(value)},
             true};
}

Decision decideSignal(const PolicyPeer& peer, const SignalRequest& request, const std::optional<TargetFacts>& target) {
  if (isRefusedSignalRequest(request.signal, request.pid)) return Invalid{kSignalRefused};
  // kill(2)'s rule: the sender's uid is the target's real or saved uid.
  auto peerMay = [&](const TargetFacts& f) { return peer.uid == f.realUid || peer.uid == f.savedUid; };
  return decideOnProcess(peer, request.pid, target, peerMay, "the peer may signal it itself", kSignalAction,
                         {"signal", std::to_string(request.signal)});
}

Decision decidePriority(const PolicyPeer& peer, const PriorityRequest& request,
                        const std::optional<TargetFacts>& target) {
  if (isRefusedPriorityRequest(request.priority, request.pid)) return Invalid{kPriorityRefused};
  // setpriority(2)'s rule for the owner (real or effective uid), and only upwards: raising the
  // nice value of one's own process is what anyone may do.
  auto peerMay = [&](const TargetFacts& f) {
    return (peer.uid == f.realUid || peer.uid == f.effectiveUid) && request.priority >= f.highestNice;
  };
  return decideOnProcess(peer, request.pid, target, peerMay, "the peer may set it itself", kPriorityAction,
                         {"nice", std::to_string(request.priority)});
}

Decision decideDaemon(const PolicyPeer& peer, const LaunchDaemonRequest& request) {
  const std::string label = request.label.value_or(std::string());
  if (!isAcceptableLabel(label)) return Invalid{kLabelRefused};
  if (isRoot(peer)) return Act{kRoot};
  return Ask{kDaemonAction, {{"label", label}, {"enabled", request.enabled ? "true" : "false"}}, true};
}

}  // namespace

std::optional<std::int32_t> targetOf(const Request& request) {
  if (const auto* signal = std::get_if<SignalRequest>(&request)) {
    if (!isRefusedSignalRequest(signal->signal, signal->pid)) return signal->pid;
  } else if (const auto* priority = std::get_if<PriorityRequest>(&request)) {
    if (!isRefusedPriorityRequest(priority->priority, priority->pid)) return priority->pid;
  }
  return std::nullopt;
}

Decision decide(const PolicyPeer& peer, const Request& request, const std::optional<TargetFacts>& target) {
  return std::visit(Overloaded{
                        [&](const VersionRequest&) -> Decision { return Act{"every client may ask"}; },
                        [&](const SampleProcessesRequest&) -> Decision {
                          // Other users' usage only to root, or to whom the authority grants it;
                          // the question never prompts.
                          if (isRoot(peer)) return Act{kRoot};
                          return Ask{kSnapshotAllAction, {}, false};
                        },
                        [&](const SignalRequest& r) { return decideSignal(peer, r, target); },
                        [&](const PriorityRequest& r) { return decidePriority(peer, r, target); },
                        [&](const LaunchDaemonRequest& r) { return decideDaemon(peer, r); },
                        [&](const FlushDNSRequest&) -> Decision {
                          if (isRoot(peer)) return Act{kRoot};
                          return Ask{kFlushDNSAction, {}, true};
                        },
                    },
                    request);
}

}  // namespace pelio
