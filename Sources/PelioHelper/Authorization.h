// Who may ask what: the decision on each request of a connection, between its decoding and its handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "PelioPlatform/AuditLog.h"
#include "PelioPlatform/Authority.h"
#include "PelioPlatform/Endpoint.h"
#include "PelioPlatform/SystemCalls.h"
#include "PelioShared/HelperProtocol.h"

namespace pelio {

class Helper;

// The authority's actions, named after the maker's prefix.
inline constexpr std::string_view kSignalAction = PELIO_MAKER_PREFIX ".pelio.helper.signal";
inline constexpr std::string_view kPriorityAction = PELIO_MAKER_PREFIX ".pelio.helper.priority";
inline constexpr std::string_view kDaemonAction = PELIO_MAKER_PREFIX ".pelio.helper.daemon";
inline constexpr std::string_view kFlushDNSAction = PELIO_MAKER_PREFIX ".pelio.helper.flush-dns";
inline constexpr std::string_view kSnapshotAllAction = PELIO_MAKER_PREFIX ".pelio.helper.snapshot-all";

// The reply of every request the decision refuses (EPERM).
inline constexpr ReplyCode kNotAuthorized = 1;

struct AuthorizationOptions {
  // How long a control request may wait for the authority, a person typing a password included.
  std::chrono::milliseconds interactiveTimeout{std::chrono::minutes(2)};
  // How long a snapshot may wait to learn whether it shows every process's usage.
  std::chrono::milliseconds snapshotTimeout{std::chrono::seconds(5)};
  // How long the answer on every process's usage holds for a connection.
  std::chrono::milliseconds snapshotDecisionLifetime{std::chrono::seconds(5)};
  // Requests of one connection waiting for the authority at once; past it a request is refused
  // (a snapshot shows only the peer's own usage).
  std::size_t maxPendingChecks = 4;
};

// The rules, on the uid pinned when the peer connected:
// - root may do everything, and every peer may ask for the version;
// - a signal needs no question when the peer's uid is the target's real or saved uid (kill(2)'s
//   rule); a priority none when the peer's uid is the target's real or effective uid and the value
//   is not below the nice value of any of its threads; daemons and DNS always ask;
// - everything else is asked of the authority, off the connection's thread; only "allowed" allows;
// - the helper's own process is never a target, not even for root;
// - a snapshot shows the usage of other users' processes only to root and to a peer the authority
//   grants kSnapshotAllAction.
// Requests the handler refuses by its own checks go straight to it (its code is the reply). The
// target is held by a pidfd from before the decision until the act. Every control request is
// recorded with its decision and reply; snapshots and versions are not.
class Authorizer final : public platform::RequestGate {
 public:
  // Nothing is owned; all must outlive every session. A null authority refuses every question,
  // a null audit log records nothing.
  Authorizer(Helper& helper, platform::SystemCalls& systemCalls, platform::Authority* authority,
             platform::AuditLog* audit, AuthorizationOptions options = {});

  std::unique_ptr<platform::RequestSession> openSession(const platform::ConnectionPeer& peer) override;

  // Records a connection closed before it was admitted.
  void recordRefusal(const platform::RefusedConnection& refusal);

  struct Context {
    Helper& helper;
    platform::SystemCalls& systemCalls;
    platform::Authority* authority;
    platform::AuditLog* audit;
    AuthorizationOptions options;
  };

 private:
  Context context_;
};

}  // namespace pelio
