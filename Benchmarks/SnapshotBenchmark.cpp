// Measures a snapshot as a user pays for it (the helper's CPU time and pelioctl's whole process)
// against ps, top, a psutil script that reads the same fields, and the floor: the kernel walk with
// the reading of its records, plus the writing of the JSON document, measured in the same run; over
// many extra idle processes, all in one run.
//
// Usage: SnapshotBenchmark [--scale | --memory] [--rounds N] [EXTRA-CHILDREN]
//   EXTRA-CHILDREN  idle children started beside the machine's own processes (2000 by default)
//   --scale         runs at 2,000 and at 20,000 extra children, raising kernel.pid_max and
//                   kernel.threads-max for the run when they are too low (and restoring them), and
//                   checks the helper's resident memory after the large snapshot
//   --rounds N      rounds of every contestant (7 by default)
//   --memory        as --scale, but the helper alone: its resident memory over the run
//
// Every contestant's CPU time is the whole process's (its start included) divided by the
// processes it listed; medians over the rounds. Each round runs every contestant, so other work on
// the machine weighs on all of them alike. The helper itself is the real pelio-helper of this build,
// started by socket activation and asked by pelioctl; its CPU time comes from taskstats, pelioctl's
// from wait4, and "helper + pelioctl" is their sum for each snapshot. The floor has no process start
// to pay: it is what any reader of these fields must spend at least. The helper's first snapshot
// after the children started (all new to it) is shown apart, against a steady one, and so is each
// in-process source's idle clean-up, as the machine left it and once a process has come and gone.
#include <dirent.h>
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
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "PelioPlatform/ProcessSources.h"
#include "PelioPlatform/client/Memory.h"
#include "PelioPlatform/client/UniqueFd.h"
#include "PelioPlatform/linux/Taskstats.h"
#include "PelioShared/ProcessRow.h"
#include "PelioShared/ProcessSampler.h"
#include "Support/Files.h"
#include "Support/TempDir.h"

#include "SnapshotPeers.h"

namespace {

using namespace pelio::bench;
using pelio::platform::UniqueFd;

constexpr int kDefaultChildren = 2000;
constexpr int kDefaultRounds = 7;
constexpr int kSnapshotsPerRound = 4;
constexpr std::chrono::seconds kIdleAfterLargeSnapshot{10};

// The fields a user would otherwise script: the same ones the helper reports.
constexpr const char* kPsutilScript =
    "import psutil\n"
    "fields = ['pid', 'ppid', 'name', 'exe', 'username', 'status', 'create_time', 'num_threads',\n"
    "          'cpu_times', 'memory_info', 'io_counters', 'num_ctx_switches']\n"
    "print(sum(1 for _ in psutil.process_iter(fields, ad_value=None)))\n";

// top's process lines: those after its column header whose first word is a number.
std::size_t countTopProcesses(std::string_view text) {
  std::size_t count = 0;
  bool header = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    if (!header) {
      header = line.rfind("PID", 0) == 0;
      continue;
    }
    count += line[0] >= '0' && line[0] <= '9';
  }
  return count;
}

// Kept descriptors, a peer that needs no kernel walk: the same /proc files the helper reads (stat,
// statm, io; status where swap is on), kept open and re-read with one pread each, and nothing else:
// no parsing, no executable path, no taskstats. Keeps what the descriptor limit allows and reads the
// rest open-read-close, as the helper must.
class KeptFloor {
 public:
  KeptFloor() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const std::size_t soft = limit.rlim_cur == RLIM_INFINITY ? (1u << 20) : static_cast<std::size_t>(limit.rlim_cur);
    room_ = soft > 512 ? soft - 512 : 0;
    names_ = {"stat", "statm", "io"};
    if (std::ifstream("/proc/swaps").good() && countLines(pelio::testing::readWholeFile("/proc/swaps")) > 1) {
      names_.push_back("status");
    }
  }

  // One pass over every process; the number of processes whose stat was read.
  std::size_t pass() {
    std::vector<int> pids;
    if (DIR* proc = ::opendir("/proc")) {
      while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') pids.push_back(std::atoi(entry->d_name));
      }
      ::closedir(proc);
    }
    std::unordered_map<int, std::vector<UniqueFd>> next;
    next.reserve(pids.size());
    std::size_t read = 0;
    for (const int pid : pids) {
      auto it = files_.find(pid);
      std::vector<UniqueFd> files;
      if (it != files_.end()) files = std::move(it->second);
      if (files.empty()) files = open(pid);
      bool alive = !files.empty();
      for (const UniqueFd& fd : files) {
        if (fd && ::pread(fd.get(), buffer_, sizeof buffer_, 0) < 0 && &fd == &files.front()) alive = false;
      }
      read += alive;
      if (alive && held_ + files.size() <= room_) {
        held_ += files.size();
        next.emplace(pid, std::move(files));
      }
    }
    files_ = std::move(next);
    held_ = 0;
    for (const auto& [pid, files] : files_) held_ += files.size();
    return read;
  }

  std::size_t keptProcesses() const { return files_.size(); }

 private:
  std::vector<UniqueFd> open(int pid) {
    std::vector<UniqueFd> files;
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    for (const char* name : names_) files.emplace_back(::open((dir + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!files.front()) files.clear();
    return files;
  }

  std::vector<const char*> names_;
  std::unordered_map<int, std::vector<UniqueFd>> files_;
  std::size_t held_ = 0;
  std::size_t room_ = 0;
  char buffer_[4096];
};

// The real helper of this build, started by socket activation on a socket of its own and asked for
// snapshots by the build's pelioctl.
// One way of taking snapshots in this process, through the sampler and the JSON encoder.
struct InProcess {
  const char* name;
  std::function<std::unique_ptr<pelio::ProcessSource>()> make;
  Measure measure;
  // The idle clean-up after the snapshots (forgetting the ended), per process remembered: as the
  // machine left it, and once a process has started and ended since (so that the kernel's counts
  // have moved and the walk's list no longer holds).
  Measure idle{};
  Measure idleAfterExit{};
  Measure idleLater{};  // a look after those, as the helper takes while it stays idle
};

// The whole table of one process count.
struct Table {
  std::size_t children = 0;
  // The helper's CPU time alone, and with pelioctl's whole process added.
  Measure helper, whole, clientStart, ps, top, psutil, kept;
  // The helper's first snapshot once the extra children have started, every one new to it: alone
  // and with pelioctl's whole process.
  Measure firstHelper, firstWhole;
  // The floor's parts: the kernel walk and the reading of its records (the source's reads without
  // the sampler), and the JSON writing of rows already sampled.
  Measure walkReads, encodeAlone;
  std::vector<InProcess> inProcess;
  std::size_t keptProcesses = 0;

  bool walked() const { return !walkReads.cpuPerProcessMicros.empty() && !encodeAlone.cpuPerProcessMicros.empty(); }
  // The floor's CPU per process: the walk and its records plus the JSON writing where the kernel
  // walks, else re-reading kept /proc files.
  double floorCpu() const { return walked() ? walkReads.cpu() + encodeAlone.cpu() : kept.cpu(); }
};

void takeInProcessSnapshots(InProcess& way) {
  static const pelio::JSONEncoder encoder;
  // One sampler at a time: each source may keep most of the descriptor limit for itself. The
  // warm-up snapshot opens every process's files and is not measured.
  pelio::ProcessSampler sampler(way.make());
  sampler.sample();
  for (int i = 0; i < kSnapshotsPerRound; ++i) {
    const double cpuStart = selfCpuSeconds();
    const double wallStart = monotonicSeconds();
    auto rows = sampler.sample();
    const bool encoded = encoder.encode(rows).has_value();
    const std::size_t count = rows.size();
    // Given back for the next snapshot, as the helper's round does.
    sampler.recycle(std::move(rows));
    const double wall = monotonicSeconds() - wallStart;
    way.measure.add(selfCpuSeconds() - cpuStart, wall, encoded ? count : 0);
  }
  const std::size_t remembered = sampler.rememberedProcesses();
  double cpuStart = selfCpuSeconds();
  double wallStart = monotonicSeconds();
  sampler.forgetEndedProcesses();
  way.idle.add(selfCpuSeconds() - cpuStart, monotonicSeconds() - wallStart, remembered);
  sampler.sample();
  // Spawned, not forked: a fork would leave this process's pages shared with the child, and the
  // clean-up would pay for copying the ones it writes, which the helper (which never forks) does not.
  pid_t child = -1;
  char* const childArgs[] = {const_cast<char*>("/bin/true"), nullptr};
  if (::posix_spawn(&child, "/bin/true", nullptr, nullptr, childArgs, environ) == 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  cpuStart = selfCpuSeconds();
  wallStart = monotonicSeconds();
  sampler.forgetEndedProcesses();
  way.idleAfterExit.add(selfCpuSeconds() - cpuStart, monotonicSeconds() - wallStart, remembered);
  // The helper looks again while it stays idle, with nothing left to give back.
  cpuStart = selfCpuSeconds();
  wallStart = monotonicSeconds();
  sampler.forgetEndedProcesses();
  way.idleLater.add(selfCpuSeconds() - cpuStart, monotonicSeconds() - wallStart, remembered);
}

// The kernel walk's queries as the sampler makes them, without building rows; then the encoding
// alone of one snapshot's rows.
void takeWalkParts(Table& table) {
  static const pelio::JSONEncoder encoder;
  auto made = pelio::platform::makeKernelWalkProcessSource();
  if (!made) return;
  pelio::ProcessSource& source = **made;
  for (int i = 0; i <= kSnapshotsPerRound; ++i) {
    const double cpuStart = selfCpuSeconds();
    const double wallStart = monotonicSeconds();
    auto listed = source.listPids();
    const std::vector<std::int32_t> pids = listed ? std::move(*listed) : std::vector<std::int32_t>();
    source.prepare(pids);
    for (const std::int32_t pid : pids) {
      (void)source.bsdInfo(pid);
      (void)source.taskInfo(pid);
      (void)source.rusage(pid);
      (void)source.executablePath(pid);
    }
    source.finish();
    // The first pass reads every executable's path; the others, as the helper's, only new ones.
    if (i > 0) table.walkReads.add(selfCpuSeconds() - cpuStart, monotonicSeconds() - wallStart, pids.size());
  }
  pelio::ProcessSampler sampler(std::move(*made));
  const auto rows = sampler.sample();
  for (int i = 0; i < kSnapshotsPerRound; ++i) {
    const double cpuStart = selfCpuSeconds();
    const double wallStart = monotonicSeconds();
    const bool encoded = encoder.encode(rows).has_value();
    table.encodeAlone.add(selfCpuSeconds() - cpuStart, monotonicSeconds() - wallStart, encoded ? rows.size() : 0);
  }
}

void takeFloorSnapshots(Table& table) {
  KeptFloor floor;
  floor.pass();
  for (int i = 0; i < kSnapshotsPerRound; ++i) {
    const double cpuStart = selfCpuSeconds();
    const double wallStart = monotonicSeconds();
    const std::size_t read = floor.pass();
    table.kept.add(selfCpuSeconds() - cpuStart, monotonicSeconds() - wallStart, read);
  }
  table.keptProcesses = floor.keptProcesses();
}

void runPeer(Measure& measure, const std::vector<std::string>& args, const pelio::testing::TempDir& dir,
             std::size_t (*count)(std::string_view)) {
  const ProgramRun run = runProgram(args, dir);
  measure.add(run.cpuSeconds, run.wallSeconds, run.ran ? count(run.out) : 0);
}

std::size_t psCount(std::string_view out) { return out.empty() ? 0 : countLines(out) - 1; }
std::size_t psutilCount(std::string_view out) { return static_cast<std::size_t>(std::atoll(std::string(out).c_str())); }

void printRow(const char* name, const Measure& m, const Table& table) {
  if (m.cpuPerProcessMicros.empty()) {
    std::printf("%-46s %s\n", name, m.failures ? "failed" : "not run");
    return;
  }
  std::printf("%-46s %7zu %8.3f %9.2f   %5.3f %5.3f %6.2f\n", name, m.processes, m.cpu(), m.wall(),
              m.cpu() / table.ps.cpu(), m.wall() / table.ps.wall(), m.cpu() / table.floorCpu());
}

void printTable(const Table& table) {
  std::printf("\n%zu extra idle children; load average %s\n", table.children, loadAverage().c_str());
  std::printf("%-46s %7s %8s %9s   %5s %5s %6s\n", "", "listed", "us CPU/", "ms wall/", "CPU/", "wall/", "CPU/");
  std::printf("%-46s %7s %8s %9s   %5s %5s %6s\n", "", "", "process", "snapshot", "ps", "ps", "floor");
  printRow("helper + pelioctl, whole processes", table.whole, table);
  printRow("  helper alone (pelio-helper's own CPU)", table.helper, table);
  for (const InProcess& way : table.inProcess) printRow(way.name, way.measure, table);
  printRow("ps -e -o ...", table.ps, table);
  printRow("top -b -n 1", table.top, table);
  printRow("psutil, same fields (python3)", table.psutil, table);
  printRow("kept /proc descriptors (same files, pread only)", table.kept, table);
  if (table.walked()) {
    printRow("floor: kernel walk and reading its records", table.walkReads, table);
    printRow("floor: JSON writing, rows already sampled", table.encodeAlone, table);
    std::printf("%-46s %7s %8.3f\n", "floor: the two together", "", table.floorCpu());
  } else {
    std::printf("(no kernel walk here: the floor is re-reading kept /proc descriptors)\n");
  }
  if (table.firstWhole.cpu() > 0 && table.whole.cpu() > 0) {
    std::printf("first snapshot after %zu new processes: %.3f us a process whole, %.2f times a steady one "
                "(helper alone %.3f us, %.2f times)\n",
                table.children, table.firstWhole.cpu(), table.firstWhole.cpu() / table.whole.cpu(),
                table.firstHelper.cpu(), table.helper.cpu() > 0 ? table.firstHelper.cpu() / table.helper.cpu() : 0.0);
  }
  std::printf("(kept descriptors: the files of %zu processes; the helper's wall time includes pelioctl's start,\n"
              " the handshake and the document's transfer: pelioctl version alone takes %.2f ms)\n",
              table.keptProcesses, table.clientStart.wall());
  for (const InProcess& way : table.inProcess) {
    if (way.idle.cpu() > 0 && way.measure.cpu() > 0) {
      std::printf("%s: the idle clean-up costs %.3f us a process, %.2f of a snapshot; after a process "
                  "ended %.3f us, %.2f; a later look %.4f us, %.3f\n",
                  way.name, way.idle.cpu(), way.idle.cpu() / way.measure.cpu(), way.idleAfterExit.cpu(),
                  way.idleAfterExit.cpu() / way.measure.cpu(), way.idleLater.cpu(),
                  way.idleLater.cpu() / way.measure.cpu());
    }
  }
  if (table.whole.cpu() > 0 && table.floorCpu() > 0) {
    std::printf("whole snapshot: %.2f times the floor, %.3f us a process; ps costs %.1f times as much\n",
                table.whole.cpu() / table.floorCpu(), table.whole.cpu(), table.ps.cpu() / table.whole.cpu());
  }
}

// Past the descriptor budget: the /proc source in a child whose limit leaves room for a share of
// the processes only; the CPU per process of each share.
void printBudgetSweep(std::size_t processes) {
  std::printf("\n/proc source (sample alone) past its descriptor budget (%zu processes, 4 files each):\n", processes);
  for (const double share : {1.0, 0.5, 0.25, 0.1, 0.0}) {
    const rlim_t limit = 512 + static_cast<rlim_t>(share * static_cast<double>(processes) * 4) + 16;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ends[0]);
      const rlimit low{limit, limit};
      std::vector<double> costs;
      if (share == 1.0 || ::setrlimit(RLIMIT_NOFILE, &low) == 0) {
        pelio::ProcessSampler sampler(pelio::platform::makeProcessSource());
        sampler.sample();
        sampler.sample();
        for (int i = 0; i < 5; ++i) {
          const double start = selfCpuSeconds();
          const auto rows = sampler.sample();
          if (!rows.empty()) costs.push_back((selfCpuSeconds() - start) / static_cast<double>(rows.size()) * 1e6);
        }
      }
      const double cost = Measure::median(costs);
      (void)!::write(ends[1], &cost, sizeof cost);
      ::_exit(0);
    }
    ::close(ends[1]);
    double cost = 0;
    if (child > 0 && ::read(ends[0], &cost, sizeof cost) == sizeof cost) {
      std::printf("  room for %3.0f%% of the processes' files: %6.1f us CPU/process\n", share * 100, cost);
    }
    ::close(ends[0]);
    if (child > 0) {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

// Measures every contestant with the given number of extra children and prints the table (and,
// when asked, how the /proc source fares past its descriptor budget) while they still run.
Table measureAt(int children, int rounds, RealHelper* helper, bool sweep, bool helperOnly) {
  Table table;
  IdleChildren idle(children);
  table.children = idle.size();
  if (helperOnly) {
    if (!helper) return table;
    for (int i = 0; i <= rounds * kSnapshotsPerRound; ++i) helper->snapshot(table.helper);
    std::printf("\n%zu extra idle children: helper %.1f us CPU/process; resident %.1f MiB (peak so far %.1f MiB)\n",
                table.children, table.helper.cpu(), helper->residentMiB(), helper->peakResidentMiB());
    return table;
  }
  table.inProcess.push_back({"in process, /proc source: sample + JSON", [] { return pelio::platform::makeProcessSource(); }, {}});
  table.inProcess.push_back({"in process, /proc source, one reader thread",
                             [] { return pelio::platform::makeProcessSource({true, true, 1}); }, {}});
  table.inProcess.push_back({"in process, /proc source, files reopened",
                             [] { return pelio::platform::makeProcessSource({true, false, 0}); }, {}});
  table.inProcess.push_back({"in process, /proc source, no taskstats",
                             [] { return pelio::platform::makeProcessSource({false, true, 0}); }, {}});
  if (pelio::platform::makeKernelWalkProcessSource()) {
    table.inProcess.push_back({"in process, kernel walk source", [] {
                                 auto walk = pelio::platform::makeKernelWalkProcessSource();
                                 return walk ? std::move(*walk) : pelio::platform::makeProcessSource();
                               },
                               {}});
  }
  pelio::testing::TempDir dir("pelio-snapshot-peers");
  const bool havePsutil = runProgram({"/usr/bin/python3", "-c", "import psutil"}, dir).ran;
  if (!havePsutil) std::fprintf(stderr, "no psutil for /usr/bin/python3 (python3-psutil): that peer is left out\n");
  // The helper's own warm-up meets every child for the first time; it is shown apart.
  if (helper) helper->snapshot(table.firstHelper, &table.firstWhole);
  for (int round = 0; round < rounds; ++round) {
    if (helper) {
      for (int i = 0; i < kSnapshotsPerRound; ++i) helper->snapshot(table.helper, &table.whole);
      helper->version(table.clientStart);
    }
    for (InProcess& way : table.inProcess) takeInProcessSnapshots(way);
    takeWalkParts(table);
    takeFloorSnapshots(table);
    runPeer(table.ps, {"/usr/bin/ps", "-e", "-o", "pid,ppid,user,uid,comm,pcpu,rss,nlwp,stat,lstart"}, dir, psCount);
    runPeer(table.top, {"/usr/bin/top", "-b", "-n", "1", "-w", "512"}, dir, countTopProcesses);
    if (havePsutil) runPeer(table.psutil, {"/usr/bin/python3", "-c", kPsutilScript}, dir, psutilCount);
  }
  printTable(table);
  if (helper) {
    std::printf("helper resident memory after these snapshots: %.1f MiB (peak so far %.1f MiB)\n",
                helper->residentMiB(), helper->peakResidentMiB());
  }
  if (sweep) printBudgetSweep(table.ps.processes);
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  // The helper's allocator settings, so the in-process ways keep their buffers from one snapshot to
  // the next as the helper does, rather than map, fault in and unmap them each time.
  pelio::platform::boundRetainedMemory();
  bool scale = false;
  bool helperOnly = false;
  int rounds = kDefaultRounds;
  int children = kDefaultChildren;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--scale") {
      scale = true;
    } else if (arg == "--memory") {
      scale = true;
      helperOnly = true;
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (!arg.empty() && arg[0] != '-') {
      children = std::atoi(arg.c_str());
    } else {
      std::fprintf(stderr, "usage: %s [--scale | --memory] [--rounds N] [EXTRA-CHILDREN]\n", argv[0]);
      return 2;
    }
  }
  raiseProcessLimit();
  const std::vector<int> counts = childCounts(scale, children);
  RoomForChildren room(*std::max_element(counts.begin(), counts.end()));
  RealHelper helper(buildDirectory());
  if (!helper.ready()) std::fprintf(stderr, "the helper could not be started or measured: it is left out\n");
  if (!helper.note().empty()) std::printf("the helper says: %s\n", helper.note().c_str());
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  std::printf("%d rounds, each of %d snapshots per in-process way and through the helper, and one run of each peer;\n"
              "descriptor hard limit here %llu (the helper's unit allows 1048576)\n",
              rounds, kSnapshotsPerRound, static_cast<unsigned long long>(files.rlim_max));

  std::vector<Table> tables;
  double residentBefore = 0;
  for (const int count : counts) {
    tables.push_back(measureAt(count, rounds, helper.ready() ? &helper : nullptr, tables.empty() && !helperOnly, helperOnly));
    if (residentBefore == 0) residentBefore = helper.residentMiB();
  }

  if (tables.size() > 1) {
    const Table& small = tables.front();
    const Table& large = tables.back();
    std::printf("\ncost per process at %zu against %zu children:\n", large.children, small.children);
    const auto ratio = [](const char* name, const Measure& a, const Measure& b) {
      if (a.cpu() > 0 && b.cpu() > 0) std::printf("  %-44s %5.2f\n", name, b.cpu() / a.cpu());
    };
    ratio("helper + pelioctl", small.whole, large.whole);
    ratio("helper alone", small.helper, large.helper);
    for (std::size_t i = 0; i < small.inProcess.size() && i < large.inProcess.size(); ++i) {
      ratio(small.inProcess[i].name, small.inProcess[i].measure, large.inProcess[i].measure);
    }
    ratio("ps", small.ps, large.ps);
    ratio("kept /proc descriptors", small.kept, large.kept);
    ratio("floor: kernel walk and its records", small.walkReads, large.walkReads);
    ratio("floor: JSON writing", small.encodeAlone, large.encodeAlone);
    if (helper.ready()) {
      // The large set of children is gone; the helper idles, as it does between two clients.
      std::this_thread::sleep_for(kIdleAfterLargeSnapshot);
      const double idle = helper.residentMiB();
      Measure one;
      helper.snapshot(one);
      std::this_thread::sleep_for(kIdleAfterLargeSnapshot);
      const double afterOne = helper.residentMiB();
      std::printf("\nhelper resident memory: %.1f MiB after the snapshots at %zu; peak %.1f MiB;\n"
                  "  %.0f s after the last large snapshot, its children gone: %.1f MiB (%+.1f MiB);\n"
                  "  after one more snapshot and %.0f s: %.1f MiB (%+.1f MiB)\n",
                  residentBefore, small.children, helper.peakResidentMiB(),
                  static_cast<double>(kIdleAfterLargeSnapshot.count()), idle, idle - residentBefore,
                  static_cast<double>(kIdleAfterLargeSnapshot.count()), afterOne, afterOne - residentBefore);
    }
  }
  return 0;
}
