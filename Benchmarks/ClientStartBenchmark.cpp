// Start-up of pelioctl against the floor: `pelioctl version` and version-client (a C program that
// only connects, answers the challenge and reads the version reply), each run as a whole process
// against the real helper, in turn (A B A B ...) so both see the same load. Prints the medians of
// CPU time (user + system, from wait4) and wall time, and the median of the pairwise ratios.
//
// Needs root (the helper serves only as root) and systemd-socket-activate.
// usage: ClientStartBenchmark [--runs N]      (default 200 pairs, after 10 warm-up pairs)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EndToEnd/HelperHarness.h"

extern char** environ;

namespace {

struct Cost {
  double cpuMicroseconds = 0;
  double wallMicroseconds = 0;
};

double microseconds(const timeval& time) { return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec); }

// Runs argv to its end with its output thrown away; exits the benchmark when it fails.
Cost runOnce(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "ClientStartBenchmark: cannot start %s: %s\n", argv[0], std::strerror(rc));
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  auto wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "ClientStartBenchmark: %s failed (status %d)\n", argv[0], status);
    std::exit(1);
  }
  return Cost{microseconds(usage.ru_utime) + microseconds(usage.ru_stime), wall};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: ClientStartBenchmark [--runs N]\n");
      return 2;
    }
  }
  pelio::testing::HelperHarness helper;
  if (!helper.started()) {
    std::fprintf(stderr, "ClientStartBenchmark: the helper did not start: %s\n", helper.error().c_str());
    return 1;
  }
  const std::string build = PELIO_BUILD_DIR;
  const std::vector<std::string> pelioctl = {build + "/Sources/pelioctl", "--socket", helper.socketPath(), "version"};
  const std::vector<std::string> floor = {build + "/Benchmarks/version-client", helper.socketPath()};

  for (int i = 0; i < 10; ++i) {
    runOnce(pelioctl);
    runOnce(floor);
  }
  std::vector<double> cpuA, cpuB, wallA, wallB, cpuRatio, wallRatio;
  for (int i = 0; i < runs; ++i) {
    Cost a = runOnce(pelioctl);
    Cost b = runOnce(floor);
    cpuA.push_back(a.cpuMicroseconds);
    cpuB.push_back(b.cpuMicroseconds);
    wallA.push_back(a.wallMicroseconds);
    wallB.push_back(b.wallMicroseconds);
    if (b.cpuMicroseconds > 0) cpuRatio.push_back(a.cpuMicroseconds / b.cpuMicroseconds);
    wallRatio.push_back(a.wallMicroseconds / b.wallMicroseconds);
  }
  std::printf("%d pairs, whole processes, medians\n", runs);
  std::printf("%-32s %10s %10s\n", "", "cpu us", "wall us");
  std::printf("%-32s %10.0f %10.0f\n", "pelioctl version", median(cpuA), median(wallA));
  std::printf("%-32s %10.0f %10.0f\n", "version-client (C floor)", median(cpuB), median(wallB));
  std::printf("%-32s %10.2f %10.2f   (target: at most 1.5)\n", "pelioctl / floor, pairwise",
              cpuRatio.empty() ? 0.0 : median(cpuRatio), median(wallRatio));
  return 0;
}
