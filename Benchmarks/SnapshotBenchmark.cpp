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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PelioPlatform/ProcessSources.h"
#include "PelioShared/ProcessRow.h"
#include "PelioShared/ProcessSampler.h"

extern char** environ;

namespace {

constexpr int kDefaultChildren = 2000;
constexpr int kSnapshotRuns = 20;
constexpr int kPsRuns = 5;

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

struct Measure {
  double cpuSeconds = 0;   // summed over runs
  double wallSeconds = 0;  // summed over runs
  std::size_t processes = 0;
  int runs = 0;
  double cpuPerProcessMicros() const { return cpuSeconds / runs / static_cast<double>(processes) * 1e6; }
  double wallMillis() const { return wallSeconds / runs * 1e3; }
};

// Snapshots through the sampler, each encoded when encode is set, after one warm-up snapshot.
Measure measureSampler(const pelio::platform::ProcessSourceOptions& options, bool encode) {
  pelio::ProcessSampler sampler(pelio::platform::makeProcessSource(options));
  pelio::JSONEncoder encoder;
  std::size_t bytes = sampler.sample().size();
  Measure measure;
  const double cpuStart = selfCpuSeconds();
  const double wallStart = monotonicSeconds();
  for (int run = 0; run < kSnapshotRuns; ++run) {
    const auto rows = sampler.sample();
    measure.processes = rows.size();
    if (encode) {
      const auto json = encoder.encode(rows);
      bytes += json ? json->size() : 0;
    }
  }
  measure.wallSeconds = monotonicSeconds() - wallStart;
  measure.cpuSeconds = selfCpuSeconds() - cpuStart;
  measure.runs = kSnapshotRuns;
  if (bytes == 0) std::fprintf(stderr, "no snapshot was taken\n");
  return measure;
}

// Runs ps with its output to /dev/null; CPU time from the child's own usage.
Measure measurePs(std::size_t processes) {
  const char* argv[] = {"ps", "-e", "-o", "pid,ppid,user,uid,comm,pcpu,rss,nlwp,stat,lstart", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  Measure measure;
  measure.processes = processes;
  for (int run = 0; run < kPsRuns; ++run) {
    pid_t pid = 0;
    const double wallStart = monotonicSeconds();
    if (posix_spawn(&pid, "/usr/bin/ps", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      std::fprintf(stderr, "cannot run /usr/bin/ps\n");
      break;
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    measure.wallSeconds += monotonicSeconds() - wallStart;
    measure.cpuSeconds += cpuSeconds(usage);
    ++measure.runs;
  }
  posix_spawn_file_actions_destroy(&actions);
  return measure;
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

void print(const char* name, const Measure& measure, const Measure& ps) {
  std::printf("%-44s %7.1f us CPU/process  %8.2f ms wall/snapshot   CPU ratio %.3f  wall ratio %.3f\n", name,
              measure.cpuPerProcessMicros(), measure.wallMillis(), measure.cpuPerProcessMicros() / ps.cpuPerProcessMicros(),
              measure.wallMillis() / ps.wallMillis());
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
  std::printf("%zu idle children started; %d snapshots and %d runs of ps each\n", idle.size(), kSnapshotRuns, kPsRuns);

  const Measure helper = measureSampler({}, true);
  const Measure sampleOnly = measureSampler({}, false);
  const Measure oneThread = measureSampler({true, true, 1}, true);
  const Measure reopening = measureSampler({true, false, 0}, true);
  const Measure noTaskstats = measureSampler({false, true, 0}, true);
  const Measure ps = measurePs(helper.processes);

  std::printf("%zu processes per snapshot; load average %s", helper.processes, loadAverage().c_str());
  std::printf("%-44s %7.1f us CPU/process  %8.2f ms wall/snapshot\n", "ps -e -o ...", ps.cpuPerProcessMicros(),
              ps.wallMillis());
  print("snapshot: sample + JSON encode", helper, ps);
  print("sample alone", sampleOnly, ps);
  print("snapshot, one reader thread", oneThread, ps);
  print("snapshot, files reopened every time", reopening, ps);
  print("snapshot without taskstats (stat ticks)", noTaskstats, ps);
  return 0;
}
