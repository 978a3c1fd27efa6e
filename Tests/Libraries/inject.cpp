// A library an attacker would preload or audit into the client: it reports each process it ran in.
//
// Its constructor appends "loaded PID" to the file $PELIO_INJECT_MARK; la_version makes it an
// audit library too (LD_AUDIT), whose constructor runs just the same.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" unsigned int la_version(unsigned int version) { return version; }

namespace {

__attribute__((constructor)) void announce() {
  const char* path = std::getenv("PELIO_INJECT_MARK");
  if (path == nullptr) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string line = "loaded " + std::to_string(::getpid()) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace
