// Standard input, output and error through read and write.
#include "PelioPlatform/client/StandardStreams.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelio::platform {

bool writeStandardStream(StandardStream stream, std::string_view bytes) {
  const int fd = static_cast<int>(stream);
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

Result<std::string> readStandardInput() {
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int code = errno;
      return Error{code, std::string("cannot read standard input: ") + std::strerror(code)};
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace pelio::platform
