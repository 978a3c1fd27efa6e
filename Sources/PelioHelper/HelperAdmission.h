// How the helper takes each new connection: the client's requirement, then its requests to the sink.
#pragma once

#include "PelioPlatform/AuditLog.h"
#include "PelioPlatform/Endpoint.h"

namespace pelio {

class HelperAdmission final : public platform::ListenerDelegate {
 public:
  // Not owned; both must outlive the listener. A null audit log records nothing.
  HelperAdmission(platform::RequestSink& sink, platform::AuditLog* audit) : sink_(sink), audit_(audit) {}

  // Binds the client requirement, hands the connection's requests to the sink, resumes it; always true.
  bool shouldAcceptNewConnection(platform::Listener& listener, platform::Connection& connection) override;
  // Records the refusal in the audit log.
  void connectionRefused(const platform::RefusedConnection& refusal) override;
  // Records the cut and its reason in the audit log.
  void connectionCut(const platform::CutConnection& cut) override;

 private:
  platform::RequestSink& sink_;
  platform::AuditLog* audit_;
};

}  // namespace pelio
