// The admission steps of every connection, and the record of those refused.
#include "PelioHelper/HelperAdmission.h"

#include "PelioHelper/AuditRecord.h"
#include "PelioShared/HelperProtocol.h"

namespace pelio {

bool HelperAdmission::shouldAcceptNewConnection(platform::Listener& listener, platform::Connection& connection) {
  (void)listener;
  // The requirement is bound before resume, so even the peer's first message is checked.
  connection.setCodeSigningRequirement(HelperConstants::clientRequirement);
  connection.setRequestSink(&sink_);
  connection.resume();
  return true;
}

void HelperAdmission::connectionRefused(const platform::RefusedConnection& refusal) {
  if (audit_ != nullptr) audit_->record(refusalEntry(refusal));
}

void HelperAdmission::connectionCut(const platform::CutConnection& cut) {
  if (audit_ != nullptr) audit_->record(cutEntry(cut));
}

}  // namespace pelio
