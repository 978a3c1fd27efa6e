// A test child that, on a byte from stdin, writes 8 MiB to DIR/proc-writer.out, fsyncs it (with
// "read": then drops it from the page cache and reads it back from storage), says "done", and then
// idles until its stdin closes, removing the file at the end.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
  const bool readBack = argc == 3 && std::string(argv[2]) == "read";
  if (argc != 2 && !readBack) return 2;
  const std::string path = std::string(argv[1]) + (readBack ? "/proc-reader.out" : "/proc-writer.out");
  if (::write(1, "ready\n", 6) != 6) return 1;
  char byte;
  if (::read(0, &byte, 1) != 1) return 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  const std::vector<char> block(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
  }
  if (::fsync(fd) != 0) return 1;
  ::close(fd);
  if (readBack) {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0 || ::posix_fadvise(in, 0, 0, POSIX_FADV_DONTNEED) != 0) return 1;
    std::vector<char> sink(1 << 20);
    while (::read(in, sink.data(), sink.size()) > 0) {
    }
    ::close(in);
  }
  if (::write(1, "done\n", 5) != 5) return 1;
  while (::read(0, &byte, 1) > 0) {
  }
  ::unlink(path.c_str());
  return 0;
}
