// Test child standing in for a system tool: reports how it was started, then ends as told.
//
// Environment: PELIO_TEST_REPORT names a file that receives one "key value" line each:
// "arg TEXT" per argv entry (argv[0] included), "fd N" per open descriptor above 2, "sigblk HEX"
// and "sigign HEX" from /proc/self/status, "mark TEXT" for PELIO_TEST_MARK. PELIO_TEST_RAISE=N
// ends the program by signal N; otherwise it exits with PELIO_TEST_STATUS_NAME, where NAME is the
// last component of argv[0] (so one copy can stand in for several tools), else with
// PELIO_TEST_STATUS (default 0).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string statusField(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) {
      const auto start = line.find_first_not_of(" \t", prefix.size());
      return start == std::string::npos ? std::string() : line.substr(start);
    }
  }
  return "?";
}

void report(const char* path, int argc, char** argv) {
  std::FILE* out = std::fopen(path, "ae");
  if (out == nullptr) std::_Exit(120);
  for (int i = 0; i < argc; ++i) std::fprintf(out, "arg %s\n", argv[i]);
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(fds);
    while (const dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      // Skip the standard streams and what this program opened itself.
      if (fd <= 2 || fd == own || fd == ::fileno(out)) continue;
      std::fprintf(out, "fd %d\n", fd);
    }
    ::closedir(fds);
  }
  std::fprintf(out, "sigblk %s\n", statusField("SigBlk").c_str());
  std::fprintf(out, "sigign %s\n", statusField("SigIgn").c_str());
  const char* mark = std::getenv("PELIO_TEST_MARK");
  std::fprintf(out, "mark %s\n", mark != nullptr ? mark : "");
  std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = std::getenv("PELIO_TEST_REPORT"); path != nullptr && *path != '\0') {
    report(path, argc, argv);
  }
  if (const char* signalText = std::getenv("PELIO_TEST_RAISE"); signalText != nullptr && *signalText != '\0') {
    const int number = std::atoi(signalText);
    ::signal(number, SIG_DFL);
    ::raise(number);
    std::_Exit(121);  // the signal did not end the program
  }
  const char* status = nullptr;
  if (argc > 0) {
    const char* slash = std::strrchr(argv[0], '/');
    status = std::getenv(("PELIO_TEST_STATUS_" + std::string(slash != nullptr ? slash + 1 : argv[0])).c_str());
  }
  if (status == nullptr) status = std::getenv("PELIO_TEST_STATUS");
  return status != nullptr ? std::atoi(status) : 0;
}
