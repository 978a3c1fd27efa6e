// Tests of the /proc process source against processes the tests start, read through the sampler.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PelioPlatform/ProcessSources.h"
#include "Support/ChildProcess.h"
#include "PelioPlatform/linux/Taskstats.h"
#include "PelioShared/ProcessSampler.h"
#include "Support/Sanitizer.h"

namespace pelio::platform {
namespace {

using testing::Child;
using testing::programPath;

constexpr std::uint32_t kUidWithoutEntry = 54321;
constexpr double kMiB = 1024.0 * 1024.0;
using testing::kSanitizerThreads;

bool hasPasswordEntry(std::uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char storage[4096];
  return ::getpwuid_r(uid, &entry, storage, sizeof storage, &found) == 0 && found != nullptr;
}

double wallSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A directory on a real filesystem (tmpfs sends nothing to storage), removed afterwards.
std::string makeDiskDirectory() {
  std::string base = std::filesystem::temp_directory_path().string();
  struct statfs info {};
  if (::statfs(base.c_str(), &info) != 0 || info.f_type == 0x01021994 /* TMPFS_MAGIC */) base = PELIO_BUILD_DIR;
  std::string pattern = base + "/proc-source-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

const ProcessRow* rowOf(const std::vector<ProcessRow>& rows, pid_t pid) {
  for (const ProcessRow& row : rows) {
    if (row.pid == pid) return &row;
  }
  return nullptr;
}

// One way of reading and the two snapshots taken with it.
struct Reading {
  const char* name;
  ProcessSourceOptions options;
  bool exactCounters;  // taskstats answered: CPU time to the nanosecond and wake-ups counted
  std::vector<ProcessRow> first;
  std::vector<ProcessRow> second;
  bool kernelWalk = false;  // the in-kernel walk rather than /proc
};

// The helper's default, the way a reader without privilege or spare descriptors reads, and the
// in-kernel walk where the kernel runs it (root with BPF), which must give what /proc gives.
std::vector<Reading> waysOfReading() {
  const bool taskstatsAnswers = static_cast<bool>(TaskstatsClient::open());
  std::vector<Reading> ways{{"default", ProcessSourceOptions{}, taskstatsAnswers, {}, {}},
                            {"stat ticks, no kept files, one thread", ProcessSourceOptions{false, false, 1}, false, {}, {}}};
  if (makeKernelWalkProcessSource()) ways.push_back({"kernel walk", ProcessSourceOptions{}, true, {}, {}, true});
  return ways;
}

std::unique_ptr<ProcessSource> makeSource(const Reading& reading) {
  if (!reading.kernelWalk) return makeProcessSource(reading.options);
  auto walk = makeKernelWalkProcessSource();
  EXPECT_TRUE(walk) << walk.error().message;
  return walk ? std::move(*walk) : makeProcessSource(reading.options);
}

// The row of child in snapshot; a failed assertion when it is missing.
const ProcessRow& row(const std::vector<ProcessRow>& snapshot, const std::unique_ptr<Child>& child,
                      const char* reading) {
  static const ProcessRow missing;
  const ProcessRow* found = child ? rowOf(snapshot, child->pid) : nullptr;
  EXPECT_NE(found, nullptr) << "no row for the child, reading " << reading;
  return found ? *found : missing;
}

// Two snapshots back to back of children in known states, taken once for all tests of the suite
// with each way of reading: the first snapshot opens each process's files, the second re-reads the
// ones kept open.
class ProcessSourceSnapshots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    startedBefore = wallSeconds();
    idle = Child::run(programPath("proc-idle"), {});
    startedAfter = wallSeconds();
    stopped = Child::run(programPath("proc-idle"), {});
    if (stopped && !stopped->stop()) stopped.reset();
    zombie = Child::zombie();
    threads = Child::run(programPath("proc-threads"), {"8"});
    burnt = Child::run(programPath("proc-threads"), {"burn", "2", "150"});
    memory = Child::run(programPath("proc-idle"), {"touch", "32"});
    if (::geteuid() == 0 && !hasPasswordEntry(kUidWithoutEntry)) stranger = Child::runAsUser(kUidWithoutEntry);

    readings = waysOfReading();
    for (Reading& reading : readings) {
      ProcessSampler sampler(makeSource(reading));
      reading.first = sampler.sample();
      reading.second = sampler.sample();
    }
  }

  static void TearDownTestSuite() {
    for (auto* child : {&idle, &stopped, &zombie, &threads, &burnt, &memory, &stranger}) child->reset();
    readings.clear();
  }

  static inline double startedBefore = 0, startedAfter = 0;
  static inline std::unique_ptr<Child> idle, stopped, zombie, threads, burnt, memory, stranger;
  static inline std::vector<Reading> readings;
};

// A source that hands on another's records, keeping of some PIDs' the moment each says its counters
// were read: what the sampler measures those processes' rates between.
class WatchingSource final : public ProcessSource {
 public:
  WatchingSource(std::unique_ptr<ProcessSource> inner, std::set<std::int32_t> watched)
      : inner_(std::move(inner)), watched_(std::move(watched)) {}

  // By watched PID, one entry a sample in which it had a record.
  std::map<std::int32_t, std::vector<std::optional<Date>>> moments;

  // The interval between the last two reads of pid's counters where both records said when they
  // were, else otherwise.
  double intervalOf(std::int32_t pid, double otherwise) const {
    const auto it = moments.find(pid);
    if (it == moments.end() || it->second.size() < 2) return otherwise;
    const std::optional<Date>& before = it->second[it->second.size() - 2];
    const std::optional<Date>& after = it->second.back();
    return before && after ? after->timeIntervalSince(*before) : otherwise;
  }

  Status readEach(const std::function<void(ProcessRecord&)>& take) override {
    return inner_->readEach([&](ProcessRecord& record) {
      if (watched_.count(record.pid) != 0) moments[record.pid].push_back(record.countersReadAt);
      take(record);
    });
  }
  Result<std::vector<ProcessRecord>> readAll() override { return inner_->readAll(); }
  Result<std::vector<std::int32_t>> listPids() override { return inner_->listPids(); }
  void prepare(std::span<const std::int32_t> pids) override { inner_->prepare(pids); }
  void finish() override { inner_->finish(); }
  Result<std::vector<std::int32_t>> forgetEnded() override { return inner_->forgetEnded(); }
  void keepOnly(std::span<const std::int32_t> live) override { inner_->keepOnly(live); }
  Result<BsdInfo> bsdInfo(std::int32_t pid) override { return inner_->bsdInfo(pid); }
  Result<TaskInfo> taskInfo(std::int32_t pid) override { return inner_->taskInfo(pid); }
  Result<RusageInfo> rusage(std::int32_t pid) override { return inner_->rusage(pid); }
  Result<std::string_view> executablePath(std::int32_t pid) override { return inner_->executablePath(pid); }
  std::optional<std::string> userName(std::uint32_t uid) override { return inner_->userName(uid); }
  Timebase timebase() override { return inner_->timebase(); }
  Date now() override { return inner_->now(); }
  std::optional<Date> countersReadAt() override { return inner_->countersReadAt(); }

 private:
  std::unique_ptr<ProcessSource> inner_;
  std::set<std::int32_t> watched_;
};

// Two snapshots a second apart of children that use a processor, write to disk and wake up, taken
// once for all tests of the suite with each way of reading.
class ProcessSourceRates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    diskDirectory = makeDiskDirectory();
    busy = Child::run(programPath("proc-busy"), {});
    ticking = Child::run(programPath("proc-idle"), {"tick"});
    if (!diskDirectory.empty()) writer = Child::run(programPath("proc-writer"), {diskDirectory});

    readings = waysOfReading();
    std::vector<std::unique_ptr<ProcessSampler>> samplers;
    std::vector<WatchingSource*> watching;
    for (const Reading& reading : readings) {
      std::set<std::int32_t> watched;
      for (const auto* child : {&busy, &writer}) {
        if (*child) watched.insert((*child)->pid);
      }
      auto source = std::make_unique<WatchingSource>(makeSource(reading), std::move(watched));
      watching.push_back(source.get());
      samplers.push_back(std::make_unique<ProcessSampler>(std::move(source)));
    }
    clockid_t busyClock{};
    const bool clocked = busy && ::clock_getcpuclockid(busy->pid, &busyClock) == 0;
    // The busy child's processor time by the kernel's clock around each sample: a sampler reads
    // the child's counters within these brackets.
    const double firstBefore = clocked ? cpuClockSeconds(busyClock) : 0;
    for (std::size_t i = 0; i < readings.size(); ++i) readings[i].first = samplers[i]->sample();
    const double firstAfter = clocked ? cpuClockSeconds(busyClock) : 0;
    if (writer && (!writer->send('w') || writer->readLine() != std::optional<std::string>("done"))) writer.reset();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double secondBefore = clocked ? cpuClockSeconds(busyClock) : 0;
    for (std::size_t i = 0; i < readings.size(); ++i) {
      readings[i].second = samplers[i]->sample();
      intervals.push_back(samplers[i]->lastInterval());
      const double interval = samplers[i]->lastInterval();
      busyIntervals.push_back(busy ? watching[i]->intervalOf(busy->pid, interval) : interval);
      writerIntervals.push_back(writer ? watching[i]->intervalOf(writer->pid, interval) : interval);
    }
    const double secondAfter = clocked ? cpuClockSeconds(busyClock) : 0;
    if (clocked) {
      busyLeast = secondBefore - firstAfter;
      busyMost = secondAfter - firstBefore;
    }
  }

  static void TearDownTestSuite() {
    for (auto* child : {&busy, &ticking, &writer}) child->reset();
    readings.clear();
    intervals.clear();
    busyIntervals.clear();
    writerIntervals.clear();
    if (!diskDirectory.empty()) std::filesystem::remove_all(diskDirectory);
  }

  static double cpuClockSeconds(clockid_t clock) {
    timespec used{};
    ::clock_gettime(clock, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
  }

  static inline std::string diskDirectory;
  // The least and most processor time the busy child can have used between a sampler's two reads
  // of its counters, by its own CPU clock; negative when that clock could not be read.
  static inline double busyLeast = -1, busyMost = -1;
  static inline std::unique_ptr<Child> busy, ticking, writer;
  static inline std::vector<Reading> readings;
  // The interval each reading's sampler measured its rates over, in the order of readings.
  static inline std::vector<double> intervals;
  // The interval each measured the busy child's rates over: between its two reads of the child's
  // counters where the source says when those were, else the same as intervals.
  static inline std::vector<double> busyIntervals;
  // The same for the writer child.
  static inline std::vector<double> writerIntervals;
};

TEST_F(ProcessSourceRates, BusyChildUsesAWholeProcessor) {
  ASSERT_TRUE(busy);
  ASSERT_GE(busyLeast, 0.0) << "the busy child's CPU clock could not be read";
  // However loaded the machine, a second gives it some processor time; the figures below follow
  // what it got.
  ASSERT_GT(busyLeast, 0.02) << "the busy child did not run between the samples";
  // /proc/PID/stat counts in clock ticks: allow one at each end.
  constexpr double kTick = 0.01;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const Reading& reading = readings[i];
    const ProcessRow& first = row(reading.first, busy, reading.name);
    const ProcessRow& second = row(reading.second, busy, reading.name);
    // The rate times the interval it was measured over is the processor time used between the
    // reads, which the child's own clock brackets however loaded the machine is.
    const double used = second.cpu / 100 * busyIntervals[i];
    EXPECT_GE(used, busyLeast - 2 * kTick) << reading.name;
    EXPECT_LE(used, busyMost + 2 * kTick) << reading.name;
    // With a processor to itself between the samples it shows as using a whole one.
    if (busyLeast / busyIntervals[i] > 0.9) {
      EXPECT_GT(second.cpu, 80.0) << reading.name;
    }
    EXPECT_LT(second.cpu, 110.0) << reading.name << ": one thread cannot use more than one processor";
    const double total = second.cpuTimeSeconds - first.cpuTimeSeconds;
    EXPECT_GE(total, busyLeast - 2 * kTick) << reading.name;
    EXPECT_LE(total, busyMost + 2 * kTick) << reading.name;
    EXPECT_EQ(second.status, "Running") << reading.name;
  }
}

TEST_F(ProcessSourceSnapshots, CpuTimeIncludesThreadsThatHaveExited) {
  // Two threads used 150 ms of processor time each and exited before the first snapshot; a source
  // that counts the main thread alone would show almost nothing.
  ASSERT_TRUE(burnt);
  for (const Reading& reading : readings) {
    const ProcessRow& second = row(reading.second, burnt, reading.name);
    EXPECT_GE(second.cpuTimeSeconds, 0.28) << reading.name;
    EXPECT_LT(second.cpuTimeSeconds, 1.0) << reading.name;
    EXPECT_EQ(second.threads, 1 + kSanitizerThreads) << reading.name;
  }
}

TEST_F(ProcessSourceSnapshots, StoppedAndZombieChildrenShowTheirState) {
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(zombie);
  for (const Reading& reading : readings) {
    const ProcessRow& halted = row(reading.second, stopped, reading.name);
    EXPECT_EQ(halted.status, "Stopped") << reading.name;
    EXPECT_TRUE(halted.isStopped) << reading.name;
    const ProcessRow& dead = row(reading.second, zombie, reading.name);
    EXPECT_EQ(dead.status, "Zombie") << reading.name;
    EXPECT_FALSE(dead.isStopped) << reading.name;
    EXPECT_EQ(dead.ppid, ::getpid()) << reading.name;
    // Its threads are gone, but the time they used is still the process's.
    EXPECT_GE(dead.cpuTimeSeconds, 0.09) << reading.name;
    EXPECT_FALSE(dead.noAccess) << reading.name;
  }
}

TEST_F(ProcessSourceSnapshots, CountsEveryThread) {
  // 8 threads and the main one.
  ASSERT_TRUE(threads);
  for (const Reading& reading : readings) {
    EXPECT_EQ(row(reading.second, threads, reading.name).threads, 9 + kSanitizerThreads) << reading.name;
  }
}

TEST_F(ProcessSourceSnapshots, MemoryIsThePrivateResidentMemory) {
  // The two children run the same program; one holds 32 MiB more of resident anonymous memory.
  ASSERT_TRUE(memory);
  ASSERT_TRUE(idle);
  for (const Reading& reading : readings) {
    const double extra = static_cast<double>(row(reading.second, memory, reading.name).memory) -
                         static_cast<double>(row(reading.second, idle, reading.name).memory);
    EXPECT_GE(extra, 31.5 * kMiB) << reading.name;
    EXPECT_LE(extra, 33 * kMiB) << reading.name;
  }
  // The libraries and program text are resident too, but shared with other processes: they count
  // in the resident size and not in the private memory.
  for (const Reading& reading : readings) {
    auto source = makeSource(reading);
    const Result<TaskInfo> task = source->taskInfo(idle->pid);
    const Result<RusageInfo> usage = source->rusage(idle->pid);
    ASSERT_TRUE(task) << reading.name << ": " << task.error().message;
    ASSERT_TRUE(usage) << reading.name << ": " << usage.error().message;
    EXPECT_LT(usage->ri_phys_footprint + 512 * 1024, task->pti_resident_size) << reading.name;
  }
}

TEST_F(ProcessSourceRates, DiskWritesShowAsAWriteRate) {
  ASSERT_FALSE(diskDirectory.empty());
  ASSERT_TRUE(writer) << "the writer child did not write its 8 MiB";
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const Reading& reading = readings[i];
    // Over the interval the sampler measured the writer's rates over, the rate comes to the 8 MiB
    // written (and a little more that the file system adds).
    const double written = row(reading.second, writer, reading.name).diskWritePerSec * writerIntervals[i];
    EXPECT_GE(written, 8 * kMiB * 0.999) << reading.name;
    EXPECT_LE(written, 12 * kMiB) << reading.name;
  }
}

TEST_F(ProcessSourceRates, WakeUpsAreCountedWhenTaskstatsAnswers) {
  ASSERT_TRUE(ticking);
  for (const Reading& reading : readings) {
    const double rate = row(reading.second, ticking, reading.name).wakeupsPerSec;
    if (reading.exactCounters) {
      // It sleeps 10 ms at a time: up to 100 wake-ups a second, fewer on a loaded machine.
      EXPECT_GT(rate, 20.0) << reading.name;
      EXPECT_LT(rate, 150.0) << reading.name;
    } else {
      EXPECT_EQ(rate, 0.0) << reading.name;
    }
  }
}

TEST_F(ProcessSourceSnapshots, UidWithoutPasswordEntryShowsInDecimal) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another uid needs root";
  if (hasPasswordEntry(kUidWithoutEntry)) GTEST_SKIP() << "uid " << kUidWithoutEntry << " has an entry here";
  ASSERT_TRUE(stranger);
  for (const Reading& reading : readings) {
    // The child is non-dumpable, so its files under /proc/PID belong to root: only its effective uid
    // may show.
    const ProcessRow& second = row(reading.second, stranger, reading.name);
    EXPECT_EQ(second.uid, kUidWithoutEntry) << reading.name;
    EXPECT_EQ(second.user, std::to_string(kUidWithoutEntry)) << reading.name;
    EXPECT_FALSE(second.noAccess) << reading.name;
  }
}

TEST_F(ProcessSourceSnapshots, IdentifiesAKnownExecutable) {
  ASSERT_TRUE(idle);
  const std::string expected = std::filesystem::canonical(programPath("proc-idle")).string();
  for (const Reading& reading : readings) {
    for (const auto* snapshot : {&reading.first, &reading.second}) {
      const ProcessRow& found = row(*snapshot, idle, reading.name);
      EXPECT_EQ(found.path, expected) << reading.name;
      EXPECT_EQ(found.name, "proc-idle") << reading.name;
      EXPECT_EQ(found.ppid, ::getpid()) << reading.name;
      EXPECT_EQ(found.uid, ::geteuid()) << reading.name;
      EXPECT_EQ(found.status, "Sleeping") << reading.name;
      const double started = found.started.timeIntervalSinceReferenceDate + Date::kReferenceFrom1970;
      EXPECT_GE(started, startedBefore - 1.0) << reading.name;
      EXPECT_LE(started, startedAfter + 1.0) << reading.name;
    }
  }
}

TEST_F(ProcessSourceSnapshots, KernelThreadHasNoPathAndKeepsItsName) {
  const auto kernelThread = [](const std::vector<ProcessRow>& rows) -> const ProcessRow* {
    const ProcessRow* found = rowOf(rows, 2);
    return found && found->ppid == 0 && found->name == "kthreadd" ? found : nullptr;
  };
  if (!kernelThread(readings[0].second)) GTEST_SKIP() << "no kernel threads in this PID namespace";
  for (const Reading& reading : readings) {
    const ProcessRow* found = kernelThread(reading.second);
    ASSERT_NE(found, nullptr) << reading.name;
    EXPECT_EQ(found->path, "") << reading.name;
    EXPECT_EQ(found->memory, 0u) << reading.name;
    EXPECT_FALSE(found->noAccess) << reading.name;
  }
}

TEST_F(ProcessSourceSnapshots, AsRootEveryProcessIsReadable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  for (const Reading& reading : readings) {
    for (const ProcessRow& found : reading.second) EXPECT_FALSE(found.noAccess) << reading.name << ", pid " << found.pid;
  }
}

// The source queried directly, outside the sampler.
TEST(ProcessSourceQueries, ListsEveryPidOnce) {
  auto source = makeProcessSource();
  Result<std::vector<std::int32_t>> listed = source->listPids();
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::int32_t> pids = std::move(*listed);
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), 1), pids.end());
  for (const std::int32_t pid : pids) EXPECT_GT(pid, 0);
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(std::adjacent_find(pids.begin(), pids.end()), pids.end()) << "a PID listed twice";
}

TEST(ProcessSourceQueries, UnpreparedQueriesReadTheProcessDirectly) {
  auto source = makeProcessSource();
  const Result<BsdInfo> bsd = source->bsdInfo(::getpid());
  ASSERT_TRUE(bsd);
  EXPECT_EQ(bsd->pbi_ppid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(bsd->pbi_uid, ::geteuid());
  char comm[32] = {};
  ::prctl(PR_GET_NAME, comm, 0, 0, 0);
  EXPECT_STREQ(bsd->pbi_name, comm);

  const Result<TaskInfo> task = source->taskInfo(::getpid());
  ASSERT_TRUE(task);
  EXPECT_GE(task->pti_threadnum, 1);
  EXPECT_GT(task->pti_resident_size, 0u);

  // Compared with a busy child's own clock: the figure may be counted in clock ticks, and a process
  // a few milliseconds old may have none, so the child first runs for three ticks of its own time.
  // A single-threaded child, because exact counters of a thread group miss the last moments of each
  // thread that has exited (they are summed as it exits), which a test binary run whole has many of.
  const std::uint64_t tick = 1'000'000'000u / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  auto busy = Child::run(programPath("proc-busy"), {});
  ASSERT_TRUE(busy);
  clockid_t busyClock{};
  ASSERT_EQ(::clock_getcpuclockid(busy->pid, &busyClock), 0);
  auto busyNanoseconds = [&] {
    timespec used{};
    ::clock_gettime(busyClock, &used);
    return static_cast<std::uint64_t>(used.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(used.tv_nsec);
  };
  while (busyNanoseconds() < 3 * tick) ::usleep(1000);
  const std::uint64_t before = busyNanoseconds();
  const Result<RusageInfo> usage = source->rusage(busy->pid);
  const std::uint64_t after = busyNanoseconds();
  ASSERT_TRUE(usage);
  const std::uint64_t cpu = usage->ri_user_time + usage->ri_system_time;
  EXPECT_GT(cpu, 0u);
  EXPECT_LE(cpu, after);
  EXPECT_GE(cpu + 2 * tick, before) << "user and system time each at most a tick short of the process's own clock";
  EXPECT_GT(usage->ri_phys_footprint, 0u);
  EXPECT_EQ(usage->ri_billed_energy, 0u);

  const Result<std::string_view> path = source->executablePath(::getpid());
  ASSERT_TRUE(path);
  EXPECT_EQ(std::string(*path), std::filesystem::canonical("/proc/self/exe").string());
}

// One call reads every process once and gives what the queries would: the same records, each
// listed process once.
TEST(ProcessSourceQueries, ReadAllGivesEachProcessOnceWithWhatItsQueriesGive) {
  auto child = Child::run(programPath("proc-threads"), {"2"});
  ASSERT_TRUE(child);
  const std::int32_t pid = child->pid;
  for (const bool keep : {true, false}) {
    ProcessSourceOptions options;
    options.keepDescriptors = keep;
    auto source = makeProcessSource(options);
    for (int pass = 0; pass < 2; ++pass) {
      Result<std::vector<ProcessRecord>> read = source->readAll();
      ASSERT_TRUE(read) << read.error().message;
      std::vector<std::int32_t> pids;
      for (const ProcessRecord& record : *read) pids.push_back(record.pid);
      std::sort(pids.begin(), pids.end());
      EXPECT_EQ(std::adjacent_find(pids.begin(), pids.end()), pids.end()) << "a PID read twice";
      EXPECT_TRUE(pids.empty() || pids.front() > 0);
      const auto found = std::find_if(read->begin(), read->end(), [&](const ProcessRecord& r) { return r.pid == pid; });
      ASSERT_NE(found, read->end()) << "keep " << keep << ", pass " << pass;
      EXPECT_STREQ(found->bsd.pbi_name, "proc-threads");
      EXPECT_EQ(found->bsd.pbi_ppid, static_cast<std::uint32_t>(::getpid()));
      ASSERT_TRUE(found->task.has_value());
      EXPECT_EQ(found->task->pti_threadnum, 3 + kSanitizerThreads);
      ASSERT_TRUE(found->usage.has_value());
      EXPECT_GT(found->usage->ri_phys_footprint, 0u);
      EXPECT_EQ(found->path, std::filesystem::canonical(programPath("proc-threads")).string());

      // The queries of a fresh source agree.
      auto other = makeProcessSource(options);
      const Result<BsdInfo> bsd = other->bsdInfo(pid);
      ASSERT_TRUE(bsd);
      EXPECT_EQ(bsd->pbi_uid, found->bsd.pbi_uid);
      const auto micros = [](const BsdInfo& info) {
        return static_cast<double>(info.pbi_start_tvsec) * 1e6 + static_cast<double>(info.pbi_start_tvusec);
      };
      EXPECT_NEAR(micros(*bsd), micros(found->bsd), 20'000.0) << "two readings of the boot instant";
      const Result<std::string_view> path = other->executablePath(pid);
      ASSERT_TRUE(path);
      EXPECT_EQ(std::string(*path), found->path);
    }
  }
}

// Each record says when that process's counters were read, on now()'s clock: within the call, and
// not before the pass's own moment. One reader that keeps no files reads in the listing's order, so
// its moments follow that order and move on through the pass rather than being the pass's.
TEST(ProcessSourceQueries, EachRecordSaysWhenItsCountersWereRead) {
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 4; ++i) children.push_back(Child::run(programPath("proc-idle"), {}));
  for (const Reading& reading : waysOfReading()) {
    if (reading.kernelWalk) continue;
    const bool inOrder = reading.options.readerThreads == 1 && !reading.options.keepDescriptors;
    auto source = makeProcessSource(reading.options);
    for (int pass = 0; pass < 2; ++pass) {
      const Date before = source->now();
      Result<std::vector<ProcessRecord>> read = source->readAll();
      const Date after = source->now();
      ASSERT_TRUE(read) << read.error().message;
      ASSERT_GT(read->size(), children.size());
      const std::optional<Date> passRead = source->countersReadAt();
      ASSERT_TRUE(passRead.has_value()) << reading.name;
      EXPECT_GE(passRead->timeIntervalSince(before), 0.0) << reading.name;
      std::optional<Date> last;
      for (const ProcessRecord& record : *read) {
        ASSERT_TRUE(record.countersReadAt.has_value()) << reading.name << ", pid " << record.pid;
        const Date at = *record.countersReadAt;
        EXPECT_GE(at.timeIntervalSince(*passRead), 0.0) << reading.name << ", pid " << record.pid;
        EXPECT_LE(at.timeIntervalSince(after), 0.0) << reading.name << ", pid " << record.pid;
        if (inOrder && last) {
          EXPECT_GE(at.timeIntervalSince(*last), 0.0) << reading.name << ", pid " << record.pid;
        }
        last = at;
      }
      if (inOrder) {
        EXPECT_GT(read->back().countersReadAt->timeIntervalSince(*read->front().countersReadAt), 0.0)
            << reading.name << ": every process read at one moment";
      }
    }
  }
}

TEST(ProcessSourceQueries, AGoneProcessFailsEveryQuery) {
  // Its files are kept open by the first pass; the second pass must not answer from them.
  auto child = Child::run(programPath("proc-idle"), {});
  ASSERT_TRUE(child);
  const std::int32_t pid = child->pid;
  auto source = makeProcessSource();
  source->prepare(std::span(&pid, 1));
  ASSERT_TRUE(source->bsdInfo(pid));
  child->end();

  (void)source->listPids();
  source->prepare(std::span(&pid, 1));
  EXPECT_FALSE(source->bsdInfo(pid));
  EXPECT_FALSE(source->taskInfo(pid));
  EXPECT_FALSE(source->rusage(pid));
  EXPECT_FALSE(source->executablePath(pid));
}

TEST(ProcessSourceQueries, PreparedAnswersAreDroppedWhenTheNextListingStarts) {
  auto child = Child::run(programPath("proc-idle"), {});
  ASSERT_TRUE(child);
  const std::int32_t pid = child->pid;
  auto source = makeProcessSource();
  source->prepare(std::span(&pid, 1));
  child->end();
  // A new sample lists first; from then on the process is read anew, and it is gone.
  (void)source->listPids();
  EXPECT_FALSE(source->bsdInfo(pid));
}

TEST(ProcessSourceQueries, UserNamesClockAndTimebase) {
  auto source = makeProcessSource();
  if (hasPasswordEntry(0)) {
    EXPECT_EQ(source->userName(0), std::optional<std::string>("root"));
  }
  if (!hasPasswordEntry(kUidWithoutEntry)) {
    EXPECT_EQ(source->userName(kUidWithoutEntry), std::nullopt);
  }
  const Timebase timebase = source->timebase();
  EXPECT_EQ(timebase.numer, 1u);
  EXPECT_EQ(timebase.denom, 1u);
  // The wall clock, not a monotonic one: compare with the time of day.
  const double now = source->now().timeIntervalSinceReferenceDate + Date::kReferenceFrom1970;
  EXPECT_NEAR(now, static_cast<double>(::time(nullptr)), 5.0);
}

// How many processes /proc lists now.
std::size_t listedProcesses() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++count;
  }
  return count;
}

// Idle children, at least least of them and more while /proc lists fewer than listed processes:
// a quiet machine may list too few of its own for a test that needs many.
std::vector<std::unique_ptr<Child>> idleChildren(std::size_t least, std::size_t listed) {
  const std::size_t before = listedProcesses();
  std::vector<std::unique_ptr<Child>> children;
  for (std::size_t i = 0; i < least || before + i < listed; ++i) {
    children.push_back(Child::run(programPath("proc-idle"), {}));
    if (!children.back()) return {};
  }
  return children;
}

// Runs body in a child of this (single-threaded at this point) test process under a descriptor
// limit of limit, soft and hard, and gives the child's exit status: body's result, 10 when the limit
// could not be set, -1 when the child did not exit. A hard limit cannot be raised again without
// privilege, so the test process itself keeps its own.
int exitStatusUnderDescriptorLimit(rlim_t limit, const std::function<int()>& body) {
  const pid_t probe = ::fork();
  if (probe < 0) return -1;
  if (probe == 0) {
    const rlimit low{limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(10);
    // The descriptors inherited with the fork (the children's pipes) are not the source's to spend.
    ::close_range(3, ~0U, 0);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(probe, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProcessSourceQueries, ALowDescriptorLimitStillGivesEveryProcess) {
  const auto children = idleChildren(3, 20);
  ASSERT_FALSE(children.empty());
  // Less than the descriptors held back for connections: no file can be kept, every one must be
  // read and closed again.
  const int status = exitStatusUnderDescriptorLimit(300, [&] {
    ProcessSampler sampler(makeProcessSource());
    for (int pass = 0; pass < 2; ++pass) {
      const auto snapshot = sampler.sample();
      if (snapshot.size() < 20) return 11;
      for (const auto& child : children) {
        const ProcessRow* found = rowOf(snapshot, child->pid);
        if (found == nullptr || found->name != "proc-idle") return 12;
      }
    }
    return 0;
  });
  // 10: the limit could not be set; 11: few rows; 12: a child of this test was left out.
  EXPECT_EQ(status, 0);
}

TEST(ProcessSourceQueries, AnExecIsSeenInThePathAndTheName) {
  // The path is read once per program a process runs, so the second read must notice the exec.
  const std::string before = std::filesystem::canonical("/proc/self/exe").string();
  const std::string after = std::filesystem::canonical(programPath("proc-threads")).string();
  for (const bool keep : {true, false}) {
    auto child = Child::runObeying(::geteuid(), programPath("proc-threads"), {"2"});
    ASSERT_TRUE(child);
    const std::int32_t pid = child->pid;
    ProcessSourceOptions options;
    options.keepDescriptors = keep;
    auto source = makeProcessSource(options);
    source->prepare(std::span(&pid, 1));
    Result<std::string_view> path = source->executablePath(pid);
    ASSERT_TRUE(path);
    EXPECT_EQ(std::string(*path), before) << "keep " << keep;

    ASSERT_TRUE(child->send('x'));
    ASSERT_EQ(child->readLine(), std::optional<std::string>("ready"));
    for (int pass = 0; pass < 2; ++pass) {
      (void)source->listPids();
      source->prepare(std::span(&pid, 1));
      const Result<BsdInfo> bsd = source->bsdInfo(pid);
      ASSERT_TRUE(bsd);
      EXPECT_STREQ(bsd->pbi_name, "proc-threads") << "keep " << keep << ", pass " << pass;
      path = source->executablePath(pid);
      ASSERT_TRUE(path);
      EXPECT_EQ(std::string(*path), after) << "keep " << keep << ", pass " << pass;
    }
  }
}

TEST(ProcessSourceQueries, AnOwnerChangeWithoutExecIsSeen) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another uid needs root";
  // The owner is taken again only when the process can have changed it: it ran since the last
  // pass. A process that drops privileges without an exec changes nothing else that is read.
  for (const bool keep : {true, false}) {
    auto child = Child::runObeying(kUidWithoutEntry, programPath("proc-idle"), {});
    ASSERT_TRUE(child);
    const std::int32_t pid = child->pid;
    ProcessSourceOptions options;
    options.keepDescriptors = keep;
    auto source = makeProcessSource(options);
    for (int pass = 0; pass < 2; ++pass) {
      (void)source->listPids();
      source->prepare(std::span(&pid, 1));
      const Result<BsdInfo> bsd = source->bsdInfo(pid);
      ASSERT_TRUE(bsd);
      EXPECT_EQ(bsd->pbi_uid, 0u) << "keep " << keep << ", pass " << pass;
    }
    ASSERT_TRUE(child->send('u'));
    ASSERT_EQ(child->readLine(), std::optional<std::string>("done"));
    for (int pass = 0; pass < 2; ++pass) {
      (void)source->listPids();
      source->prepare(std::span(&pid, 1));
      const Result<BsdInfo> bsd = source->bsdInfo(pid);
      ASSERT_TRUE(bsd);
      EXPECT_EQ(bsd->pbi_uid, kUidWithoutEntry) << "keep " << keep << ", pass " << pass;
    }
  }
}

TEST(TaskstatsQueries, AProcessJustStartedIsGivenAClient) {
  if (!TaskstatsClient::open()) GTEST_SKIP() << "taskstats does not answer here";
  // A child just forked has had no running time counted yet (the kernel counts it when the child
  // leaves the processor, or at a tick): a helper just started must still get exact CPU times.
  for (int child = 0; child < 5; ++child) {
    const pid_t fresh = ::fork();
    ASSERT_GE(fresh, 0);
    if (fresh == 0) ::_exit(TaskstatsClient::open() ? 0 : 1);
    int status = 0;
    while (::waitpid(fresh, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << child << " fell back to clock ticks";
  }
}

TEST(TaskstatsQueries, ABatchGivesWhatSingleQueriesGive) {
  auto client = TaskstatsClient::open();
  if (!client) GTEST_SKIP() << "taskstats does not answer here: " << client.error().message;
  // Stopped children do not run, so their figures hold still between the two ways of asking.
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 4; ++i) {
    children.push_back(Child::run(programPath("proc-threads"), {"3"}));
    ASSERT_TRUE(children.back() && children.back()->stop());
  }
  // PIDs lie below pid_max, so this one names no process, now or while the test runs (a PID freed
  // by a child could be taken again by another test's process).
  std::int32_t gonePid = 0;
  if (std::FILE* file = std::fopen("/proc/sys/kernel/pid_max", "re")) {
    if (std::fscanf(file, "%d", &gonePid) != 1) gonePid = 0;
    std::fclose(file);
  }
  ASSERT_GT(gonePid, 1);
  // More than one send's worth, with a PID of no process among them and each child many times.
  std::vector<std::int32_t> tgids;
  for (int round = 0; round < 100; ++round) {
    for (const auto& child : children) tgids.push_back(child->pid);
    if (round % 10 == 0) tgids.push_back(gonePid);
  }
  std::vector<Result<ThreadGroupCounters>> batched(tgids.size(), Result<ThreadGroupCounters>::failure("unset"));
  std::vector<std::size_t> progress;
  (*client)->queryMany(tgids, batched, [&](std::size_t filled) { progress.push_back(filled); });
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), tgids.size());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  for (std::size_t i = 0; i < tgids.size(); ++i) {
    const auto single = (*client)->query(tgids[i]);
    ASSERT_EQ(static_cast<bool>(batched[i]), static_cast<bool>(single)) << "entry " << i << ", pid " << tgids[i];
    if (!single) {
      EXPECT_EQ(tgids[i], gonePid);
      EXPECT_EQ(batched[i].error().code, single.error().code) << "entry " << i;
      continue;
    }
    EXPECT_GT(batched[i]->cpuNanoseconds, 0u) << "entry " << i;
    EXPECT_EQ(batched[i]->cpuNanoseconds, single->cpuNanoseconds) << "entry " << i;
    EXPECT_EQ(batched[i]->voluntarySwitches, single->voluntarySwitches) << "entry " << i;
  }
}

// The PIDs whose stat file this process holds open.
std::set<std::int32_t> pidsWithOpenStat() {
  std::set<std::int32_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    int pid = 0;
    char tail[8] = {};
    if (!error && std::sscanf(target.c_str(), "/proc/%d/%7s", &pid, tail) == 2 && std::strcmp(tail, "stat") == 0) {
      pids.insert(pid);
    }
  }
  return pids;
}

TEST(ProcessSourceQueries, ProcessesTakeTurnsAtKeepingTheirFilesWhenTheLimitIsShort) {
  // The limit below leaves room to keep a dozen or two processes; turns show only when several
  // times that many are listed.
  const auto children = idleChildren(40, 100);
  ASSERT_FALSE(children.empty());
  const int status = exitStatusUnderDescriptorLimit(600, [] {
    ProcessSampler sampler(makeProcessSource());
    std::set<std::int32_t> everKept;
    std::set<std::int32_t> last;
    for (int pass = 0; pass < 4; ++pass) {
      const auto snapshot = sampler.sample();
      if (snapshot.size() < 40) return 11;
      const std::set<std::int32_t> kept = pidsWithOpenStat();
      if (kept.empty()) return 12;
      if (kept.size() * 2 > snapshot.size()) return 15;
      if (kept == last) return 13;
      everKept.insert(kept.begin(), kept.end());
      last = kept;
    }
    return everKept.size() < 3 * last.size() ? 14 : 0;
  });
  // 10: the limit could not be set; 11: few rows; 12: none kept; 13: the same processes kept twice
  // in a row; 14: few processes ever had their turn; 15: more kept than fit.
  EXPECT_EQ(status, 0);
}

TEST(ProcessSourceQueries, RoomThatComesFreeGoesToProcessesThatHaveNotHadATurn) {
  // Room for ten comes free once two turns have passed, as when kept processes exit: ten of the
  // second turn's are no longer listed. It goes to processes that have not had a turn, not back to
  // the first ones kept (the lowest pids, first in the listing), whose turn has just ended.
  const auto children = idleChildren(100, 0);
  ASSERT_FALSE(children.empty());
  std::vector<std::int32_t> pids;
  for (const auto& child : children) pids.push_back(child->pid);
  std::sort(pids.begin(), pids.end());
  const int status = exitStatusUnderDescriptorLimit(600, [&] {
    auto source = makeProcessSource();
    const auto pass = [&](const std::vector<std::int32_t>& listed) {
      (void)source->listPids();
      source->prepare(listed);
      source->finish();
      return pidsWithOpenStat();
    };
    const std::set<std::int32_t> first = pass(pids);
    const std::set<std::int32_t> second = pass(pids);
    if (first.empty() || second.empty() || first.size() * 4 > pids.size()) return 11;
    std::vector<std::int32_t> fewer;
    std::size_t left = 0;
    for (const std::int32_t pid : pids) {
      if (second.count(pid) != 0 && left < 10) {
        ++left;
      } else {
        fewer.push_back(pid);
      }
    }
    const std::set<std::int32_t> third = pass(fewer);
    if (third.size() < second.size()) return 12;
    for (const std::int32_t pid : third) {
      if (first.count(pid) != 0) return 13;
    }
    return 0;
  });
  // 10: the limit could not be set; 11: none kept, or too many for turns; 12: the room was not
  // used; 13: a process kept in the first turn was kept again while others had had none.
  EXPECT_EQ(status, 0);
}

// The descriptors this process holds open.
std::size_t openDescriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST(ProcessSourceQueries, KeepsFilesOnlyOfListedProcesses) {
  std::vector<std::unique_ptr<Child>> children;
  std::vector<std::int32_t> pids;
  for (int i = 0; i < 10; ++i) {
    children.push_back(Child::run(programPath("proc-idle"), {}));
    ASSERT_TRUE(children.back());
    pids.push_back(children.back()->pid);
  }
  struct Case {
    bool keep;
    std::size_t least;  // descriptors per process while listed
    const char* why;
  };
  const Case cases[] = {
      {true, 4, "kept: the directory, stat, statm and io at least"},
      {false, 0, "not kept: every file is closed after reading"},
  };
  for (const Case& c : cases) {
    ProcessSourceOptions options;
    options.keepDescriptors = c.keep;
    auto source = makeProcessSource(options);
    const std::size_t baseline = openDescriptors();
    source->prepare(pids);
    const std::size_t listed = openDescriptors();
    EXPECT_GE(listed, baseline + c.least * pids.size()) << c.why;
    EXPECT_LE(listed, baseline + 5 * pids.size()) << c.why;
    // Half the processes drop out of the list: their files go, the others' stay.
    source->prepare(std::span(pids).first(5));
    EXPECT_EQ(openDescriptors(), baseline + (listed - baseline) / 2) << c.why;
    source->prepare({});
    EXPECT_EQ(openDescriptors(), baseline) << c.why;
  }
}

TEST(ProcessSourceQueries, ForgettingEndedProcessesClosesTheirFilesAndKeepsTheOthers) {
  auto children = idleChildren(10, 0);
  ASSERT_FALSE(children.empty());
  std::vector<std::int32_t> pids;
  for (const auto& child : children) pids.push_back(child->pid);
  auto source = makeProcessSource();
  source->prepare(pids);
  source->finish();
  ASSERT_EQ(pidsWithOpenStat(), std::set<std::int32_t>(pids.begin(), pids.end()));

  // Half of them end (killed and reaped): only their files go.
  children.resize(5);
  const std::vector<std::int32_t> ended(pids.begin() + 5, pids.end());
  pids.resize(5);
  const auto live = source->forgetEnded();
  ASSERT_TRUE(live);
  const auto lists = [&](std::int32_t pid) { return std::find(live->begin(), live->end(), pid) != live->end(); };
  EXPECT_TRUE(lists(::getpid()));
  for (const std::int32_t pid : pids) EXPECT_TRUE(lists(pid)) << pid;
  for (const std::int32_t pid : ended) EXPECT_FALSE(lists(pid)) << pid;
  EXPECT_EQ(pidsWithOpenStat(), std::set<std::int32_t>(pids.begin(), pids.end()));

  // The survivors are read again through the files they kept, opening none.
  const std::size_t kept = openDescriptors();
  source->prepare(pids);
  EXPECT_EQ(openDescriptors(), kept);
  for (const std::int32_t pid : pids) {
    const Result<BsdInfo> bsd = source->bsdInfo(pid);
    ASSERT_TRUE(bsd) << pid;
    EXPECT_EQ(bsd->pbi_ppid, static_cast<std::uint32_t>(::getpid()));
    const Result<std::string_view> path = source->executablePath(pid);
    ASSERT_TRUE(path) << pid;
    EXPECT_EQ(std::string(*path), programPath("proc-idle"));
  }
}

// Runs body as the first process of a pid namespace of its own, with a /proc of that namespace in
// a mount namespace of its own: pids chosen or reused there touch no other test's processes.
// Returns what body returned (empty on success) or why the namespace could not be made.
std::string inOwnPidNamespace(const std::function<std::string()>& body) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t outer = ::fork();
  if (outer < 0) return "fork failed";
  if (outer == 0) {
    ::close(report[0]);
    // The namespaces apply to the children made from here on.
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(20);
    const pid_t init = ::fork();
    if (init < 0) ::_exit(21);
    if (init == 0) {
      std::string outcome;
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        outcome = std::string("mount a /proc of its own: ") + std::strerror(errno);
      } else {
        outcome = body();
      }
      const bool sent = ::write(report[1], outcome.data(), outcome.size()) == static_cast<ssize_t>(outcome.size());
      ::_exit(sent ? 0 : 23);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 22);
  }
  ::close(report[1]);
  std::string outcome;
  char buffer[512];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    outcome.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(outer, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return outcome + " (the namespace's process ended with status " + std::to_string(status) + ")";
  }
  return outcome;
}

TEST(ProcessSourceQueries, AReusedPidIsReadAsTheNewProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace of its own needs root";
  // Inside the namespace nothing else takes pids, so the next one follows ns_last_pid (which is
  // the namespace's own).
  const std::string outcome = inOwnPidNamespace([]() -> std::string {
    auto source = makeProcessSource();
    auto old = Child::run(programPath("proc-idle"), {});
    if (!old) return "proc-idle did not start";
    const std::int32_t pid = old->pid;
    (void)source->listPids();
    source->prepare(std::span(&pid, 1));  // keeps the old process's files open
    const Result<BsdInfo> before = source->bsdInfo(pid);
    if (!before) return "the old process is not read: " + before.error().message;
    if (std::string(before->pbi_name) != "proc-idle") return std::string("the old process is read as ") + before->pbi_name;
    old->end();

    const int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (last < 0) return std::string("open ns_last_pid: ") + std::strerror(errno);
    const std::string previous = std::to_string(pid - 1);
    const bool set = ::write(last, previous.data(), previous.size()) == static_cast<ssize_t>(previous.size());
    ::close(last);
    if (!set) return std::string("write ns_last_pid: ") + std::strerror(errno);
    auto next = Child::run(programPath("proc-threads"), {"2"});
    if (!next) return "proc-threads did not start";
    if (next->pid != pid) return "the new process has pid " + std::to_string(next->pid) + ", not " + std::to_string(pid);

    (void)source->listPids();
    source->prepare(std::span(&pid, 1));
    const Result<BsdInfo> after = source->bsdInfo(pid);
    if (!after) return "the new process is not read: " + after.error().message;
    if (std::string(after->pbi_name) != "proc-threads") return std::string("the new process is read as ") + after->pbi_name;
    const Result<TaskInfo> task = source->taskInfo(pid);
    if (!task) return "no task record for the new process";
    if (task->pti_threadnum != 3 + kSanitizerThreads) return "the new process has " + std::to_string(task->pti_threadnum) + " threads";
    const Result<std::string_view> path = source->executablePath(pid);
    if (!path) return "no path for the new process";
    const std::string expected = std::filesystem::canonical(programPath("proc-threads")).string();
    if (*path != expected) return "the new process's path is " + std::string(*path);
    return "";
  });
  EXPECT_EQ(outcome, "");
}

TEST(ProcessSourceQueries, AnUnprivilegedReaderStillSeesOtherUsersProcesses) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another uid needs root";
  auto busy = Child::run(programPath("proc-busy"), {});
  ASSERT_TRUE(busy);
  const pid_t target = busy->pid;
  // The reader runs in a child of this (single-threaded at this point) test process, under a uid
  // that owns none of the processes: taskstats refuses it, and /proc/PID/io and exe are closed to it.
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    if (::setresgid(kUidWithoutEntry, kUidWithoutEntry, kUidWithoutEntry) != 0 ||
        ::setresuid(kUidWithoutEntry, kUidWithoutEntry, kUidWithoutEntry) != 0) {
      ::_exit(10);
    }
    if (TaskstatsClient::open()) ::_exit(11);
    ProcessSampler sampler(makeProcessSource());
    sampler.sample();
    timespec pause{0, 300'000'000};
    ::nanosleep(&pause, nullptr);
    const auto snapshot = sampler.sample();
    const ProcessRow* found = rowOf(snapshot, target);
    if (found == nullptr) ::_exit(12);
    if (found->noAccess || found->memory == 0 || found->threads < 1) ::_exit(13);
    // Any share at all: on a loaded machine the busy child may get little of a processor in 300 ms.
    if (found->cpu <= 0 || found->cpuTimeSeconds <= 0) ::_exit(14);
    if (!found->path.empty() || found->name != "proc-busy") ::_exit(15);
    if (found->wakeupsPerSec != 0 || found->uid != 0) ::_exit(16);  // the busy child runs as root
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(reader, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  // 10: could not drop privileges; 11: taskstats answered without privilege; 12: no row; 13: the
  // row has no task or usage record; 14: no CPU time; 15: a path that should be unreadable, or the
  // wrong name; 16: wake-ups without taskstats, or the wrong owner.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pelio::platform
