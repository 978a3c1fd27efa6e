// The error every facility of the unsupported platform gives.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "PelioShared/Result.h"

namespace pelio::platform {

// ENOSYS with "WHAT: not supported on this platform".
inline Error unsupported(std::string_view what) {
  return Error{ENOSYS, std::string(what) + ": not supported on this platform"};
}

}  // namespace pelio::platform
