// The audit trail, on a platform without a system log: one line per entry on standard error.
#include "PelioPlatform/AuditLog.h"

#include "PelioPlatform/client/StandardStreams.h"

namespace pelio::platform {
namespace {

class StandardErrorAuditLog final : public AuditLog {
 public:
  void record(const AuditEntry& entry) override {
    writeStandardStream(StandardStream::error, formatAuditLine(entry) + "\n");
  }
};

}  // namespace

std::unique_ptr<AuditLog> makeAuditLog() { return std::make_unique<StandardErrorAuditLog>(); }

}  // namespace pelio::platform
