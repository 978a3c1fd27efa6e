// The audit entry of one control request, and of a connection refused before admission: their
// fields and their words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "PelioPlatform/AuditLog.h"
#include "PelioPlatform/Endpoint.h"
#include "PelioShared/HelperProtocol.h"
#include "PelioShared/RequestDispatcher.h"

namespace pelio {

// Filled in as the request is decided, then turned into its entry once the reply is known.
class AuditRecord {
 public:
  // Who asked what: PEER_PID, PEER_UID, PEER_EXE, REQUEST, the request's own values (SIGNAL,
  // PRIORITY, LABEL, ENABLED) and for a process request TARGET_PID.
  AuditRecord(const platform::ConnectionPeer& peer, const Request& request);

  // TARGET_UID: the effective uid of the process held.
  void target(std::uint32_t effectiveUid);

  // The decision: DECISION and REASON.
  void allowed(std::string_view reason);
  void refused(std::string_view reason);
  // The handler's own checks answered, or (noTarget) the process named does not exist.
  void invalid(bool noTarget);
  // The client went away while the authority was asked.
  void dropped();

  // The entry with its REPLY, the code sent back or none.
  platform::AuditEntry entry(std::optional<ReplyCode> reply) const;

 private:
  void add(std::string key, std::string value) { fields_.emplace_back(std::move(key), std::move(value)); }

  std::uint32_t peerUid_;
  std::string summary_;  // "sendSignal 15 to pid 4242"
  std::vector<std::pair<std::string, std::string>> fields_;
  std::string decision_ = "undecided";
  std::string reason_;
};

// The entry of a connection closed before it was admitted.
platform::AuditEntry refusalEntry(const platform::RefusedConnection& refusal);

// The entry of an admitted connection the helper cut (REQUEST=connection, DECISION=cut, REASON why).
platform::AuditEntry cutEntry(const platform::CutConnection& cut);

}  // namespace pelio
