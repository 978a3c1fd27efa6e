// Out-of-line destructors, so each interface's vtable lives in one place.
#include "SystemCalls.h"
#include "ToolRunner.h"

namespace pelio::platform {

SystemCalls::~SystemCalls() = default;
ToolRunner::~ToolRunner() = default;

}  // namespace pelio::platform
