// Checks the CPU load the sampler shows for a one-thread busy child at short intervals, through
// each in-process source, against the kernel's own figures over the same intervals: the first field
// of /proc/PID/schedstat (the scheduler's runtime as of its last charge, which for a thread that
// never enters the kernel is its last tick) and the exact time it ran, from a task-clock counter of
// the performance events on it (read while it runs, the counter is brought up to date on its
// processor). The child's process CPU clock read from outside is no better than schedstat: only the
// process itself reads its clock with the slice it is running in.
//
// Usage: CpuLoadBenchmark [--intervals N] [--load N]
//   --intervals N  intervals measured at each spacing (400 by default)
//   --load N       busy children started beside the measured one, to load the machine (0 by default)
//   --trace        prints every interval
//
// Each sample is taken at a fixed pace (2 ms, then 20 ms, on absolute deadlines); both kernel
// figures are read just before it. A one-thread child never uses more than one processor: a row
// above 100% is the sampler's fault (a counter as of the last tick, or an interval that is not the
// one its counters were read over). Figures, not a test: the machine's load decides how far apart
// the readings fall.
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "PelioPlatform/ProcessSources.h"
#include "PelioShared/ProcessSampler.h"
#include "Support/BusyChild.h"

namespace {

std::uint64_t nanoseconds(clockid_t clock) {
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// The first field of /proc/PID/schedstat: nanoseconds run, as of the thread's last charge.
std::uint64_t schedstatRuntime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/schedstat");
  std::uint64_t runtime = 0;
  file >> runtime;
  return runtime;
}

// A task-clock counter of one thread: the nanoseconds it ran, exact at the moment of reading.
class TaskClock {
 public:
  explicit TaskClock(pid_t tid) {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_SOFTWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_SW_TASK_CLOCK;
    fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
  }
  ~TaskClock() {
    if (fd_ >= 0) ::close(fd_);
  }
  TaskClock(const TaskClock&) = delete;
  TaskClock& operator=(const TaskClock&) = delete;
  bool open() const { return fd_ >= 0; }
  std::uint64_t read() const {
    std::uint64_t value = 0;
    return ::read(fd_, &value, sizeof value) == sizeof value ? value : 0;
  }

 private:
  int fd_ = -1;
};

struct Reading {
  double sampled = 0;    // the row's CPU load, % of one processor
  double schedstat = 0;  // the same interval by schedstat's runtime
  double exact = 0;      // by the child's CPU clock
};

struct Summary {
  std::size_t intervals = 0;
  std::size_t missing = 0;  // samples without the child's row
  double mean = 0, highest = 0, lowest = 0;
  double schedstatMean = 0, exactMean = 0;  // over the run
  std::size_t above100 = 0;
  double meanFromSchedstat = 0, worstFromSchedstat = 0;
  std::size_t withinOneOfSchedstat = 0;
  double meanFromExact = 0, worstFromExact = 0;
  double schedstatMeanFromExact = 0, schedstatWorstFromExact = 0;
};

Summary summarize(const std::vector<Reading>& readings, std::size_t missing) {
  Summary s;
  s.intervals = readings.size();
  s.missing = missing;
  if (readings.empty()) return s;
  s.lowest = readings.front().sampled;
  for (const Reading& r : readings) {
    s.mean += r.sampled;
    s.schedstatMean += r.schedstat;
    s.exactMean += r.exact;
    s.highest = std::max(s.highest, r.sampled);
    s.lowest = std::min(s.lowest, r.sampled);
    // A hundredth of a point for the rounding of a division.
    // Half a point for the readings' own offsets (microseconds of an interval of milliseconds).
    if (r.sampled > 100.5) ++s.above100;
    const double fromSchedstat = std::fabs(r.sampled - r.schedstat);
    const double fromExact = std::fabs(r.sampled - r.exact);
    const double schedstatFromExact = std::fabs(r.schedstat - r.exact);
    s.meanFromSchedstat += fromSchedstat;
    s.worstFromSchedstat = std::max(s.worstFromSchedstat, fromSchedstat);
    if (fromSchedstat <= 1.0) ++s.withinOneOfSchedstat;
    s.meanFromExact += fromExact;
    s.worstFromExact = std::max(s.worstFromExact, fromExact);
    s.schedstatMeanFromExact += schedstatFromExact;
    s.schedstatWorstFromExact = std::max(s.schedstatWorstFromExact, schedstatFromExact);
  }
  const double n = static_cast<double>(readings.size());
  s.mean /= n;
  s.schedstatMean /= n;
  s.exactMean /= n;
  s.meanFromSchedstat /= n;
  s.meanFromExact /= n;
  s.schedstatMeanFromExact /= n;
  return s;
}

Summary measure(std::unique_ptr<pelio::ProcessSource> source, pid_t child, std::uint64_t spacingNs, int intervals,
                bool trace) {
  const TaskClock childClock(child);
  if (!childClock.open()) {
    std::fprintf(stderr, "no task-clock counter on the child: %s\n", std::strerror(errno));
    return {};
  }
  pelio::ProcessSampler sampler(std::move(source));
  // The first sample reads every process afresh; the second starts the first measured interval.
  sampler.sample();
  std::vector<Reading> readings;
  std::size_t missing = 0;
  std::uint64_t lastSchedstat = 0, lastExact = 0, lastWall = 0;
  std::uint64_t deadline = nanoseconds(CLOCK_MONOTONIC);
  for (int i = 0; i <= intervals; ++i) {
    deadline += spacingNs;
    timespec at{static_cast<time_t>(deadline / 1'000'000'000u), static_cast<long>(deadline % 1'000'000'000u)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    const std::uint64_t wall = nanoseconds(CLOCK_MONOTONIC);
    const std::uint64_t schedstat = schedstatRuntime(child);
    const std::uint64_t exact = childClock.read();
    const std::vector<pelio::ProcessRow> rows = sampler.sample();
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const pelio::ProcessRow& r) { return r.pid == child; });
    if (i > 0) {
      const double elapsed = static_cast<double>(wall - lastWall);
      if (row == rows.end()) {
        ++missing;
      } else {
        const Reading reading{row->cpu, static_cast<double>(schedstat - lastSchedstat) / elapsed * 100,
                              static_cast<double>(exact - lastExact) / elapsed * 100};
        if (trace) {
          std::printf("  %8.3f ms: sampled %7.2f%%  schedstat %7.2f%%  task clock %7.2f%%\n", elapsed / 1e6,
                      reading.sampled, reading.schedstat, reading.exact);
        }
        readings.push_back(reading);
      }
    }
    lastWall = wall;
    lastSchedstat = schedstat;
    lastExact = exact;
    // A late sample moves the pace on rather than hurrying the next ones.
    deadline = std::max(deadline, nanoseconds(CLOCK_MONOTONIC));
  }
  return summarize(readings, missing);
}

void print(const char* source, const char* spacing, const Summary& s) {
  std::printf("%-6s %-5s %5zu %4zu %7.2f %7.2f %7.2f %5zu   %7.2f %7.2f   %6.2f %6.2f %5.1f%%   %6.2f %6.2f   %6.2f %6.2f\n",
              source, spacing, s.intervals, s.missing, s.mean, s.lowest, s.highest, s.above100, s.schedstatMean,
              s.exactMean, s.meanFromSchedstat,
              s.worstFromSchedstat,
              s.intervals ? 100.0 * static_cast<double>(s.withinOneOfSchedstat) / static_cast<double>(s.intervals) : 0.0,
              s.meanFromExact, s.worstFromExact, s.schedstatMeanFromExact, s.schedstatWorstFromExact);
}

}  // namespace

int main(int argc, char** argv) {
  int intervals = 400;
  int load = 0;
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--trace") {
      trace = true;
    } else if ((arg == "--intervals" || arg == "--load") && i + 1 < argc) {
      const int value = std::atoi(argv[++i]);
      if (value < 0 || (arg == "--intervals" && value == 0)) {
        std::fprintf(stderr, "%s: %s needs a positive number\n", argv[0], arg.c_str());
        return 2;
      }
      (arg == "--intervals" ? intervals : load) = value;
    } else {
      std::fprintf(stderr, "usage: %s [--intervals N] [--load N] [--trace]\n", argv[0]);
      return 2;
    }
  }
  std::vector<std::unique_ptr<pelio::testing::BusyChild>> loaders;
  for (int i = 0; i < load; ++i) loaders.push_back(std::make_unique<pelio::testing::BusyChild>());
  const pelio::testing::BusyChild child;
  if (child.pid() <= 0) {
    std::fprintf(stderr, "%s: could not start the busy child: %s\n", argv[0], std::strerror(errno));
    return 1;
  }
  auto walk = pelio::platform::makeKernelWalkProcessSource();
  if (!walk) std::printf("(no kernel walk here: %s)\n", walk.error().message.c_str());
  std::printf("a one-thread busy child, %d more beside it, %ld processors\n", load, ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("load in %% of one processor; |d| in points against schedstat's runtime (ss) and the exact task clock (clk)\n");
  std::printf("%-6s %-5s %5s %4s %7s %7s %7s %5s   %7s %7s   %6s %6s %6s   %6s %6s   %13s\n", "source", "every", "n",
              "miss", "mean", "lowest", "highest", ">100", "ss mean", "clk mean", "|d|ss", "worst", "<=1pt", "|d|clk",
              "worst", "|ss-clk| worst");
  for (const auto& [spacing, name] : {std::pair<std::uint64_t, const char*>{2'000'000, "2ms"}, {20'000'000, "20ms"}}) {
    if (walk) {
      print("walk", name, measure(std::move(*walk), child.pid(), spacing, intervals, trace));
      walk = pelio::platform::makeKernelWalkProcessSource();
    }
    print("/proc", name, measure(pelio::platform::makeProcessSource(), child.pid(), spacing, intervals, trace));
  }
  return 0;
}
