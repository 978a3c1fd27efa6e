// The signal and priority calls, on a platform that has none: every process is out of reach.
#include "PelioPlatform/SystemCalls.h"

#include <cerrno>

#include "PelioPlatform/client/unsupported/Unsupported.h"

namespace pelio::platform {
namespace {

class UnsupportedSystemCalls final : public SystemCalls {
 public:
  std::int32_t processId() override { return 0; }
  Result<ProcessHandle> openProcess(std::int32_t pid) override {
    return unsupported("open process " + std::to_string(pid));
  }
  Result<ProcessFacts> describe(const ProcessHandle& process) override {
    return unsupported("describe process " + std::to_string(process.pid));
  }
  Status sendSignal(const ProcessHandle& process, std::int32_t) override {
    return unsupported("signal pid " + std::to_string(process.pid));
  }
  Status setpriority(const ProcessHandle& process, std::int32_t) override {
    return unsupported("set the priority of pid " + std::to_string(process.pid));
  }
  std::string userName(std::uint32_t uid) override { return std::to_string(uid); }
};

}  // namespace

std::unique_ptr<SystemCalls> makeSystemCalls() { return std::make_unique<UnsupportedSystemCalls>(); }

}  // namespace pelio::platform
