// A test child that, on a byte from stdin, writes 8 MiB to DIR/proc-writer.out, fsyncs it, says
// "done", and then idles until its stdin closes, removing the file at the end.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string path = std::string(argv[1]) + "/proc-writer.out";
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
  if (::write(1, "done\n", 5) != 5) return 1;
  while (::read(0, &byte, 1) > 0) {
  }
  ::unlink(path.c_str());
  return 0;
}
