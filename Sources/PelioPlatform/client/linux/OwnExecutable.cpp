// Reads the end of this process's own executable, through the kernel's link to the running file.
#include "PelioPlatform/client/OwnExecutable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "PelioPlatform/client/UniqueFd.h"

namespace pelio::platform {

Result<ExecutableTail> readOwnExecutableTail(std::uint64_t maxBytes) {
  UniqueFd file(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!file) return Error{errno, std::string("cannot open this program's own file: ") + std::strerror(errno)};
  struct stat status{};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
    return Error{EINVAL, "this program's own file is not a regular file"};
  }
  ExecutableTail tail;
  tail.fileSize = static_cast<std::uint64_t>(status.st_size);
  const std::uint64_t want = std::min(maxBytes, tail.fileSize);
  tail.bytes.resize(want);
  std::uint64_t done = 0;
  while (done < want) {
    ssize_t got = ::pread(file.get(), tail.bytes.data() + done, want - done,
                          static_cast<off_t>(tail.fileSize - want + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Error{got < 0 ? errno : EIO, "cannot read this program's own file"};
    done += static_cast<std::uint64_t>(got);
  }
  return tail;
}

}  // namespace pelio::platform
