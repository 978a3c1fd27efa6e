// Tests of the in-kernel process walk against the /proc source, on processes the tests start.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "PelioPlatform/ProcessSources.h"
#include "Support/BusyChild.h"
#include "Support/ChildProcess.h"
#include "Support/Sanitizer.h"
#include "Support/TempDir.h"
#include "Support/ToolRun.h"

namespace pelio::platform {
namespace {

using testing::BusyChild;
using testing::Child;
using testing::programPath;
using testing::TempDir;

constexpr std::uint32_t kUidWithoutEntry = 54322;
constexpr std::uint64_t kMiB = 1024 * 1024;
// The most processes a machine may have for the test that outgrows the walk's room to run.
constexpr std::size_t kMostProcessesForGrowth = 6000;

// The walk, or a skip where this machine cannot run it (not root, no BTF, a build without it).
#define ASSIGN_WALK_OR_SKIP(name)                                                         \
  auto name##Made = makeKernelWalkProcessSource();                                        \
  if (!name##Made) GTEST_SKIP() << "no in-kernel walk here: " << name##Made.error().message; \
  std::unique_ptr<ProcessSource> name = std::move(*name##Made)

// Everything one source says of one process.
struct Records {
  bool listed = false;
  BsdInfo bsd{};
  TaskInfo task{};
  RusageInfo usage{};
  std::string path;
};

// How far the walk's memory may be from /proc's: a batch of pages on each processor (the kernel's
// batch is the larger of 32 and twice the processors), plus a page or two that a running child faults in.
double memoryCounterSlack() {
  const double processors = static_cast<double>(std::max(1L, ::sysconf(_SC_NPROCESSORS_CONF)));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  return processors * std::max(32.0, 2 * processors) * page + 64 * 1024.0;
}

// One sample's worth of queries, in the order the sampler makes them.
// Waits up to five seconds for pid to be asleep (state S in its stat file), as a child is once it
// blocks on its next read; true when it is.
bool waitUntilAsleep(pid_t pid) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The PIDs the source lists, none when its listing fails.
std::vector<std::int32_t> listing(ProcessSource& source) {
  Result<std::vector<std::int32_t>> listed = source.listPids();
  EXPECT_TRUE(listed) << listed.error().message;
  return listed ? std::move(*listed) : std::vector<std::int32_t>();
}

std::map<pid_t, Records> readAll(ProcessSource& source, const std::vector<pid_t>& pids) {
  const std::vector<std::int32_t> listed = listing(source);
  source.prepare(listed);
  std::map<pid_t, Records> out;
  for (const pid_t pid : pids) {
    Records& records = out[pid];
    records.listed = std::find(listed.begin(), listed.end(), pid) != listed.end();
    const Result<BsdInfo> bsd = source.bsdInfo(pid);
    const Result<TaskInfo> task = source.taskInfo(pid);
    const Result<RusageInfo> usage = source.rusage(pid);
    EXPECT_TRUE(bsd) << "pid " << pid;
    EXPECT_TRUE(task) << "pid " << pid;
    EXPECT_TRUE(usage) << "pid " << pid;
    if (bsd) records.bsd = *bsd;
    if (task) records.task = *task;
    if (usage) records.usage = *usage;
    if (const Result<std::string_view> path = source.executablePath(pid)) records.path = *path;
  }
  return out;
}

// A directory on a real filesystem (tmpfs sends nothing to storage), removed with what it holds.
struct DiskDirectory {
  DiskDirectory() {
    std::string base = std::filesystem::temp_directory_path().string();
    struct statfs info {};
    if (::statfs(base.c_str(), &info) != 0 || info.f_type == 0x01021994 /* TMPFS_MAGIC */) base = PELIO_BUILD_DIR;
    std::string pattern = base + "/walk-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~DiskDirectory() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// The same children read by /proc, then the walk, then /proc again: every field the walk gives
// equals /proc's, and every counter lies between the two /proc readings.
TEST(KernelWalkSource, AgreesWithProcFieldByField) {
  if (::geteuid() != 0) GTEST_SKIP() << "the walk and exact counters need root";
  ASSIGN_WALK_OR_SKIP(walk);
  auto before = makeProcessSource();
  auto after = makeProcessSource();

  DiskDirectory disk;
  ASSERT_FALSE(disk.path.empty());
  std::vector<std::pair<std::string, std::unique_ptr<Child>>> children;
  children.emplace_back("busy", Child::run(programPath("proc-busy"), {}));
  children.emplace_back("two busy threads", Child::run(programPath("proc-threads"), {"spin", "2"}));
  children.emplace_back("a thread that burnt CPU and exited", Child::run(programPath("proc-threads"), {"burn", "1", "150"}));
  children.emplace_back("eight threads", Child::run(programPath("proc-threads"), {"8"}));
  children.emplace_back("stopped", Child::run(programPath("proc-idle"), {}));
  children.emplace_back("zombie", Child::zombie());
  children.emplace_back("writer", Child::run(programPath("proc-writer"), {disk.path}));
  children.emplace_back("reader", Child::run(programPath("proc-writer"), {disk.path, "read"}));
  children.emplace_back("memory", Child::run(programPath("proc-idle"), {"touch", "16"}));
  children.emplace_back("uid without a password entry", Child::runAsUser(kUidWithoutEntry));
  std::vector<pid_t> pids;
  for (auto& [name, child] : children) {
    ASSERT_TRUE(child) << name << " did not start";
    pids.push_back(child->pid);
  }
  ASSERT_TRUE(children[4].second->stop());
  for (std::size_t i : {6u, 7u}) {
    ASSERT_TRUE(children[i].second->send('w'));
    ASSERT_EQ(children[i].second->readLine(), std::optional<std::string>("done")) << children[i].first;
    // It may still run on its way back to reading its input: the reads below must see it at rest.
    ASSERT_TRUE(waitUntilAsleep(children[i].second->pid)) << children[i].first;
  }

  const auto first = readAll(*before, pids);
  const auto walked = readAll(*walk, pids);
  const auto last = readAll(*after, pids);
  for (std::size_t i = 0; i < pids.size(); ++i) {
    const std::string& name = children[i].first;
    const Records& p = first.at(pids[i]);
    const Records& w = walked.at(pids[i]);
    const Records& q = last.at(pids[i]);
    SCOPED_TRACE(name);
    EXPECT_TRUE(w.listed);
    EXPECT_EQ(w.bsd.pbi_status, p.bsd.pbi_status);
    EXPECT_EQ(w.bsd.pbi_ppid, p.bsd.pbi_ppid);
    EXPECT_EQ(w.bsd.pbi_uid, p.bsd.pbi_uid);
    EXPECT_STREQ(w.bsd.pbi_name, p.bsd.pbi_name);
    // Both give the start in clock ticks after a boot instant that each measures anew from two
    // clock reads, which a busy machine may pull apart by a few milliseconds.
    const auto micros = [](const BsdInfo& bsd) {
      return static_cast<double>(bsd.pbi_start_tvsec) * 1e6 + static_cast<double>(bsd.pbi_start_tvusec);
    };
    EXPECT_NEAR(micros(w.bsd), micros(p.bsd), 20'000.0);
    EXPECT_EQ(w.task.pti_threadnum, p.task.pti_threadnum);
    EXPECT_EQ(w.path, p.path);
    // The walk reads the central count of the kernel's per-processor memory counters, which /proc
    // sums with what each processor has not yet folded in: up to a batch of pages per processor.
    EXPECT_NEAR(static_cast<double>(w.task.pti_resident_size), static_cast<double>(p.task.pti_resident_size),
                memoryCounterSlack());
    EXPECT_NEAR(static_cast<double>(w.usage.ri_phys_footprint), static_cast<double>(p.usage.ri_phys_footprint),
                memoryCounterSlack());
    if (p.bsd.pbi_status == kStatusZombie) {
      // /proc gives a zombie's CPU time in clock ticks and no switches; the walk still has both.
      EXPECT_GE(w.usage.ri_user_time, p.usage.ri_user_time);
      continue;
    }
    const auto between = [&](std::uint64_t RusageInfo::*field, const char* what, std::uint64_t slack) {
      EXPECT_LE(p.usage.*field, w.usage.*field + slack) << what;
      EXPECT_LE(w.usage.*field, q.usage.*field + slack) << what;
    };
    // The walk counts an exited thread's run time to its very end; taskstats stops a little before,
    // when the thread's accounting is closed on its way out. What a running thread used since the
    // last scheduler tick is folded into its total only at the next tick or switch, so that
    // accounting can miss up to a tick of the thread's last run: 10 ms where the kernel ticks at
    // its slowest, 100 times a second.
    const std::uint64_t cpuSlack = i == 2 ? 12'000'000 : 1'000'000;
    // The walk also counts the slice each running thread is in, which the later /proc reading
    // may still lack: up to a tick of each of its threads.
    const std::uint64_t tick = 10'000'000;
    EXPECT_LE(p.usage.ri_user_time, w.usage.ri_user_time + cpuSlack) << "CPU time";
    EXPECT_LE(w.usage.ri_user_time, q.usage.ri_user_time + cpuSlack +
                                        tick * static_cast<std::uint64_t>(std::max(1, p.task.pti_threadnum)))
        << "CPU time";
    between(&RusageInfo::ri_pkg_idle_wkups, "voluntary switches", 0);
    between(&RusageInfo::ri_diskio_bytesread, "bytes read", 0);
    between(&RusageInfo::ri_diskio_byteswritten, "bytes written", 0);
  }
  // What the children did shows, so the agreement above is not that of zeros.
  EXPECT_GE(walked.at(pids[2]).usage.ri_user_time, 150'000'000u) << "the exited thread's CPU time";
  EXPECT_GE(walked.at(pids[6]).usage.ri_diskio_byteswritten, 8 * kMiB);
  EXPECT_GE(walked.at(pids[7]).usage.ri_diskio_bytesread, 8 * kMiB);
  EXPECT_EQ(walked.at(pids[3]).task.pti_threadnum, 9 + testing::kSanitizerThreads);
  EXPECT_EQ(walked.at(pids[4]).bsd.pbi_status, kStatusStopped);
  EXPECT_EQ(walked.at(pids[5]).bsd.pbi_status, kStatusZombie);
  EXPECT_EQ(walked.at(pids[9]).bsd.pbi_uid, kUidWithoutEntry);
  EXPECT_GE(walked.at(pids[8]).usage.ri_phys_footprint, 16 * kMiB);
}

// The path is kept between walks and read again after an exec, even one that keeps the name.
TEST(KernelWalkSource, AgreesWithProcOnWhoMayTraceAProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run children as another user";
  ASSIGN_WALK_OR_SKIP(walk);
  auto proc = makeProcessSource();
  constexpr std::uint32_t kUser = 65534;
  // A copy where the other user can reach it: the build tree may sit in a folder only root may enter.
  TempDir place("pelio-walk-trace");
  ASSERT_FALSE(place.path().empty());
  ASSERT_EQ(::chmod(place.path().c_str(), 0755), 0);
  const std::string idle = place.path() + "/proc-idle";
  ASSERT_TRUE(std::filesystem::copy_file(programPath("proc-idle"), idle));
  ASSERT_EQ(::chmod(idle.c_str(), 0755), 0);
  struct Expected {
    std::uint32_t savedUid;
    bool dumpable;
  };
  std::vector<std::tuple<std::string, std::unique_ptr<Child>, Expected>> children;
  // Execs as the user: every id the user's, dumpable again after the exec.
  children.emplace_back("dumpable", Child::runExecuting([&] {
    if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) return;
    char* const args[] = {const_cast<char*>(idle.c_str()), nullptr};
    ::execv(args[0], args);
  }), Expected{kUser, true});
  children.emplace_back("not dumpable", Child::runExecuting([&] {
    if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) return;
    char* const args[] = {const_cast<char*>(idle.c_str()), const_cast<char*>("nondumpable"), nullptr};
    ::execv(args[0], args);
  }), Expected{kUser, false});
  // Root kept as the saved uid, dumpable by its own choice: still no one's but root's to trace.
  children.emplace_back("saved uid root", Child::runExecuting([] {
    if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, 0) != 0) return;
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    if (::write(1, "ready\n", 6) != 6) return;
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    ::_exit(0);
  }), Expected{0, true});
  std::vector<std::int32_t> pids;
  for (auto& [name, child, expected] : children) {
    ASSERT_TRUE(child) << name << " did not start";
    pids.push_back(child->pid);
  }
  for (ProcessSource* source : {walk.get(), proc.get()}) {
    const char* which = source == walk.get() ? "walk" : "/proc";
    source->prepare(pids);
    for (auto& [name, child, expected] : children) {
      const Result<BsdInfo> bsd = source->bsdInfo(child->pid);
      ASSERT_TRUE(bsd) << which << ": " << name;
      EXPECT_EQ(bsd->pbi_uid, kUser) << which << ": " << name;
      EXPECT_EQ(bsd->pbi_ruid, kUser) << which << ": " << name;
      EXPECT_EQ(bsd->pbi_svuid, expected.savedUid) << which << ": " << name;
      EXPECT_EQ(bsd->pbi_gid, kUser) << which << ": " << name;
      EXPECT_EQ(bsd->pbi_rgid, kUser) << which << ": " << name;
      EXPECT_EQ(bsd->pbi_svgid, kUser) << which << ": " << name;
      EXPECT_EQ((bsd->pbi_flags & kProcessDumpable) != 0, expected.dumpable) << which << ": " << name;
    }
    source->finish();
  }
}

TEST(KernelWalkSource, SeesTheNewExecutableAfterAnExec) {
  ASSIGN_WALK_OR_SKIP(walk);
  TempDir dir("walk-exec");
  const std::string copy = dir.path() + "/proc-idle";
  std::filesystem::copy_file(programPath("proc-idle"), copy);
  auto child = Child::run(programPath("proc-idle"), {"exec", copy});
  ASSERT_TRUE(child);
  const auto before = readAll(*walk, {child->pid});
  EXPECT_EQ(before.at(child->pid).path, programPath("proc-idle"));
  ASSERT_TRUE(child->send('x'));
  ASSERT_EQ(child->readLine(), std::optional<std::string>("ready"));
  const auto after = readAll(*walk, {child->pid});
  EXPECT_STREQ(after.at(child->pid).bsd.pbi_name, before.at(child->pid).bsd.pbi_name);
  EXPECT_EQ(after.at(child->pid).path, copy);
}

std::uint64_t monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t walkedCpuNanoseconds(ProcessSource& source, pid_t pid) {
  const auto records = readAll(source, {pid});
  source.finish();
  const RusageInfo& usage = records.at(pid).usage;
  return usage.ri_user_time + usage.ri_system_time;
}

// A thread on a processor has run since the scheduler last charged it (at a tick or a switch);
// the walk counts that slice too. So between two walks 2 ms apart a busy one-thread child has run
// no longer than the time from before the first walk to after the second, every time: it never
// shows above 100% of a processor. Without the slice the first walk may fall short by up to a tick
// that the second has, and the child shows at up to twice a processor (and then at none).
TEST(KernelWalkSource, CountsTheSliceARunningThreadIsIn) {
  ASSIGN_WALK_OR_SKIP(walk);
  BusyChild busy;
  ASSERT_GT(busy.pid(), 0);
  for (int round = 0; round < 40; ++round) {
    const std::uint64_t start = monotonicNanoseconds();
    const std::uint64_t first = walkedCpuNanoseconds(*walk, busy.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::uint64_t second = walkedCpuNanoseconds(*walk, busy.pid());
    const std::uint64_t end = monotonicNanoseconds();
    ASSERT_GE(second, first) << "round " << round;
    EXPECT_LE(second - first, end - start) << "round " << round;
  }
}

// Each source says when a snapshot's counters were read, on its own clock and within the call, so
// that the sampler measures rates between those moments and not between the calls' starts.
TEST(KernelWalkSource, SaysWhenItReadTheCounters) {
  std::vector<std::pair<const char*, std::unique_ptr<ProcessSource>>> sources;
  if (auto walk = makeKernelWalkProcessSource()) sources.emplace_back("the walk", std::move(*walk));
  sources.emplace_back("/proc", makeProcessSource());
  for (auto& [name, source] : sources) {
    std::optional<Date> last;
    for (int round = 0; round < 3; ++round) {
      const Date before = source->now();
      ASSERT_TRUE(source->readAll()) << name;
      const Date after = source->now();
      const std::optional<Date> read = source->countersReadAt();
      ASSERT_TRUE(read.has_value()) << name;
      EXPECT_GE(read->timeIntervalSince(before), 0.0) << name;
      EXPECT_LE(read->timeIntervalSince(after), 0.0) << name;
      if (last) {
        EXPECT_GT(read->timeIntervalSince(*last), 0.0) << name << ": the time of an earlier snapshot";
      }
      last = read;
    }
  }
}

// A busy child (proc-clocked) that publishes its own CPU clock, exact to the slice it is running
// in, in memory shared with the test after every reading; killed and reaped at the end.
class ClockedChild {
 public:
  ClockedChild() {
    const int memory = ::memfd_create("clocked-child", MFD_CLOEXEC);
    if (memory < 0) return;
    if (::ftruncate(memory, sizeof(std::atomic<std::uint64_t>)) == 0) {
      void* shared = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
      if (shared != MAP_FAILED) published_ = new (shared) std::atomic<std::uint64_t>(0);
    }
    if (published_ != nullptr) {
      const std::string program = programPath("proc-clocked");
      pid_ = ::fork();
      if (pid_ == 0) {
        // Descriptor 3, kept across the exec.
        if (memory == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(memory, 3) != 3) ::_exit(126);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
    }
    ::close(memory);
  }
  ~ClockedChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (published_ != nullptr) ::munmap(published_, sizeof(std::atomic<std::uint64_t>));
  }
  ClockedChild(const ClockedChild&) = delete;
  ClockedChild& operator=(const ClockedChild&) = delete;

  pid_t pid() const { return pid_; }
  // Its CPU time as it last read it, in nanoseconds; none before its first reading.
  std::optional<std::uint64_t> used() const {
    const std::uint64_t value = published_ == nullptr ? 0 : published_->load(std::memory_order_acquire);
    if (value == 0) return std::nullopt;
    return value - 1;
  }
  // Waits up to five seconds for its first reading; true once it has one.
  bool awaitFirstReading() const {
    for (int attempt = 0; attempt < 500 && !used(); ++attempt) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return used().has_value();
  }

 private:
  pid_t pid_ = -1;
  std::atomic<std::uint64_t>* published_ = nullptr;
};

// No source shows a process above the CPU time it has used: its figure, read before the child's
// own clock, is never above that clock. A base of the walk's running slice ahead of the scheduler's
// clock, a counter counted twice, ticks rounded up: each shows here.
// (The child's readings of its clock bring its counters up to date each time, so the slice a
// reader adds is near nothing here; CountsTheSliceARunningThreadIsIn bounds that slice.) The
// allowance is what the child runs between reading its clock and publishing the reading: the
// return from the call, and interrupts charged to it, tens of microseconds.
TEST(KernelWalkSource, NoSourceShowsABusyChildAboveItsOwnClock) {
  constexpr std::uint64_t kPublishingAllowance = 1'000'000;
  ProcessSourceOptions withoutTaskstats;
  withoutTaskstats.useTaskstats = false;
  struct Source {
    const char* name;
    std::unique_ptr<ProcessSource> source;
    bool walks;  // reads through a walk of every process; the others read the child alone
  };
  std::vector<Source> sources;
  if (auto walk = makeKernelWalkProcessSource()) sources.push_back({"the walk", std::move(*walk), true});
  sources.push_back({"/proc", makeProcessSource(), false});
  sources.push_back({"/proc without taskstats", makeProcessSource(withoutTaskstats), false});
  ClockedChild child;
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(child.awaitFirstReading()) << "the child published no reading of its clock";
  // Short, and each /proc source reading the child alone rather than every process: other tests
  // that run beside this one want their own busy children to lead the processors.
  for (auto& [name, source, walks] : sources) {
    for (int round = 0; round < 40; ++round) {
      std::uint64_t shown = 0;
      if (walks) {
        shown = walkedCpuNanoseconds(*source, child.pid());
      } else {
        const std::int32_t pid = child.pid();
        source->prepare(std::span<const std::int32_t>(&pid, 1));
        const Result<RusageInfo> usage = source->rusage(pid);
        source->finish();
        ASSERT_TRUE(usage) << name << ": " << usage.error().message;
        shown = usage->ri_user_time + usage->ri_system_time;
      }
      const std::uint64_t used = child.used().value_or(0);
      ASSERT_LE(shown, used + kPublishingAllowance) << name << ", round " << round << ": shown " << shown
                                                    << " ns, the child's clock after " << used << " ns";
    }
  }
}

// Between snapshots the kernel's log of ended processes tells who of those the last walk saw has
// ended, with no walk: a process started since is not listed (a walk would list it), none of those
// that ended together is, and one that lives on among them is.
TEST(KernelWalkSource, LearnsWhoEndedFromTheKernelsLogWithoutAWalk) {
  ASSIGN_WALK_OR_SKIP(walk);
  std::vector<std::unique_ptr<Child>> ends;
  for (int i = 0; i < 3; ++i) ends.push_back(Child::run(programPath("proc-idle"), {}));
  auto stays = Child::run(programPath("proc-idle"), {});
  for (int i = 0; i < 3; ++i) ends.push_back(Child::run(programPath("proc-idle"), {}));
  ASSERT_TRUE(stays);
  std::vector<pid_t> ended;
  for (const auto& child : ends) {
    ASSERT_TRUE(child);
    ended.push_back(child->pid);
  }
  std::vector<pid_t> asked = ended;
  asked.push_back(stays->pid);
  readAll(*walk, asked);
  walk->finish();
  auto later = Child::run(programPath("proc-idle"), {});
  ASSERT_TRUE(later);
  ends.clear();
  const auto live = walk->forgetEnded();
  ASSERT_TRUE(live) << live.error().message;
  EXPECT_NE(std::find(live->begin(), live->end(), stays->pid), live->end());
  for (const pid_t pid : ended) EXPECT_EQ(std::find(live->begin(), live->end(), pid), live->end()) << pid;
  EXPECT_EQ(std::find(live->begin(), live->end(), later->pid), live->end())
      << "listed a process the last walk did not see: the clean-up walked";
  // A second look forgets no more than what has ended since (others' processes, here), and lists
  // no process the walk did not see.
  const auto again = walk->forgetEnded();
  ASSERT_TRUE(again);
  std::vector<std::int32_t> before = *live;
  std::vector<std::int32_t> after = *again;
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()));
  EXPECT_NE(std::find(after.begin(), after.end(), stays->pid), after.end());
}

// Children that wait on one shared pipe until it closes, then end; all reaped.
class WaitingChildren {
 public:
  explicit WaitingChildren(std::size_t count) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    writeEnd_ = ends[1];
    for (std::size_t i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid < 0) break;
      if (pid == 0) {
        ::close(ends[1]);
        char byte;
        while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
      }
      pids_.push_back(pid);
    }
    ::close(ends[0]);
  }
  ~WaitingChildren() {
    if (writeEnd_ >= 0) ::close(writeEnd_);
    for (const pid_t pid : pids_) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  WaitingChildren(const WaitingChildren&) = delete;
  WaitingChildren& operator=(const WaitingChildren&) = delete;

  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  int writeEnd_ = -1;
  std::vector<pid_t> pids_;
};

// The walk makes room for the processes it found at its start, and some more; when many more
// appear, every one of them is still listed, in order, and read from the walk.
TEST(KernelWalkSource, ListsEveryProcessWhenFarMoreAppear) {
  ASSIGN_WALK_OR_SKIP(walk);
  const std::size_t before = listing(*walk).size();
  ASSERT_GT(before, 0u);
  // The children needed grow with the processes already there; past a few thousand, other work
  // on the machine would be starved of pids.
  if (before > kMostProcessesForGrowth) GTEST_SKIP() << before << " processes here already";
  WaitingChildren children(before / 2 + 400);
  ASSERT_EQ(children.pids().size(), before / 2 + 400);
  const std::vector<std::int32_t> listed = listing(*walk);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end()) << "a pid listed twice";
  walk->prepare(listed);
  std::size_t found = 0;
  for (const pid_t pid : children.pids()) {
    if (!std::binary_search(listed.begin(), listed.end(), pid)) continue;
    ++found;
    const Result<BsdInfo> bsd = walk->bsdInfo(pid);
    ASSERT_TRUE(bsd) << pid;
    EXPECT_EQ(bsd->pbi_ppid, static_cast<std::uint32_t>(::getpid())) << pid;
  }
  walk->finish();
  EXPECT_EQ(found, children.pids().size());
}

// Forked children share their parent's executable, whose path is read once for all of them; a
// child of the same parent that exec'd another file keeps a path of its own, in the same walk,
// whether asked process by process or in one call.
TEST(KernelWalkSource, GivesForkedChildrenTheirParentsPathAndAnExecdOneItsOwn) {
  ASSIGN_WALK_OR_SKIP(walk);
  TempDir dir("walk-shared-path");
  const std::string copy = dir.path() + "/proc-idle";
  std::filesystem::copy_file(programPath("proc-idle"), copy);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  WaitingChildren forked(8);
  ASSERT_EQ(forked.pids().size(), 8u);
  auto execd = Child::run(copy, {});
  ASSERT_TRUE(execd);
  std::vector<pid_t> pids = forked.pids();
  pids.insert(pids.begin() + 4, execd->pid);
  const auto walked = readAll(*walk, pids);
  walk->finish();
  for (const pid_t pid : forked.pids()) EXPECT_EQ(walked.at(pid).path, self) << pid;
  EXPECT_EQ(walked.at(execd->pid).path, copy);

  // A snapshot's one call gives the same, with every process of one walk once, in pid order, and
  // pid 1 even where the walk passed over it.
  for (int pass = 0; pass < 2; ++pass) {
    Result<std::vector<ProcessRecord>> read = walk->readAll();
    ASSERT_TRUE(read) << read.error().message;
    std::vector<std::int32_t> listed;
    for (const ProcessRecord& record : *read) listed.push_back(record.pid);
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end())) << "pass " << pass;
    EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end()) << "a pid read twice";
    const auto recordOf = [&](pid_t pid) -> const ProcessRecord* {
      const auto it = std::find_if(read->begin(), read->end(), [&](const ProcessRecord& r) { return r.pid == pid; });
      return it == read->end() ? nullptr : &*it;
    };
    ASSERT_NE(recordOf(1), nullptr);
    for (const pid_t pid : forked.pids()) {
      const ProcessRecord* record = recordOf(pid);
      ASSERT_NE(record, nullptr) << pid;
      EXPECT_EQ(record->bsd.pbi_ppid, static_cast<std::uint32_t>(::getpid())) << pid;
      EXPECT_EQ(record->path, self) << pid;
      EXPECT_TRUE(record->task && record->usage) << pid;
    }
    const ProcessRecord* own = recordOf(execd->pid);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->path, copy);
    EXPECT_STREQ(own->bsd.pbi_name, "proc-idle");
  }
}

// A process the walk did not give (one asked for directly) is still answered, from /proc.
TEST(KernelWalkSource, AnswersForAProcessItDidNotWalk) {
  ASSIGN_WALK_OR_SKIP(walk);
  auto child = Child::run(programPath("proc-idle"), {});
  ASSERT_TRUE(child);
  const Result<BsdInfo> bsd = walk->bsdInfo(child->pid);
  ASSERT_TRUE(bsd);
  EXPECT_EQ(bsd->pbi_ppid, static_cast<std::uint32_t>(::getpid()));
  const pid_t gone = child->pid;
  child.reset();
  EXPECT_FALSE(walk->bsdInfo(gone));
}

// The walk that checks the source as it is made answers nothing later: a process that was there
// then and is gone now is not reported, nor is another process that took its PID.
TEST(KernelWalkSource, AnswersNothingFromTheWalkItWasMadeWith) {
  auto child = Child::run(programPath("proc-idle"), {});
  ASSERT_TRUE(child);
  const pid_t gone = child->pid;
  ASSIGN_WALK_OR_SKIP(walk);
  child.reset();
  EXPECT_FALSE(walk->bsdInfo(gone));
}

// Between walks the walk lists the living with a walk of its own, and what it kept of the
// survivors still answers for them.
TEST(KernelWalkSource, ForgettingEndedProcessesListsOnlyTheLiving) {
  ASSIGN_WALK_OR_SKIP(walk);
  auto stays = Child::run(programPath("proc-idle"), {});
  auto ends = Child::run(programPath("proc-idle"), {});
  ASSERT_TRUE(stays && ends);
  const pid_t ended = ends->pid;
  readAll(*walk, {stays->pid, ended});
  walk->finish();
  ends.reset();
  const auto live = walk->forgetEnded();
  ASSERT_TRUE(live) << live.error().message;
  EXPECT_NE(std::find(live->begin(), live->end(), stays->pid), live->end());
  EXPECT_NE(std::find(live->begin(), live->end(), ::getpid()), live->end());
  EXPECT_EQ(std::find(live->begin(), live->end(), ended), live->end());
  const auto after = readAll(*walk, {stays->pid});
  EXPECT_TRUE(after.at(stays->pid).listed);
  EXPECT_EQ(after.at(stays->pid).path, programPath("proc-idle"));
}

// Run a report child and give its stdout lines.
std::vector<std::string> reportLines(const std::vector<std::string>& command, int& status, std::string& err) {
  TempDir dir("walk-report");
  const auto run = testing::runTool(command, dir.path() + "/out", dir.path() + "/err");
  status = run.status;
  err = run.err;
  std::vector<std::string> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Inside a pid namespace the walk visits that namespace's tasks, under their numbers there.
TEST(KernelWalkSource, GivesThePidsOfTheReadersNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSIGN_WALK_OR_SKIP(probe);
  int status = -1;
  std::string err;
  const auto lines = reportLines({"unshare", "--pid", "--fork", "--mount-proc", programPath("walk-report"), "lists"},
                                 status, err);
  ASSERT_EQ(status, 0) << err;
  std::set<std::string> walked, proc, live;
  for (const std::string& line : lines) {
    if (line.rfind("walk ", 0) == 0) walked.insert(line.substr(5));
    if (line.rfind("proc ", 0) == 0) proc.insert(line.substr(5));
    if (line.rfind("live ", 0) == 0) live.insert(line.substr(5));
  }
  // The report is pid 1 there, with no parent inside, and alone; the walk of pids alone says so too.
  EXPECT_EQ(walked, proc);
  EXPECT_EQ(walked, std::set<std::string>{"1 0 walk-report"});
  EXPECT_EQ(live, std::set<std::string>{"1"});
}

// Where the kernel refuses the program, the helper's choice falls back to /proc, says so once and
// still samples every process.
TEST(KernelWalkSource, FallsBackToProcWhereTheKernelRefusesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSIGN_WALK_OR_SKIP(probe);
  int status = -1;
  std::string err;
  // Without these in the bounding set, root's exec gets no CAP_BPF or CAP_PERFMON (nor CAP_SYS_ADMIN,
  // which older kernels ask for instead).
  auto lines = reportLines({"setpriv", "--bounding-set", "-bpf,-perfmon,-sys_admin", programPath("walk-report"), "preferred"},
                           status, err);
  ASSERT_EQ(status, 0) << err;
  ASSERT_GE(lines.size(), 1u);
  EXPECT_GT(std::stoul(lines[0].substr(5)), 1u) << lines[0];
  EXPECT_NE(err.find("reading processes from /proc"), std::string::npos) << err;
  // Root keeps CAP_NET_ADMIN: taskstats answers, and the line says so.
  EXPECT_NE(err.find("from taskstats"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "said more than once: " << err;

  lines = reportLines({programPath("walk-report"), "preferred"}, status, err);
  ASSERT_EQ(status, 0) << err;
  EXPECT_EQ(err,
            "pelio-helper: reading processes with the in-kernel walk, CPU time to the nanosecond and wake-ups from the "
            "kernel's task records\n")
      << "with the program allowed, one line names the walk";
}

}  // namespace
}  // namespace pelio::platform
