// The audit entries of control requests and refused connections.
#include "PelioHelper/AuditRecord.h"

#include <type_traits>
#include <utility>

#include "PelioPlatform/client/LocalSignals.h"
#include "PelioShared/Overloaded.h"
#include "PelioShared/WireSignal.h"

namespace pelio {
namespace {

// A signal by its name ("STOP") where it has one, else by its wire number as sent.
std::string signalText(std::int32_t number) {
  const auto signal = wireSignalOf(number);
  return signal ? std::string(nameOf(*signal)) : std::to_string(number);
}

std::string summaryOf(const Request& request) {
  return std::visit(
      Overloaded{
          [](const SignalRequest& r) {
            return "sendSignal " + signalText(r.signal) + " to pid " + std::to_string(r.pid);
          },
          [](const PriorityRequest& r) {
            return "setPriority " + std::to_string(r.priority) + " of pid " + std::to_string(r.pid);
          },
          [](const LaunchDaemonRequest& r) {
            return std::string(r.enabled ? "enable" : "disable") + " daemon " + r.label.value_or(std::string());
          },
          [](const auto& r) { return std::string(requestInfo<std::remove_cvref_t<decltype(r)>>().name); },
      },
      request);
}

// The entry of a connection that ended outside any request: "connection of pid P uid U cut: why".
platform::AuditEntry connectionEntry(const platform::PeerCredentials& credentials, const std::string& executable,
                                     std::string_view request, std::string_view decision, const std::string& reason) {
  platform::AuditEntry entry;
  entry.message = "connection of pid " + std::to_string(credentials.pid) + " uid " + std::to_string(credentials.uid) +
                  " " + std::string(decision) + ": " + reason;
  entry.fields = {{"PEER_PID", std::to_string(credentials.pid)},
                  {"PEER_UID", std::to_string(credentials.uid)},
                  {"PEER_EXE", executable},
                  {"REQUEST", std::string(request)},
                  {"DECISION", std::string(decision)},
                  {"REASON", reason}};
  return entry;
}

}  // namespace

AuditRecord::AuditRecord(const platform::ConnectionPeer& peer, const Request& request)
    : peerUid_(peer.credentials.uid), summary_(summaryOf(request)) {
  add("PEER_PID", std::to_string(peer.credentials.pid));
  add("PEER_UID", std::to_string(peer.credentials.uid));
  add("PEER_EXE", peer.executable);
  add("REQUEST", std::string(requestInfo(request).name));
  std::visit(Overloaded{
                 [&](const SignalRequest& r) {
                   add("SIGNAL", signalText(r.signal));
                   // The number the kernel is given for it here, which the wire's need not be.
                   const auto signal = wireSignalOf(r.signal);
                   const auto local = signal ? platform::localSignalNumber(nameOf(*signal)) : std::nullopt;
                   if (local) add("KERNEL_SIGNAL", std::to_string(*local));
                   add("TARGET_PID", std::to_string(r.pid));
                 },
                 [&](const PriorityRequest& r) {
                   add("PRIORITY", std::to_string(r.priority));
                   add("TARGET_PID", std::to_string(r.pid));
                 },
                 [&](const LaunchDaemonRequest& r) {
                   add("LABEL", r.label.value_or(std::string()));
                   add("ENABLED", r.enabled ? "1" : "0");
                 },
                 [](const auto&) {},
             },
             request);
}

void AuditRecord::target(std::uint32_t effectiveUid) { add("TARGET_UID", std::to_string(effectiveUid)); }

void AuditRecord::allowed(std::string_view reason) {
  decision_ = "allowed";
  reason_ = std::string(reason);
}

void AuditRecord::refused(std::string_view reason) {
  decision_ = "refused";
  reason_ = std::string(reason);
}

void AuditRecord::invalid(bool noTarget) {
  decision_ = noTarget ? "no target" : "invalid";
  reason_.clear();
}

void AuditRecord::dropped() {
  decision_ = "dropped";
  reason_ = "the client went away";
}

platform::AuditEntry AuditRecord::entry(std::optional<ReplyCode> reply) const {
  platform::AuditEntry entry;
  entry.fields = fields_;
  entry.fields.emplace_back("DECISION", decision_);
  if (!reason_.empty()) entry.fields.emplace_back("REASON", reason_);
  entry.fields.emplace_back("REPLY", reply ? std::to_string(*reply) : std::string("none"));
  entry.message = summary_ + " by uid " + std::to_string(peerUid_) + ": " + decision_ +
                  (reason_.empty() ? "" : " (" + reason_ + ")") +
                  (reply ? ", reply " + std::to_string(*reply) : ", no reply");
  return entry;
}

platform::AuditEntry refusalEntry(const platform::RefusedConnection& refusal) {
  return connectionEntry(refusal.credentials, refusal.executable, "admission", "refused", refusal.reason);
}

platform::AuditEntry cutEntry(const platform::CutConnection& cut) {
  return connectionEntry(cut.credentials, cut.executable, "connection", "cut", cut.reason);
}

}  // namespace pelio
