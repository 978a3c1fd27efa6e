// Running system tools, on a platform that cannot start a program: no tool starts, and no table
// names one.
#include "PelioPlatform/ToolRunner.h"
#include "PelioPlatform/ToolTable.h"
#include "PelioPlatform/client/unsupported/Unsupported.h"

namespace pelio::platform {
namespace {

class UnsupportedToolRunner final : public ToolRunner {
 public:
  Result<std::int32_t> run(const std::string& path, const std::vector<std::string>&) override {
    return unsupported("run " + path);
  }
};

}  // namespace

std::unique_ptr<ToolRunner> makeToolRunner() { return std::make_unique<UnsupportedToolRunner>(); }

ToolTable makeToolTable() { return ToolTable{}; }

}  // namespace pelio::platform
