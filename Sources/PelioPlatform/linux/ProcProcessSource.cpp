// Reads process records from /proc and taskstats, several processes at once, keeping their files open.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "PelioPlatform/ProcessSources.h"
#include "PelioPlatform/UniqueFd.h"
#include "PelioPlatform/linux/KeptDescriptors.h"
#include "PelioPlatform/linux/ProcParsers.h"
#include "PelioPlatform/linux/ReaderPool.h"
#include "PelioPlatform/linux/Taskstats.h"

namespace pelio::platform {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr unsigned kMaxReaderThreads = 4;
// How soon after a count a fill may reuse the counted list (the sampler makes the calls back to back).
constexpr std::int64_t kListingReuseNanoseconds = 100'000'000;

std::int64_t clockNanoseconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

// The wall-clock instant of the boot. Both clocks are read back to back, so the error is the time
// between the two reads.
std::int64_t bootInstantNanoseconds() {
  const std::int64_t boot = clockNanoseconds(CLOCK_BOOTTIME);
  const std::int64_t real = clockNanoseconds(CLOCK_REALTIME);
  return real - boot;
}

bool systemHasSwap() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return true;  // unknown: read the exact source
  return info.totalswap > 0;
}

int openAt(int dir, const char* name, int flags = O_RDONLY) {
  for (;;) {
    const int fd = ::openat(dir, name, flags | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Reads the whole of a /proc file from its start into a buffer of the calling thread; the text lasts
// until that thread's next read. None with errno set on failure; a descriptor of a process that has
// exited fails with ESRCH.
std::optional<std::string_view> readWhole(int fd) {
  // Reused, so that reading a file costs no allocation and no clearing.
  thread_local std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n;
    do {
      n = ::pread(fd, buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string_view(buffer.data(), static_cast<std::size_t>(n));
    // A /proc file is generated whole for each read from offset 0; a fuller buffer needs a new read.
    buffer.resize(buffer.size() * 2);
  }
}

bool isDescriptorShortage(int code) { return code == EMFILE || code == ENFILE; }

// The files of one process. All of them are opened through the directory, so they belong to the one
// process the directory was opened for, and a PID reused later is never read through them.
struct ProcFiles {
  UniqueFd dir;
  UniqueFd stat;
  UniqueFd statm;
  UniqueFd io;
  UniqueFd status;

  std::size_t count() const {
    return std::size_t{dir.valid()} + stat.valid() + statm.valid() + io.valid() + status.valid();
  }
  void clear() { *this = ProcFiles{}; }
};

// Everything read about one process in one pass.
struct ProcRecord {
  bool statRead = false;  // bsd and task are filled
  BsdInfo bsd;
  TaskInfo task;
  bool usageRead = false;  // usage is filled
  RusageInfo usage;
  std::string path;  // empty when unreadable
};

// What holds for every process of one pass.
struct PassContext {
  std::int64_t bootNanoseconds = 0;
  bool swapPresent = true;
  std::uint64_t pageSize = 4096;
  std::uint64_t ticksPerSecond = 100;
};

class ProcProcessSource final : public ProcessSource {
 public:
  explicit ProcProcessSource(const ProcessSourceOptions& options)
      : keep_(options.keepDescriptors),
        pool_(std::max(1u, options.readerThreads != 0
                               ? options.readerThreads
                               : std::min(kMaxReaderThreads, std::thread::hardware_concurrency()))) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (page > 0) context_.pageSize = static_cast<std::uint64_t>(page);
    if (ticks > 0) context_.ticksPerSecond = static_cast<std::uint64_t>(ticks);
    // Raise the descriptor limit at the start, before anything else opens many descriptors.
    if (keep_) KeptDescriptors::shared().refresh();
    taskstats_.resize(pool_.size());
    if (options.useTaskstats) openTaskstats();
  }

  ~ProcProcessSource() override {
    // Closes the kept files and gives their share of the budget back.
    kept_.clear();
    if (keep_) settleKeptCount();
  }
  ProcProcessSource(const ProcProcessSource&) = delete;
  ProcProcessSource& operator=(const ProcProcessSource&) = delete;

  int listAllPids(std::int32_t* buffer, std::int32_t bufferBytes) override {
    // A new sample begins: what the last pass read must not answer for it.
    cache_.clear();
    if (buffer == nullptr) {
      if (!readPidList(listing_)) return 0;
      listingTime_ = clockNanoseconds(CLOCK_MONOTONIC);
      return clampToInt(listing_.size());
    }
    // Walking /proc is a good part of a snapshot's cost. A fill that follows its count at once is
    // given the list that was counted: the two calls then describe one instant.
    const bool fresh = listingTime_ != 0 && clockNanoseconds(CLOCK_MONOTONIC) - listingTime_ < kListingReuseNanoseconds;
    listingTime_ = 0;
    if (!fresh && !readPidList(listing_)) return 0;
    const std::size_t slots = bufferBytes <= 0 ? 0 : static_cast<std::size_t>(bufferBytes) / 4;
    const std::size_t written = std::min(slots, listing_.size());
    std::copy_n(listing_.begin(), written, buffer);
    return clampToInt(written);
  }

  void prepare(std::span<const std::int32_t> pids) override {
    cache_.clear();
    context_.bootNanoseconds = bootInstantNanoseconds();
    context_.swapPresent = systemHasSwap();

    std::vector<std::int32_t> unique;
    unique.reserve(pids.size());
    cache_.reserve(pids.size());
    for (const std::int32_t pid : pids) {
      if (pid <= 0) continue;
      if (cache_.try_emplace(pid, unique.size()).second) unique.push_back(pid);
    }
    const std::vector<ProcFiles*> slots = assignKeptFiles(unique);

    const std::size_t count = unique.size();
    records_.assign(count, ProcRecord{});
    const bool exact = taskstats_[0] != nullptr;
    std::vector<Result<ThreadGroupCounters>> counters(exact ? count : 0, Result<ThreadGroupCounters>::failure(""));
    std::atomic<std::size_t> nextRead{0};
    std::atomic<bool> shortage{false};
    // One job per reader. The kernel serves taskstats queries one at a time under a lock of its own,
    // so a single reader asks for every process while the others read /proc, rather than all of them
    // contending for that lock; then it joins the others.
    pool_.run(pool_.size(), [&](unsigned worker, std::size_t job) {
      if (exact && job == 0) {
        for (std::size_t i = 0; i < count; ++i) counters[i] = taskstats_[worker]->query(unique[i]);
      }
      bool shortOfDescriptors = false;
      for (std::size_t i; (i = nextRead.fetch_add(1)) < count;) {
        records_[i] = readProcess(unique[i], slots[i], shortOfDescriptors);
      }
      if (shortOfDescriptors) shortage.store(true, std::memory_order_relaxed);
    });
    for (std::size_t i = 0; i < counters.size(); ++i) applyCounters(records_[i], counters[i]);
    if (shortage.load()) {
      relieveDescriptorShortage();
    } else if (keep_) {
      settleKeptCount();
    }
  }

  int bsdInfo(std::int32_t pid, BsdInfo& record) override {
    const ProcRecord* cached = find(pid);
    const ProcRecord direct = cached ? ProcRecord{} : readDirect(pid);
    const ProcRecord& read = cached ? *cached : direct;
    if (!read.statRead) return 0;
    record = read.bsd;
    return static_cast<int>(sizeof(BsdInfo));
  }

  int taskInfo(std::int32_t pid, TaskInfo& record) override {
    const ProcRecord* cached = find(pid);
    const ProcRecord direct = cached ? ProcRecord{} : readDirect(pid);
    const ProcRecord& read = cached ? *cached : direct;
    if (!read.statRead) return 0;
    record = read.task;
    return static_cast<int>(sizeof(TaskInfo));
  }

  int rusage(std::int32_t pid, RusageInfo& record) override {
    const ProcRecord* cached = find(pid);
    const ProcRecord direct = cached ? ProcRecord{} : readDirect(pid);
    const ProcRecord& read = cached ? *cached : direct;
    if (!read.usageRead) return -1;
    record = read.usage;
    return 0;
  }

  int pidPath(std::int32_t pid, char* buffer, std::uint32_t size) override {
    const ProcRecord* cached = find(pid);
    const ProcRecord direct = cached ? ProcRecord{} : readDirect(pid);
    const ProcRecord& read = cached ? *cached : direct;
    // A path that does not fit with its NUL is a failure rather than a truncated path.
    if (read.path.empty() || buffer == nullptr || read.path.size() >= size) return 0;
    std::memcpy(buffer, read.path.data(), read.path.size());
    buffer[read.path.size()] = '\0';
    return static_cast<int>(read.path.size());
  }

  std::optional<std::string> userName(std::uint32_t uid) override {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> storage(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
      passwd entry{};
      passwd* found = nullptr;
      const int error = ::getpwuid_r(uid, &entry, storage.data(), storage.size(), &found);
      if (error == ERANGE && storage.size() < (1u << 20)) {
        storage.resize(storage.size() * 2);
        continue;
      }
      if (error == EINTR) continue;
      if (error != 0 || found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') {
        return std::nullopt;
      }
      return std::string(found->pw_name);
    }
  }

  Timebase timebase() override { return Timebase{1, 1}; }

  Date now() override {
    timespec real{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    return Date::fromTimeIntervalSince1970(static_cast<double>(real.tv_sec) + static_cast<double>(real.tv_nsec) / 1e9);
  }

 private:
  static int clampToInt(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, std::numeric_limits<int>::max())); }

  // The numeric entries of /proc, in directory order. False when /proc cannot be read.
  static bool readPidList(std::vector<std::int32_t>& pids) {
    pids.clear();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(proc);
      if (entry == nullptr) break;
      if (const auto pid = parsePidEntry(entry->d_name)) pids.push_back(*pid);
    }
    const int error = errno;
    ::closedir(proc);
    return error == 0;
  }

  void openTaskstats() {
    auto first = TaskstatsClient::open();
    if (!first) return;  // not root, or no taskstats: CPU time comes from stat
    for (std::size_t worker = 1; worker < taskstats_.size(); ++worker) {
      auto sibling = (*first)->openSibling();
      if (!sibling) return;  // all readers or none, so every process is measured alike
      taskstats_[worker] = std::move(*sibling);
    }
    taskstats_[0] = std::move(*first);
  }

  const ProcRecord* find(std::int32_t pid) const {
    const auto it = cache_.find(pid);
    return it == cache_.end() ? nullptr : &records_[it->second];
  }

  // A process that prepare() did not list, read on the caller's thread without keeping its files.
  ProcRecord readDirect(std::int32_t pid) {
    if (pid <= 0) return ProcRecord{};
    context_.bootNanoseconds = bootInstantNanoseconds();
    context_.swapPresent = systemHasSwap();
    bool shortage = false;
    ProcRecord record = readProcess(pid, nullptr, shortage);
    if (taskstats_[0]) applyCounters(record, taskstats_[0]->query(pid));
    return record;
  }

  // Puts the exact CPU time and voluntary switches of taskstats into the record, where it answered.
  // A zombie's threads are all gone and taskstats counts live threads only (plus exited ones when
  // the group had several), so a zombie keeps the whole total that stat gives.
  static void applyCounters(ProcRecord& record, const Result<ThreadGroupCounters>& counters) {
    if (!counters || !record.statRead || record.bsd.pbi_status == kStatusZombie) return;
    record.usage.ri_user_time = counters->cpuNanoseconds;
    record.usage.ri_system_time = 0;
    record.usage.ri_pkg_idle_wkups = counters->voluntarySwitches;
  }

  // Drops kept files of PIDs no longer listed, and picks the listed PIDs whose files are kept: those
  // that have them already, then new ones while the process's budget lasts. A null slot means read
  // and close.
  std::vector<ProcFiles*> assignKeptFiles(const std::vector<std::int32_t>& pids) {
    std::vector<ProcFiles*> slots(pids.size(), nullptr);
    if (!keep_) return slots;
    for (auto it = kept_.begin(); it != kept_.end();) {
      it = cache_.count(it->first) == 0 ? kept_.erase(it) : std::next(it);
    }
    settleKeptCount();
    KeptDescriptors::shared().refresh();
    const std::size_t perProcess = context_.swapPresent ? 5 : 4;
    for (std::size_t i = 0; i < pids.size(); ++i) {
      const auto it = kept_.find(pids[i]);
      if (it != kept_.end()) {
        slots[i] = &it->second;
      } else if (KeptDescriptors::shared().reserve(perProcess)) {
        slots[i] = &kept_[pids[i]];
        counted_ += perProcess;
      }
    }
    return slots;
  }

  // Brings the shared count in line with the files this source holds open.
  void settleKeptCount() {
    std::size_t actual = 0;
    for (const auto& [pid, files] : kept_) actual += files.count();
    KeptDescriptors::shared().adjust(counted_, actual);
    counted_ = actual;
  }

  // Some open failed for want of descriptors: give back what is kept and keep less from now on.
  void relieveDescriptorShortage() {
    kept_.clear();
    settleKeptCount();
    KeptDescriptors::shared().halveBudget();
  }

  // Opens the files of pid into files; false when the process is gone (or cannot be opened).
  bool openFiles(std::int32_t pid, ProcFiles& files, bool wantStatus, bool& shortage) const {
    files.clear();
    const std::string dir = "/proc/" + std::to_string(pid);
    files.dir.reset(openAt(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY));
    if (!files.dir) {
      shortage = shortage || isDescriptorShortage(errno);
      return false;
    }
    files.stat.reset(openAt(files.dir.get(), "stat"));
    if (!files.stat) {
      shortage = shortage || isDescriptorShortage(errno);
      files.clear();
      return false;
    }
    // The rest are optional: a record that needs one fails alone (io is closed to other users).
    const auto openOptional = [&](UniqueFd& fd, const char* name) {
      fd.reset(openAt(files.dir.get(), name));
      if (!fd && isDescriptorShortage(errno)) shortage = true;
    };
    openOptional(files.statm, "statm");
    openOptional(files.io, "io");
    if (wantStatus) openOptional(files.status, "status");
    return true;
  }

  // Reads every record of one process. kept, when given, holds the files to re-read (or gets the
  // files opened now); otherwise the files are closed again before returning.
  ProcRecord readProcess(std::int32_t pid, ProcFiles* kept, bool& shortage) const {
    ProcRecord record;
    ProcFiles transient;
    ProcFiles& files = kept ? *kept : transient;
    const bool wantStatus = context_.swapPresent;
    std::optional<std::string_view> text;

    bool fresh = false;
    if (!files.dir) {
      if (!openFiles(pid, files, wantStatus, shortage)) return record;
      fresh = true;
    }
    // The owner of /proc/PID is the effective uid, also for a non-dumpable process (only the files
    // inside it are then owned by root). Taken before stat is read: a success of that read shows the
    // process was still alive, so the owner was not the placeholder of an exited one.
    struct stat owner {};
    const bool ownerRead = ::fstat(files.dir.get(), &owner) == 0;
    text = readWhole(files.stat.get());
    if (!text) {
      // ESRCH: the kept files belong to a process that has exited, and the PID may now name a new
      // one. Open it afresh once.
      if (fresh) return record;
      if (!openFiles(pid, files, wantStatus, shortage)) return record;
      if (::fstat(files.dir.get(), &owner) == 0) text = readWhole(files.stat.get());
      if (!text) {
        files.clear();
        return record;
      }
    } else if (!ownerRead) {
      return record;
    }
    const auto stat = parseProcStat(*text);
    if (!stat) return record;

    BsdInfo& bsd = record.bsd;
    switch (stat->state) {
      case 'T':
      case 't':
        bsd.pbi_status = kStatusStopped;
        break;
      case 'Z':
      case 'X':
        bsd.pbi_status = kStatusZombie;
        break;
      case 'R':
        bsd.pbi_status = 2;
        break;
      default:
        bsd.pbi_status = 3;
        break;
    }
    bsd.pbi_ppid = stat->ppid;
    bsd.pbi_uid = owner.st_uid;
    copyName(stat->comm, bsd.pbi_name, sizeof bsd.pbi_name);
    const WallTime start = startTimeFromTicks(context_.bootNanoseconds, stat->startTimeTicks, context_.ticksPerSecond);
    bsd.pbi_start_tvsec = start.seconds;
    bsd.pbi_start_tvusec = start.microseconds;
    record.task.pti_resident_size = static_cast<std::uint64_t>(std::max<std::int64_t>(stat->rssPages, 0)) * context_.pageSize;
    record.task.pti_threadnum = static_cast<std::int32_t>(std::clamp<std::int64_t>(stat->numThreads, 0, INT32_MAX));
    record.statRead = true;

    // Usage counts as available when the CPU time and the private memory are known: both come from
    // files every user may read, so on Linux a process whose stat was read never lacks both task and
    // usage records. Disk bytes need /proc/PID/io, which only the owner (or root) may read; without
    // it they stay 0 rather than hiding the CPU time too.
    RusageInfo& usage = record.usage;
    bool footprintRead = false;
    if (wantStatus) {
      // With swap on, only status gives the swapped-out part.
      if (!files.status) files.status.reset(openAt(files.dir.get(), "status"));
      if (files.status && (text = readWhole(files.status.get()))) {
        if (const auto status = parseProcStatus(*text)) {
          usage.ri_phys_footprint = (status->rssAnonKiB + status->vmSwapKiB) * 1024;
          footprintRead = true;
        }
      }
    } else if (files.statm && (text = readWhole(files.statm.get()))) {
      // Without swap, resident minus shared (file and shared-memory pages) is exactly the anonymous
      // resident memory, and statm is far cheaper to produce than status.
      if (const auto statm = parseProcStatm(*text)) {
        const std::uint64_t anon = statm->residentPages >= statm->sharedPages ? statm->residentPages - statm->sharedPages : 0;
        usage.ri_phys_footprint = anon * context_.pageSize;
        footprintRead = true;
      }
    }
    if (files.io && (text = readWhole(files.io.get()))) {
      if (const auto io = parseProcIo(*text)) {
        usage.ri_diskio_bytesread = io->readBytes;
        usage.ri_diskio_byteswritten = io->writeBytes;
      }
    }
    // CPU time in clock ticks, until taskstats gives it exactly (applyCounters).
    usage.ri_user_time = ticksToNanoseconds(stat->utimeTicks, context_.ticksPerSecond);
    usage.ri_system_time = ticksToNanoseconds(stat->stimeTicks, context_.ticksPerSecond);
    record.usageRead = footprintRead;

    // A kernel thread has no executable; "exe" cannot be read then, nor in some containers even by
    // root. Either way the path is empty, as it is for an executable that names no file.
    char path[kPathBufferSize];
    const ssize_t length = ::readlinkat(files.dir.get(), "exe", path, sizeof path);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof path) {
      record.path = executablePathFromLink(std::string_view(path, static_cast<std::size_t>(length)));
    }
    return record;
  }

  const bool keep_;
  PassContext context_;
  std::vector<std::unique_ptr<TaskstatsClient>> taskstats_;  // one per reader, or all null
  std::size_t counted_ = 0;                                  // kept descriptors in the shared count
  std::vector<std::int32_t> listing_;                        // the last walk of /proc
  std::int64_t listingTime_ = 0;                             // when a count took it; 0 once used
  std::unordered_map<std::int32_t, ProcFiles> kept_;
  // The last pass: PID to its index in records_.
  std::unordered_map<std::int32_t, std::size_t> cache_;
  std::vector<ProcRecord> records_;
  // Last, so that its threads stop before anything they use goes.
  ReaderPool pool_;
};

}  // namespace

std::unique_ptr<ProcessSource> makeProcessSource() { return makeProcessSource(ProcessSourceOptions{}); }

std::unique_ptr<ProcessSource> makeProcessSource(const ProcessSourceOptions& options) {
  return std::make_unique<ProcProcessSource>(options);
}

}  // namespace pelio::platform
