// The error of a failed system call, in the form every module reports it.
#include "PelioShared/Result.h"

#include <cstring>

namespace pelio {

Error systemError(std::string_view what, int code) {
  std::string message(what);
  message += ": ";
  message += std::strerror(code);
  return Error{code, std::move(message)};
}

}  // namespace pelio
