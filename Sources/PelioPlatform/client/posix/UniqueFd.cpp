// Closing an owned descriptor: close(2) is POSIX, so this one file serves every platform.
#include "PelioPlatform/client/UniqueFd.h"

#include <unistd.h>

namespace pelio::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace pelio::platform
