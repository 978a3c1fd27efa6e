// The standard streams through the C library, which every platform has, so errors still show.
#include "PelioPlatform/client/StandardStreams.h"

#include <cstdio>

namespace pelio::platform {

bool writeStandardStream(StandardStream stream, std::string_view bytes) {
  std::FILE* file = stream == StandardStream::error ? stderr : stdout;
  if (stream == StandardStream::input) return false;
  return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0;
}

Result<std::string> readStandardInput() {
  std::string text;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) text.append(buffer, got);
  if (std::ferror(stdin)) return Error{EIO, "read standard input: failed"};
  return text;
}

}  // namespace pelio::platform
