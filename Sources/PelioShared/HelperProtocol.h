// The request protocol between the helper and its client, and the fixed names both sides share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "PelioBuildConfig.h"

namespace pelio {

// Status of a control request: 0 for success, an errno value, or a tool's termination status
// (-1 when the tool did not start).
using ReplyCode = std::int32_t;

// The reply of a daemon or DNS request that was not authorized, no tool having run: a code no tool
// reply can be (a tool's exit status is 0 to 255, the signal that ended it 1 to 64, and -1 says it
// did not start). A signal or priority request that is not authorized gets EPERM, as the system
// call itself would.
inline constexpr ReplyCode kToolRequestNotAuthorized = -2;

// The reply of a DNS flush on a machine with no DNS cache to flush: neither the name service cache
// nor the resolver's tool is installed, so nothing ran and nothing needed to. Like -2, a code no
// tool reply can be.
inline constexpr ReplyCode kNoDnsCache = -3;

// Fixed strings, built at compile time from the maker's prefix and team ID.
struct HelperConstants {
  HelperConstants() = delete;

  // The client application's identifier; the other names derive from it.
  static constexpr std::string_view bundleIdentifier = PELIO_MAKER_PREFIX ".pelio";
  static constexpr std::string_view teamID = PELIO_TEAM_ID;

  static constexpr std::string_view machService = PELIO_MAKER_PREFIX ".pelio.helper";
  static constexpr std::string_view daemonPlist = PELIO_MAKER_PREFIX ".pelio.helper.plist";
  static constexpr std::string_view version = "1";
  static constexpr std::string_view clientRequirement =
      "identifier \"" PELIO_MAKER_PREFIX ".pelio\" and anchor apple generic and "
      "certificate leaf[subject.OU] = \"" PELIO_TEAM_ID "\"";
};

// The reply callback of a request whose work may wait its turn: besides sending the reply it tells
// whether anyone is still there to receive it, so queued work for a client that has gone can be
// skipped, and whether the connection has room for a large reply now, so that work can wait until
// the client has read what it was sent. Made from any callable (then always wanted, always with
// room), or from a callable and those tests.
template <class... Args>
class QueuedReply {
 public:
  using Send = std::function<void(Args...)>;
  using Wanted = std::function<bool()>;
  using Room = std::function<bool()>;

  QueuedReply() = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, QueuedReply> && std::is_invocable_v<F&, Args...>)
  QueuedReply(F send) : send_(std::move(send)) {}  // NOLINT: converts like the std::function it replaces
  QueuedReply(Send send, Wanted wanted, Room room = {})
      : send_(std::move(send)), wanted_(std::move(wanted)), room_(std::move(room)) {}

  void operator()(Args... args) const { send_(std::forward<Args>(args)...); }
  // False once the reply would reach nobody (its connection has ended); calling it is still allowed.
  bool wanted() const { return !wanted_ || wanted_(); }
  // False while replies sent earlier still wait to be read past the connection's budget.
  bool hasRoom() const { return !room_ || room_(); }
  // The room test alone, to pass on to a reply made from this one.
  const Room& roomTest() const { return room_; }
  explicit operator bool() const { return static_cast<bool>(send_); }

 private:
  Send send_;
  Wanted wanted_;
  Room room_;
};

// The six requests the helper serves. Each takes its reply callback last and calls it exactly once.
class PelioHelperProtocol {
 public:
  // The snapshot's JSON bytes; no buffer at all means writing the snapshot failed.
  using SnapshotReply = QueuedReply<std::optional<std::string>>;
  using CodeReply = std::function<void(ReplyCode code)>;
  using VersionReply = std::function<void(std::string version)>;

  virtual ~PelioHelperProtocol() = default;

  virtual void sampleProcesses(SnapshotReply reply) = 0;
  virtual void sendSignal(std::int32_t signal, std::int32_t pid, CodeReply reply) = 0;
  virtual void setPriority(std::int32_t priority, std::int32_t pid, CodeReply reply) = 0;
  // A label that arrived as no string is nullopt.
  virtual void setLaunchDaemon(std::optional<std::string> label, bool enabled, CodeReply reply) = 0;
  virtual void flushDNS(CodeReply reply) = 0;
  virtual void version(VersionReply reply) = 0;
};

}  // namespace pelio
