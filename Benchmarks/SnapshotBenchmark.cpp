// Measures a snapshot (sample and JSON encoding) against ps over 2,000 extra idle processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PelioPlatform/ProcessSources.h"
#include "PelioShared/ProcessRow.h"
#include "PelioShared/ProcessSampler.h"

extern char** environ;

namespace {

constexpr int kDefaultChildren = 2000;
constexpr int kRounds = 7;
constexpr int kSnapshotsPerRound = 4;

double monotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double selfCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return cpuSeconds(usage);
}

// Idle children, each waiting for the end of one shared pipe. They go when this does: the pipe's
// last writer closes, each is killed by its PID and reaped, and the kernel kills them should this
// process die first.
class IdleChildren {
 public:
  explicit IdleChildren(int count) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
    const pid_t parent = ::getpid();
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid < 0) {
        std::fprintf(stderr, "fork after %d children: %s\n", i, std::strerror(errno));
        break;
      }
      if (pid == 0) {
        ::close(writeEnd_);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        pollfd end{readEnd_, POLLIN, 0};
        while (::poll(&end, 1, -1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
      }
      pids_.push_back(pid);
    }
  }
  ~IdleChildren() {
    if (writeEnd_ >= 0) ::close(writeEnd_);
    if (readEnd_ >= 0) ::close(readEnd_);
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  IdleChildren(const IdleChildren&) = delete;
  IdleChildren& operator=(const IdleChildren&) = delete;

  std::size_t size() const { return pids_.size(); }

 private:
  int readEnd_ = -1;
  int writeEnd_ = -1;
  std::vector<pid_t> pids_;
};

// Per-run figures of one contestant; the medians are what is reported.
struct Measure {
  std::vector<double> cpuPerProcessMicros;
  std::vector<double> wallMillis;
  std::size_t processes = 0;

  void add(double cpuSeconds, double wallSeconds, std::size_t count) {
    processes = count;
    cpuPerProcessMicros.push_back(count == 0 ? 0 : cpuSeconds / static_cast<double>(count) * 1e6);
    wallMillis.push_back(wallSeconds * 1e3);
  }
  static double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  }
  double cpu() const { return median(cpuPerProcessMicros); }
  double wall() const { return median(wallMillis); }
};

// One way of taking snapshots through the sampler.
struct Contestant {
  const char* name;
  pelio::platform::ProcessSourceOptions options;
  bool encode;  // the JSON document too, as the helper sends it
  std::unique_ptr<pelio::ProcessSampler> sampler;
  Measure measure;
  bool kernelWalk = false;  // the in-kernel walk in place of /proc (the options then do not apply)
};

std::unique_ptr<pelio::ProcessSource> makeSource(const Contestant& contestant) {
  if (!contestant.kernelWalk) return pelio::platform::makeProcessSource(contestant.options);
  auto walk = pelio::platform::makeKernelWalkProcessSource();
  if (walk) return std::move(*walk);
  std::fprintf(stderr, "%s: %s\n", contestant.name, walk.error().message.c_str());
  return nullptr;
}

// Encodes rows already sampled: what writing the JSON alone costs.
void encodeAlone(const std::vector<pelio::ProcessRow>& rows, Measure& measure) {
  static const pelio::JSONEncoder encoder;
  const double cpuStart = selfCpuSeconds();
  const double wallStart = monotonicSeconds();
  const bool encoded = encoder.encode(rows).has_value();
  measure.add(selfCpuSeconds() - cpuStart, monotonicSeconds() - wallStart, encoded ? rows.size() : 0);
}

// Takes one snapshot (after the warm-up that opens every process's files) and measures it.
void takeSnapshot(Contestant& contestant) {
  static const pelio::JSONEncoder encoder;
  const double cpuStart = selfCpuSeconds();
  const double wallStart = monotonicSeconds();
  const auto rows = contestant.sampler->sample();
  const bool encoded = !contestant.encode || encoder.encode(rows).has_value();
  const double wall = monotonicSeconds() - wallStart;
  const double cpu = selfCpuSeconds() - cpuStart;
  if (!encoded) std::fprintf(stderr, "%s: the snapshot could not be encoded\n", contestant.name);
  contestant.measure.add(cpu, wall, rows.size());
}

// Runs ps once with its output to /dev/null; CPU time from the child's own usage. False when it
// cannot be run.
bool runPs(Measure& measure, std::size_t processes) {
  const char* argv[] = {"ps", "-e", "-o", "pid,ppid,user,uid,comm,pcpu,rss,nlwp,stat,lstart", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const double wallStart = monotonicSeconds();
  const int error = posix_spawn(&pid, "/usr/bin/ps", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    std::fprintf(stderr, "cannot run /usr/bin/ps: %s\n", std::strerror(error));
    return false;
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  measure.add(cpuSeconds(usage), monotonicSeconds() - wallStart, processes);
  return true;
}

// The first three fields of /proc/loadavg and a newline: other work on the machine skews wall times.
std::string loadAverage() {
  char text[128] = {};
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n > 0) {
      std::string line(text, static_cast<std::size_t>(n));
      std::size_t end = 0;
      for (int field = 0; field < 3 && end != std::string::npos; ++field) end = line.find(' ', end + 1);
      return line.substr(0, end) + "\n";
    }
  }
  return "unknown\n";
}

void print(const Contestant& contestant, const Measure& ps) {
  const Measure& m = contestant.measure;
  std::printf("%-44s %7.1f us CPU/process  %8.2f ms wall/snapshot   CPU ratio %.3f  wall ratio %.3f\n",
              contestant.name, m.cpu(), m.wall(), m.cpu() / ps.cpu(), m.wall() / ps.wall());
}

}  // namespace

// Usage: SnapshotBenchmark [extra-children], 2000 by default.
int main(int argc, char** argv) {
  const int children = argc > 1 ? std::atoi(argv[1]) : kDefaultChildren;
  if (children < 0) {
    std::fprintf(stderr, "usage: %s [extra-children]\n", argv[0]);
    return 2;
  }
  // Room for the children: the process limit's soft value up to the hard one (descriptors are the
  // process source's own business).
  rlimit processes{};
  if (::getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur < processes.rlim_max) {
    processes.rlim_cur = processes.rlim_max;
    ::setrlimit(RLIMIT_NPROC, &processes);
  }
  IdleChildren idle(children);
  std::printf("%zu idle children started; %d rounds, each of one ps run and %d snapshots per way\n", idle.size(),
              kRounds, kSnapshotsPerRound);

  std::vector<Contestant> contestants;
  contestants.push_back({"snapshot: sample + JSON encode", {}, true, nullptr, {}});
  contestants.push_back({"sample alone", {}, false, nullptr, {}});
  contestants.push_back({"snapshot, one reader thread", {true, true, 1}, true, nullptr, {}});
  contestants.push_back({"snapshot, files reopened every time", {true, false, 0}, true, nullptr, {}});
  contestants.push_back({"snapshot without taskstats (stat ticks)", {false, true, 0}, true, nullptr, {}});
  if (pelio::platform::makeKernelWalkProcessSource()) {
    contestants.push_back({"kernel walk: sample + JSON encode", {}, true, nullptr, {}, true});
    contestants.push_back({"kernel walk: sample alone", {}, false, nullptr, {}, true});
  } else {
    std::printf("no kernel walk here (needs root, BPF and the kernel's BTF): /proc contestants only\n");
  }
  Measure encodeOnly;
  // Side by side: every round runs each contestant, so that other work on the machine weighs on
  // all of them alike; medians leave out the rounds it hit hardest.
  Measure ps;
  for (int round = 0; round < kRounds; ++round) {
    for (Contestant& contestant : contestants) {
      // One sampler at a time: each source may keep most of the descriptor limit for itself. The
      // warm-up snapshot opens every process's files and is not measured.
      auto source = makeSource(contestant);
      if (!source) return 1;
      contestant.sampler = std::make_unique<pelio::ProcessSampler>(std::move(source));
      const auto rows = contestant.sampler->sample();
      if (&contestant == &contestants[0]) {
        for (int i = 0; i < kSnapshotsPerRound; ++i) encodeAlone(rows, encodeOnly);
      }
      for (int i = 0; i < kSnapshotsPerRound; ++i) takeSnapshot(contestant);
      contestant.sampler.reset();
    }
    // ps lists about as many processes as the snapshots just taken.
    if (!runPs(ps, contestants[0].measure.processes)) return 1;
  }

  std::printf("%zu processes per snapshot; load average %s", ps.processes, loadAverage().c_str());
  std::printf("%-44s %7.1f us CPU/process  %8.2f ms wall/snapshot\n", "ps -e -o ...", ps.cpu(), ps.wall());
  for (const Contestant& contestant : contestants) print(contestant, ps);
  print(Contestant{"JSON encode alone (rows already sampled)", {}, true, nullptr, encodeOnly}, ps);
  return 0;
}
