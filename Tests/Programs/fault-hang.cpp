// Stands in for a system tool that never ends: writes its pid beside itself, then waits to be killed.
//
// The pid goes to ARGV0.pid (written whole, then renamed in place) so the test can end it.
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int, char** argv) {
  std::string path = std::string(argv[0]) + ".pid";
  std::string partial = path + ".partial";
  if (FILE* out = std::fopen(partial.c_str(), "w")) {
    std::fprintf(out, "%d\n", static_cast<int>(::getpid()));
    std::fclose(out);
    std::rename(partial.c_str(), path.c_str());
  }
  for (;;) ::pause();
}
