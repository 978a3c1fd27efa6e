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
  int listAllPids(std::int32_t*, std::int32_t) override { return -1; }
  int bsdInfo(std::int32_t, BsdInfo&) override { return 0; }
  int taskInfo(std::int32_t, TaskInfo&) override { return 0; }
  int rusage(std::int32_t, RusageInfo&) override { return -1; }
  int pidPath(std::int32_t, char*, std::uint32_t) override { return 0; }
  std::optional<std::string> userName(std::uint32_t) override { return std::nullopt; }
  Timebase timebase() override { return Timebase{1, 1}; }
  Date now() override {
    using namespace std::chrono;
    return Date::fromTimeIntervalSince1970(duration<double>(system_clock::now().time_since_epoch()).count());
  }
};

}  // namespace

std::unique_ptr<ProcessSource> makeProcessSource() { return std::make_unique<UnsupportedProcessSource>(); }

std::unique_ptr<ProcessSource> makeProcessSource(const ProcessSourceOptions&) { return makeProcessSource(); }

Result<std::unique_ptr<ProcessSource>> makeKernelWalkProcessSource() {
  return unsupported("the in-kernel process walk");
}

}  // namespace pelio::platform
