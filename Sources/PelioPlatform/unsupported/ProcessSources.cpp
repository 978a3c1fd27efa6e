// Process records, on a platform that gives none: every listing is empty.
#include "PelioPlatform/ProcessSources.h"

#include <chrono>
#include <string>

#include "PelioPlatform/client/unsupported/Unsupported.h"

namespace pelio::platform {
namespace {

class UnsupportedProcessSource final : public ProcessSource {
 public:
  // Every call fails as a process query does: nothing listed, no record of any pid.
  Result<std::vector<std::int32_t>> listPids() override { return unsupported("listing processes"); }
  Result<BsdInfo> bsdInfo(std::int32_t) override { return unsupported("reading processes"); }
  Result<TaskInfo> taskInfo(std::int32_t) override { return unsupported("reading processes"); }
  Result<RusageInfo> rusage(std::int32_t) override { return unsupported("reading processes"); }
  Result<std::string_view> executablePath(std::int32_t) override { return unsupported("reading processes"); }
  std::optional<std::string> userName(std::uint32_t) override { return std::nullopt; }
  Timebase timebase() override { return Timebase{1, 1}; }
  Date now() override {
    using namespace std::chrono;
    return Date::fromTimeIntervalSince1970(duration<double>(system_clock::now().time_since_epoch()).count());
  }
};

}  // namespace

std::unique_ptr<ProcessSource> makeProcessSource() { return std::make_unique<UnsupportedProcessSource>(); }

std::unique_ptr<ProcessSource> makeProcessSource(const ProcessSourceOptions& options) {
  if (options.countersUsed != nullptr) *options.countersUsed = "no CPU time or wake-ups on this platform";
  return makeProcessSource();
}

Result<std::unique_ptr<ProcessSource>> makeKernelWalkProcessSource() {
  return unsupported("the in-kernel process walk");
}

}  // namespace pelio::platform
