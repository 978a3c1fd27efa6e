// What the snapshot benchmarks share: idle children, kernel settings raised for a run, programs run
// to their end with their whole-process CPU time, and the real helper of this build.
#pragma once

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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "PelioPlatform/linux/Taskstats.h"
#include "Support/Files.h"
#include "Support/Spawn.h"
#include "Support/TempDir.h"

extern char** environ;

namespace pelio::bench {

inline double monotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

inline double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline double selfCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return cpuSeconds(usage);
}

inline std::string selfPath() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// The first three fields of /proc/loadavg: other work on the machine skews wall times.
inline std::string loadAverage() {
  std::string line = pelio::testing::readWholeFile("/proc/loadavg");
  std::size_t end = 0;
  for (int field = 0; field < 3 && end != std::string::npos; ++field) end = line.find(' ', end + 1);
  return line.empty() ? "unknown" : line.substr(0, end);
}

inline std::optional<long long> readNumberFile(const char* path) {
  std::ifstream in(path);
  long long value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

inline bool writeNumberFile(const char* path, long long value) {
  std::ofstream out(path);
  out << value << "\n";
  return static_cast<bool>(out.flush());
}

// A kernel setting raised to at least a value for as long as this lives, then put back.
class RaisedSetting {
 public:
  RaisedSetting(const char* path, long long least) : path_(path) {
    const auto current = readNumberFile(path);
    if (!current || *current >= least) return;
    if (writeNumberFile(path, least)) {
      previous_ = *current;
      std::printf("raised %s from %lld to %lld for the run\n", path, *current, least);
    } else {
      std::fprintf(stderr, "cannot raise %s to %lld: %s\n", path, least, std::strerror(errno));
    }
  }
  ~RaisedSetting() {
    if (previous_ && !writeNumberFile(path_, *previous_)) std::fprintf(stderr, "cannot restore %s\n", path_);
  }
  RaisedSetting(const RaisedSetting&) = delete;
  RaisedSetting& operator=(const RaisedSetting&) = delete;

 private:
  const char* path_;
  std::optional<long long> previous_;
};

inline std::size_t processCount() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    count += !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return count;
}

// PIDs and threads for this many extra children beside what the machine already runs, as long as
// this lives. Four times what they take: with the PID space nearly full the kernel hands out freed
// PIDs again within milliseconds, and tests that others run beside the benchmark, which tell a
// process by its PID, would see another process take the PID of one they just ended.
class RoomForChildren {
 public:
  explicit RoomForChildren(long long children)
      : pidMax_("/proc/sys/kernel/pid_max", wanted(children)),
        threadsMax_("/proc/sys/kernel/threads-max", 2 * wanted(children)) {}

 private:
  static long long wanted(long long children) {
    return 4 * (static_cast<long long>(processCount()) + children) + 8192;
  }
  RaisedSetting pidMax_;
  RaisedSetting threadsMax_;
};

// The extra children a run measures at: 2,000 and then 20,000 when scaling, else the number given.
inline std::vector<int> childCounts(bool scale, int children) {
  return scale ? std::vector<int>{2000, 20000} : std::vector<int>{children};
}

// This build's directory: the benchmark programs live in its Benchmarks folder.
inline std::string buildDirectory() { return std::filesystem::path(selfPath()).parent_path().parent_path().string(); }

// Room for many children: the process limit's soft value up to the hard one.
inline void raiseProcessLimit() {
  rlimit processes{};
  if (::getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur < processes.rlim_max) {
    processes.rlim_cur = processes.rlim_max;
    ::setrlimit(RLIMIT_NPROC, &processes);
  }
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
  std::size_t failures = 0;

  void add(double cpuSeconds, double wallSeconds, std::size_t count) {
    if (count == 0) {
      ++failures;
      return;
    }
    processes = count;
    cpuPerProcessMicros.push_back(cpuSeconds / static_cast<double>(count) * 1e6);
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

// What a program run cost and wrote.
struct ProgramRun {
  bool ran = false;
  double cpuSeconds = 0;
  double wallSeconds = 0;
  std::string out;
};

// Runs a program to its end with stdout into a file of dir and stderr to /dev/null; its CPU time
// from its own usage.
inline ProgramRun runProgram(const std::vector<std::string>& args, const pelio::testing::TempDir& dir) {
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string outPath = dir.file("out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  ProgramRun run;
  pid_t pid = 0;
  const double wallStart = monotonicSeconds();
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return run;
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.wallSeconds = monotonicSeconds() - wallStart;
  run.cpuSeconds = cpuSeconds(usage);
  run.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.out = pelio::testing::readWholeFile(outPath);
  return run;
}

inline std::size_t countLines(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

inline std::size_t countOccurrences(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}


class RealHelper {
 public:
  explicit RealHelper(const std::string& buildDir) : buildDir_(buildDir) {
    socket_ = dir_.file("socket");
    const std::string log = dir_.file("helper.log");
    std::vector<std::string> words = {"/usr/bin/systemd-socket-activate", "-l", socket_, buildDir + "/Sources/pelio-helper"};
    pid_ = pelio::testing::spawnLogged(std::move(words), log);
    if (pid_ < 0) return;
    // The activator becomes the helper at the first connection; pelioctl's first answer shows it
    // is serving.
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (runProgram({pelioctl(), "--socket", socket_, "version"}, dir_).ran) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (auto client = pelio::platform::TaskstatsClient::open()) taskstats_ = std::move(*client);
    // The helper's own lines, not the activator's.
    const std::string said = pelio::testing::readWholeFile(log);
    for (std::size_t at = said.find("pelio-helper:"); at != std::string::npos; at = said.find("pelio-helper:", at + 1)) {
      note_ += said.substr(at, said.find('\n', at) - at) + " ";
    }
  }
  ~RealHelper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  RealHelper(const RealHelper&) = delete;
  RealHelper& operator=(const RealHelper&) = delete;

  bool ready() const { return ready_ && taskstats_ != nullptr; }
  // What the helper said at start (the process source it fell back to, say); empty when silent.
  const std::string& note() const { return note_; }

  // One snapshot through pelioctl: the helper's CPU time for it into alone, that and pelioctl's
  // whole-process CPU time (its start included) into whole, as a user pays for it; pelioctl's
  // wall time, and the rows of the document.
  void snapshot(Measure& alone, Measure* whole = nullptr) {
    const double before = cpuSeconds();
    const ProgramRun run = runProgram({pelioctl(), "--socket", socket_, "snapshot"}, dir_);
    const double after = cpuSeconds();
    const std::size_t rows = run.ran ? countOccurrences(run.out, "\"pid\":") : 0;
    alone.add(after - before, run.wallSeconds, rows);
    if (whole) whole->add(after - before + run.cpuSeconds, run.wallSeconds, rows);
  }

  // pelioctl's own share of that wall time: its start, the connection and the handshake.
  void version(Measure& measure) {
    const ProgramRun run = runProgram({pelioctl(), "--socket", socket_, "version"}, dir_);
    measure.add(0, run.wallSeconds, run.ran ? 1 : 0);
  }

  // Resident and peak resident memory in MiB, from /proc/PID/status.
  double residentMiB() const { return statusKiB("VmRSS:") / 1024.0; }
  double peakResidentMiB() const { return statusKiB("VmHWM:") / 1024.0; }

  std::string pelioctl() const { return buildDir_ + "/Sources/pelioctl"; }
  const std::string& socket() const { return socket_; }

  // The helper's CPU time so far, from taskstats (which counts its running slice too).
  double cpuSeconds() {
    const auto counters = taskstats_->query(pid_);
    return counters ? static_cast<double>(counters->cpuNanoseconds) / 1e9 : 0;
  }

 private:

  double statusKiB(const char* key) const {
    const std::string status = pelio::testing::readWholeFile("/proc/" + std::to_string(pid_) + "/status");
    const std::size_t at = status.find(key);
    return at == std::string::npos ? 0 : std::atof(status.c_str() + at + std::strlen(key));
  }

  std::string buildDir_;
  pelio::testing::TempDir dir_{"pelio-snapshot-bench"};
  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string note_;
  std::unique_ptr<pelio::platform::TaskstatsClient> taskstats_;
};


}  // namespace pelio::bench
