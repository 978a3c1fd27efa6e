// The in-kernel process walk, in a build without it.
#include <cerrno>

#include "PelioPlatform/ProcessSources.h"

namespace pelio::platform {

Result<std::unique_ptr<ProcessSource>> makeKernelWalkProcessSource() {
  return Error{ENOSYS, "this build has no in-kernel process walk"};
}

}  // namespace pelio::platform
