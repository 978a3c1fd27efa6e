// The machine's figures, on a platform that gives none: every one is missing.
#include "PelioPlatform/client/HostStatus.h"

namespace pelio::platform {
namespace {

class UnsupportedHostMonitor final : public HostMonitor {
 public:
  HostStatus read() override { return HostStatus{}; }
  std::optional<int> niceOf(std::int32_t) override { return std::nullopt; }
  bool reportsPower() const override { return false; }
};

}  // namespace

std::unique_ptr<HostMonitor> makeHostMonitor() { return std::make_unique<UnsupportedHostMonitor>(); }

}  // namespace pelio::platform
