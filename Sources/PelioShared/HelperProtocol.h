// The request protocol between the helper and its client, and the fixed names both sides share.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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

// One request's way back to its peer, given by whoever delivered the request (the endpoint, per
// request). It sends one reply frame at most: the first send goes, later ones do nothing. The frame
// is head (its header and any leading bytes of its payload) followed by body, whose buffer goes out
// as it is, never copied.
class ReplyPort {
 public:
  ReplyPort() = default;
  ReplyPort(const ReplyPort&) = delete;
  ReplyPort& operator=(const ReplyPort&) = delete;
  virtual ~ReplyPort();

  void send(std::string head, std::string body) {
    if (!sent_.exchange(true)) deliver(std::move(head), std::move(body));
  }
  // False once the reply would reach nobody (its connection has ended); sending is still allowed.
  virtual bool wanted() { return true; }
  // False while replies sent earlier still wait to be read past the connection's budget.
  virtual bool hasRoom() { return true; }
  bool sent() const { return sent_.load(); }

 protected:
  virtual void deliver(std::string head, std::string body) = 0;

 private:
  std::atomic<bool> sent_{false};
};

// A port that hands what it sends to deliver, wanted and with room as the tests say (none: always):
// for callers in the same process (tests, benchmarks) that want the reply itself.
using PortDelivery = std::function<void(std::string head, std::string body)>;
std::shared_ptr<ReplyPort> makeCallbackPort(PortDelivery deliver, std::function<bool()> wanted = {},
                                            std::function<bool()> room = {});

// The reply of a snapshot request, whose work may wait its turn: sends the document straight to the
// request's port, and tells whether anyone is still there to receive it (so queued work for a
// client that has gone can be skipped) and whether the connection has room for a large reply now
// (so that work can wait until the client has read what it was sent). Copies share the port, so
// the reply goes out once however often it is called.
class SnapshotReply {
 public:
  using Send = std::function<void(std::optional<std::string>)>;
  using Test = std::function<bool()>;

  SnapshotReply() = default;
  SnapshotReply(std::shared_ptr<ReplyPort> port, std::uint64_t requestId)
      : port_(std::move(port)), requestId_(requestId) {}
  // A reply to a callable, always wanted and with room unless told otherwise: for callers in the
  // same process (tests, benchmarks) that want the document itself.
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, SnapshotReply> &&
             std::is_invocable_v<F&, std::optional<std::string>>)
  SnapshotReply(F send) : SnapshotReply(Send(std::move(send)), Test{}, Test{}) {}  // NOLINT: converts like a callback
  SnapshotReply(Send send, Test wanted, Test room = {});

  // Sends the document, or a reply saying none could be written (nullopt). The document's buffer
  // is sent as it is.
  void operator()(std::optional<std::string> json) const;
  bool wanted() const { return !port_ || port_->wanted(); }
  bool hasRoom() const { return !port_ || port_->hasRoom(); }
  explicit operator bool() const { return static_cast<bool>(port_); }

 private:
  std::shared_ptr<ReplyPort> port_;
  std::uint64_t requestId_ = 0;
};

// The six requests the helper serves. Each takes its reply callback last and calls it exactly once.
class PelioHelperProtocol {
 public:
  // The snapshot's JSON bytes; no buffer at all means writing the snapshot failed.
  using SnapshotReply = pelio::SnapshotReply;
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
