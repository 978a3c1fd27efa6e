// Closing an owned descriptor. Nothing of this platform opens one, but the portable code-signing
// files do, through POSIX.
#include "PelioPlatform/UniqueFd.h"

#include <unistd.h>

namespace pelio::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace pelio::platform
