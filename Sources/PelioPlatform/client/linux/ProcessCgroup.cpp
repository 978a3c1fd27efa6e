// Reads /proc/PID/cgroup.
#include "PelioPlatform/client/ProcessCgroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "PelioPlatform/client/UniqueFd.h"

namespace pelio::platform {
namespace {

constexpr std::size_t kMaxCgroupText = 64 * 1024;

}  // namespace

Result<std::string> readProcessCgroup(std::int32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cgroup";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return systemError("open " + path);
  std::string text(4096, '\0');
  std::size_t length = 0;
  for (;;) {
    if (length == text.size()) {
      if (text.size() >= kMaxCgroupText) break;
      text.resize(text.size() * 2);
    }
    const ssize_t got = ::read(fd.get(), text.data() + length, text.size() - length);
    if (got < 0) {
      if (errno == EINTR) continue;
      return systemError("read " + path);
    }
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  text.resize(length);
  return text;
}

}  // namespace pelio::platform
