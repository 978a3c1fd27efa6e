// What one connection costs the helper: version-client (the C floor: connect, answer the
// challenge, ask for the version) run again and again against the real helper, the helper's CPU
// time read from its process clock around each run. The client's own whole-process CPU (from
// wait4) is the peer in the same run: it pays its exec, its start and its half of the handshake.
// Prints the medians per connection and the helper's thread count before and after.
//
// Needs root (the helper serves only as root) and systemd-socket-activate.
// usage: ConnectionCostBenchmark [--runs N]      (default 400, after 20 warm-up runs)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EndToEnd/HelperHarness.h"
#include "Support/Files.h"

extern char** environ;

namespace {

double microseconds(const timeval& time) { return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec); }

// The whole process's CPU time (every thread, those that ended included) of pid, in microseconds.
double processCpuMicroseconds(clockid_t clock) {
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) {
    std::perror("ConnectionCostBenchmark: clock_gettime");
    std::exit(1);
  }
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Runs argv to its end with its output thrown away; its CPU time in microseconds.
double runOnce(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "ConnectionCostBenchmark: cannot start %s: %s\n", argv[0], std::strerror(rc));
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "ConnectionCostBenchmark: %s failed (status %d)\n", argv[0], status);
    std::exit(1);
  }
  return microseconds(usage.ru_utime) + microseconds(usage.ru_stime);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The Threads: line of /proc/PID/status.
int threadsOf(pid_t pid) {
  const std::string status = pelio::testing::readWholeFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 400;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: ConnectionCostBenchmark [--runs N]\n");
      return 2;
    }
  }
  pelio::testing::HelperHarness helper;
  if (!helper.started()) {
    std::fprintf(stderr, "ConnectionCostBenchmark: the helper did not start: %s\n", helper.error().c_str());
    return 1;
  }
  clockid_t helperClock{};
  if (int rc = ::clock_getcpuclockid(helper.pid(), &helperClock); rc != 0) {
    std::fprintf(stderr, "ConnectionCostBenchmark: no CPU clock for the helper: %s\n", std::strerror(rc));
    return 1;
  }
  const std::vector<std::string> client = {std::string(PELIO_BUILD_DIR) + "/Benchmarks/version-client",
                                           helper.socketPath()};
  for (int i = 0; i < 20; ++i) runOnce(client);
  // The helper ends a connection's thread after the reply has gone: a short pause lets the last
  // one's close be counted with its own run.
  const int threadsBefore = threadsOf(helper.pid());
  std::vector<double> helperCpu, clientCpu;
  double total = 0;
  for (int i = 0; i < runs; ++i) {
    const double before = processCpuMicroseconds(helperClock);
    clientCpu.push_back(runOnce(client));
    ::usleep(200);
    const double after = processCpuMicroseconds(helperClock);
    helperCpu.push_back(after - before);
    total += after - before;
  }
  const int threadsAfter = threadsOf(helper.pid());
  std::printf("%d connections of version-client, one after another, medians\n", runs);
  std::printf("%-40s %10.1f\n", "helper cpu us per connection", median(helperCpu));
  std::printf("%-40s %10.1f\n", "helper cpu us per connection (mean)", total / runs);
  std::printf("%-40s %10.1f\n", "version-client cpu us (whole process)", median(clientCpu));
  std::printf("%-40s %10.2f\n", "helper / client", median(helperCpu) / median(clientCpu));
  std::printf("%-40s %6d -> %d\n", "helper threads before -> after", threadsBefore, threadsAfter);
  return 0;
}
