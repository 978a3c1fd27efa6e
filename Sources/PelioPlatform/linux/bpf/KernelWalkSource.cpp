// Reads process records from one pass of an in-kernel task walk (a BPF task iterator).
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/types.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "PelioPlatform/ProcessSources.h"
#include "PelioPlatform/UniqueFd.h"
#include "PelioPlatform/linux/ProcParsers.h"
#include "TaskWalkRecord.h"
#include "pelio_task_walk.skel.h"

namespace pelio::platform {
namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
// How soon after a count a fill may reuse the counted walk (the sampler makes the calls back to back).
constexpr std::int64_t kWalkReuseNanoseconds = 100'000'000;
// The leader's task flag of a kernel thread, which has no executable.
constexpr std::uint32_t kKernelThreadFlag = 0x00200000;

std::int64_t clockNanoseconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

// libbpf explains every refusal at length on standard error; the helper says once, itself, why
// it reads /proc instead.
int quietLibbpf(enum libbpf_print_level, const char*, va_list) { return 0; }

// The state as /proc/PID/stat shows it: the highest reported bit of the leader's state.
std::uint32_t statusOf(const pelio_walk_record& record) {
  constexpr std::uint32_t kReported = 0x7f;  // running, sleeping, disk, stopped, traced, dead, zombie, parked
  const std::uint32_t bits = (record.state | record.exit_state) & kReported;
  if (bits == 0) return 2;                                  // R
  if (bits & (0x10 | 0x20)) return kStatusZombie;           // X, Z
  if (bits & (0x04 | 0x08)) return kStatusStopped;          // T, t
  return 3;                                                 // S, D, P, I
}

struct Walked {
  BsdInfo bsd;
  TaskInfo task;
  RusageInfo usage;
  bool kernelThread = false;
  std::uint64_t startNanoseconds = 0;
  std::uint64_t execId = 0;
};

// What is kept of a process from one walk to the next, so its executable is read again only when it
// may have changed: a new process, or one that has exec'd since.
struct KnownExecutable {
  std::uint64_t startNanoseconds = 0;
  std::uint64_t execId = 0;
  char comm[16] = {};
  bool read = false;
  std::string path;
};

class KernelWalkSource final : public ProcessSource {
 public:
  KernelWalkSource(pelio_task_walk* skeleton, bpf_link* link, std::unique_ptr<ProcessSource> fallback)
      : skeleton_(skeleton), link_(link), fallback_(std::move(fallback)) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (page > 0) pageSize_ = static_cast<std::uint64_t>(page);
    if (ticks > 0) ticksPerSecond_ = static_cast<std::uint64_t>(ticks);
  }

  ~KernelWalkSource() override {
    bpf_link__destroy(link_);
    pelio_task_walk__destroy(skeleton_);
  }
  KernelWalkSource(const KernelWalkSource&) = delete;
  KernelWalkSource& operator=(const KernelWalkSource&) = delete;

  // Walks once to see that the program runs and what it gives.
  Status check() {
    if (!walk()) return Error{errno, std::string("reading the task walk: ") + std::strerror(errno)};
    if (listing_.empty()) return Error{ESRCH, "the task walk listed no process"};
    // Its records answer no query: a PID it saw may name another process by the time one is asked.
    finish();
    return success();
  }

  int listAllPids(std::int32_t* buffer, std::int32_t bufferBytes) override {
    if (buffer == nullptr) {
      if (!walk()) return 0;
      walkTime_ = clockNanoseconds(CLOCK_MONOTONIC);
      return clampToInt(listing_.size());
    }
    // A fill that follows its count at once is given the walk that was counted.
    const bool fresh = walkTime_ != 0 && clockNanoseconds(CLOCK_MONOTONIC) - walkTime_ < kWalkReuseNanoseconds;
    walkTime_ = 0;
    if (!fresh && !walk()) return 0;
    const std::size_t slots = bufferBytes <= 0 ? 0 : static_cast<std::size_t>(bufferBytes) / 4;
    const std::size_t written = std::min(slots, listing_.size());
    std::copy_n(listing_.begin(), written, buffer);
    return clampToInt(written);
  }

  void prepare(std::span<const std::int32_t> pids) override {
    // Whatever the walk did not visit is read from /proc, all at once.
    std::vector<std::int32_t> missing;
    for (const std::int32_t pid : pids) {
      if (pid > 0 && index_.find(pid) == index_.end()) missing.push_back(pid);
    }
    if (!missing.empty()) fallback_->prepare(missing);
  }

  void finish() override {
    // The sample has asked for everything: the walk's records need not stay resident until the
    // next one, which after a large walk would hold megabytes.
    walked_ = {};
    index_ = {};
    bytes_ = {};
    fallback_->finish();
  }

  int bsdInfo(std::int32_t pid, BsdInfo& record) override {
    const Walked* walked = find(pid);
    if (walked == nullptr) return fallback_->bsdInfo(pid, record);
    record = walked->bsd;
    return static_cast<int>(sizeof(BsdInfo));
  }

  int taskInfo(std::int32_t pid, TaskInfo& record) override {
    const Walked* walked = find(pid);
    if (walked == nullptr) return fallback_->taskInfo(pid, record);
    record = walked->task;
    return static_cast<int>(sizeof(TaskInfo));
  }

  int rusage(std::int32_t pid, RusageInfo& record) override {
    const Walked* walked = find(pid);
    if (walked == nullptr) return fallback_->rusage(pid, record);
    record = walked->usage;
    return 0;
  }

  int pidPath(std::int32_t pid, char* buffer, std::uint32_t size) override {
    const Walked* walked = find(pid);
    if (walked == nullptr) return fallback_->pidPath(pid, buffer, size);
    if (walked->kernelThread) return 0;
    KnownExecutable& known = known_[pid];
    const bool same = known.read && known.startNanoseconds == walked->startNanoseconds &&
                      known.execId == walked->execId &&
                      std::memcmp(known.comm, walked->bsd.pbi_name, sizeof known.comm) == 0;
    if (!same) {
      known.startNanoseconds = walked->startNanoseconds;
      known.execId = walked->execId;
      std::memcpy(known.comm, walked->bsd.pbi_name, sizeof known.comm);
      known.path = readExecutablePath(pid);
      known.read = true;
    }
    // A path that does not fit with its NUL is a failure rather than a truncated path.
    if (known.path.empty() || buffer == nullptr || known.path.size() >= size) return 0;
    std::memcpy(buffer, known.path.data(), known.path.size());
    buffer[known.path.size()] = '\0';
    return static_cast<int>(known.path.size());
  }

  std::optional<std::string> userName(std::uint32_t uid) override { return fallback_->userName(uid); }
  Timebase timebase() override { return Timebase{1, 1}; }
  Date now() override { return fallback_->now(); }

 private:
  static int clampToInt(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, std::numeric_limits<int>::max())); }

  const Walked* find(std::int32_t pid) const {
    const auto it = index_.find(pid);
    return it == index_.end() ? nullptr : &walked_[it->second];
  }

  static std::string readExecutablePath(std::int32_t pid) {
    char path[kPathBufferSize];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(link.c_str(), path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return {};
    return executablePathFromLink(std::string_view(path, static_cast<std::size_t>(length)));
  }

  // Reads the whole walk; false with errno set when the kernel would not give it.
  bool readWalk() {
    UniqueFd iterator(::bpf_iter_create(bpf_link__fd(link_)));
    if (!iterator) return false;
    bytes_.clear();
    // Each read gives what the kernel's buffer held, a whole number of records.
    std::size_t used = 0;
    for (;;) {
      if (bytes_.size() - used < kReadBytes) bytes_.resize(std::max(bytes_.size() * 2, used + kReadBytes));
      const ssize_t n = ::read(iterator.get(), bytes_.data() + used, bytes_.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    bytes_.resize(used);
    return true;
  }

  bool walk() {
    if (!readWalk()) return false;
    const std::int64_t boot = clockNanoseconds(CLOCK_REALTIME) - clockNanoseconds(CLOCK_BOOTTIME);
    struct sysinfo info {};
    const bool swap = ::sysinfo(&info) != 0 || info.totalswap > 0;

    const std::size_t count = bytes_.size() / sizeof(pelio_walk_record);
    std::vector<pelio_walk_record> records(count);
    std::memcpy(records.data(), bytes_.data(), count * sizeof(pelio_walk_record));

    listing_.clear();
    walked_.clear();
    index_.clear();
    index_.reserve(count);
    for (const pelio_walk_record& record : records) {
      if (record.kind != PELIO_WALK_PROCESS) continue;
      if (!index_.try_emplace(record.tgid, walked_.size()).second) continue;
      listing_.push_back(record.tgid);
      Walked& walked = walked_.emplace_back();
      BsdInfo& bsd = walked.bsd;
      bsd.pbi_status = statusOf(record);
      bsd.pbi_ppid = static_cast<std::uint32_t>(std::max(record.ppid, 0));
      bsd.pbi_uid = record.euid;
      copyName(std::string_view(record.comm, strnlen(record.comm, sizeof record.comm)), bsd.pbi_name,
               sizeof bsd.pbi_name);
      // In clock ticks first, as /proc/PID/stat gives it, so both sources agree to the microsecond.
      const std::uint64_t ticks = record.start_boottime_ns / (kNanosecondsPerSecond / ticksPerSecond_);
      const WallTime start = startTimeFromTicks(boot, ticks, ticksPerSecond_);
      bsd.pbi_start_tvsec = start.seconds;
      bsd.pbi_start_tvusec = start.microseconds;
      walked.task.pti_resident_size = (record.file_pages + record.anon_pages + record.shmem_pages) * pageSize_;
      walked.task.pti_threadnum = record.threads;
      RusageInfo& usage = walked.usage;
      usage.ri_user_time = record.runtime_ns;
      usage.ri_pkg_idle_wkups = record.voluntary_switches;
      usage.ri_diskio_bytesread = record.read_bytes;
      usage.ri_diskio_byteswritten = record.write_bytes;
      usage.ri_phys_footprint = (record.anon_pages + (swap ? record.swap_entries : 0)) * pageSize_;
      walked.kernelThread = (record.flags & kKernelThreadFlag) != 0;
      walked.startNanoseconds = record.start_boottime_ns;
      walked.execId = record.exec_id;
    }
    // The other live threads add their own counters to their process's.
    for (const pelio_walk_record& record : records) {
      if (record.kind != PELIO_WALK_THREAD) continue;
      const auto it = index_.find(record.tgid);
      if (it == index_.end()) continue;
      RusageInfo& usage = walked_[it->second].usage;
      usage.ri_user_time += record.runtime_ns;
      usage.ri_pkg_idle_wkups += record.voluntary_switches;
      usage.ri_diskio_bytesread += record.read_bytes;
      usage.ri_diskio_byteswritten += record.write_bytes;
    }
    // The walk of the initial namespace has been seen to pass over its first process (pid 1); a
    // process that /proc shows is never left out for that.
    if (index_.find(1) == index_.end() && ::access("/proc/1/stat", F_OK) == 0) listing_.insert(listing_.begin(), 1);
    for (auto it = known_.begin(); it != known_.end();) {
      it = index_.count(it->first) == 0 ? known_.erase(it) : std::next(it);
    }
    // What a walk of many processes needed is not held on to after it.
    if (bytes_.capacity() > 2 * bytes_.size() + kReadBytes) bytes_.shrink_to_fit();
    return true;
  }

  static constexpr std::size_t kReadBytes = 64 * 1024;

  pelio_task_walk* skeleton_;
  bpf_link* link_;
  std::unique_ptr<ProcessSource> fallback_;  // for processes the walk did not visit, and user names
  std::uint64_t pageSize_ = 4096;
  std::uint64_t ticksPerSecond_ = 100;
  std::vector<char> bytes_;
  std::vector<std::int32_t> listing_;
  std::vector<Walked> walked_;
  std::unordered_map<std::int32_t, std::size_t> index_;
  std::unordered_map<std::int32_t, KnownExecutable> known_;
  std::int64_t walkTime_ = 0;
};

}  // namespace

Result<std::unique_ptr<ProcessSource>> makeKernelWalkProcessSource() {
  libbpf_set_print(quietLibbpf);
  pelio_task_walk* skeleton = pelio_task_walk__open();
  if (skeleton == nullptr) return Error{errno, std::string("opening the task walk: ") + std::strerror(errno)};
  if (const int error = pelio_task_walk__load(skeleton); error != 0) {
    pelio_task_walk__destroy(skeleton);
    return Error{-error, std::string("the kernel refused the task walk: ") + std::strerror(-error)};
  }
  bpf_link* link = bpf_program__attach_iter(skeleton->progs.walk_tasks, nullptr);
  if (link == nullptr) {
    const int error = errno;
    pelio_task_walk__destroy(skeleton);
    return Error{error, std::string("attaching the task walk: ") + std::strerror(error)};
  }
  // The /proc source answers for what the walk does not visit, one process at a time, which is all
  // it is asked for. It keeps the files of those few, and so it also raises the descriptor limit,
  // which the helper's connections need whichever source reads the processes.
  ProcessSourceOptions options;
  options.readerThreads = 1;
  auto source = std::make_unique<KernelWalkSource>(skeleton, link, makeProcessSource(options));
  if (auto checked = source->check(); !checked) return checked.error();
  return std::unique_ptr<ProcessSource>(std::move(source));
}

}  // namespace pelio::platform
