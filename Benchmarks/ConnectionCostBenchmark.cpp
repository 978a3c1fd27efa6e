// What one connection costs the helper: version-client (the C floor: connect, answer the
// challenge, ask for the version) run again and again against the real helper, the helper's CPU
// time read from its process clock around each run. The client's own whole-process CPU (from
// wait4) is the peer in the same run: it pays its exec, its start and its half of the handshake.
// Prints the medians per connection and the helper's thread count before and after.
//
// Needs root (the helper serves only as root) and systemd-socket-activate.
// With --snapshot the client is `pelioctl snapshot` instead: one connection and one whole snapshot
// each, so the reply's sending is counted too.
//
// usage: ConnectionCostBenchmark [--runs N] [--snapshot]      (default 400, after 20 warm-up runs)
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EndToEnd/HelperHarness.h"
#include "SnapshotPeers.h"

namespace {

using pelio::bench::Measure;
using pelio::bench::ProgramRun;

// The whole process's CPU time (every thread, those that ended included), in microseconds.
double processCpuMicroseconds(clockid_t clock) {
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) {
    std::perror("ConnectionCostBenchmark: clock_gettime");
    std::exit(1);
  }
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Runs the client to its end; its CPU time in microseconds. Exits the benchmark when it fails.
double runClient(const std::vector<std::string>& args, const pelio::testing::TempDir& dir) {
  const ProgramRun run = pelio::bench::runProgram(args, dir);
  if (!run.ran) {
    std::fprintf(stderr, "ConnectionCostBenchmark: %s failed\n", args[0].c_str());
    std::exit(1);
  }
  return run.cpuSeconds * 1e6;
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
  bool snapshot = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--snapshot") == 0) {
      snapshot = true;
    } else {
      std::fprintf(stderr, "usage: ConnectionCostBenchmark [--runs N] [--snapshot]\n");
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
  const std::string build = PELIO_BUILD_DIR;
  const std::vector<std::string> client =
      snapshot ? std::vector<std::string>{build + "/Sources/pelioctl", "--socket", helper.socketPath(), "snapshot"}
               : std::vector<std::string>{build + "/Benchmarks/version-client", helper.socketPath()};
  const char* name = snapshot ? "pelioctl snapshot" : "version-client";
  pelio::testing::TempDir dir("pelio-connection-cost");
  for (int i = 0; i < 20; ++i) runClient(client, dir);
  // The helper ends a connection's thread after the reply has gone: a short pause lets the last
  // one's close be counted with its own run.
  const int threadsBefore = threadsOf(helper.pid());
  std::vector<double> helperCpu, clientCpu;
  double total = 0;
  for (int i = 0; i < runs; ++i) {
    const double before = processCpuMicroseconds(helperClock);
    clientCpu.push_back(runClient(client, dir));
    ::usleep(200);
    const double after = processCpuMicroseconds(helperClock);
    helperCpu.push_back(after - before);
    total += after - before;
  }
  const int threadsAfter = threadsOf(helper.pid());
  std::printf("%d connections of %s, one after another, medians\n", runs, name);
  std::printf("%-40s %10.1f\n", "helper cpu us per connection", Measure::median(helperCpu));
  std::printf("%-40s %10.1f\n", "helper cpu us per connection (mean)", total / runs);
  std::printf("%-40s %10.1f\n", (std::string(name) + " cpu us (whole process)").c_str(), Measure::median(clientCpu));
  std::printf("%-40s %10.2f\n", "helper / client", Measure::median(helperCpu) / Measure::median(clientCpu));
  std::printf("%-40s %6d -> %d\n", "helper threads before -> after", threadsBefore, threadsAfter);
  return 0;
}
