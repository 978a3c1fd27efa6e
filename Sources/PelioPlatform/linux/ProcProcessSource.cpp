// Reads process records from /proc and taskstats, several processes at once, keeping their files open.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "PelioPlatform/ProcessSources.h"
#include "PelioPlatform/client/UniqueFd.h"
#include "PelioPlatform/linux/KeptDescriptors.h"
#include "PelioPlatform/linux/ProcParsers.h"
#include "PelioPlatform/linux/ProcTextRecords.h"
#include "PelioPlatform/linux/ProcessRecords.h"
#include "PelioPlatform/linux/ReaderPool.h"
#include "PelioPlatform/linux/Taskstats.h"
#include "PelioPlatform/linux/UserNames.h"

namespace pelio::platform {

namespace {

constexpr unsigned kMaxReaderThreads = 4;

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

// Nanoseconds on the monotonic clock: read beside each process's counters (through the vDSO, some
// tens of nanoseconds against the tens of microseconds of reading its files).
std::int64_t monotonicNanoseconds() {
  timespec at{};
  ::clock_gettime(CLOCK_MONOTONIC, &at);
  return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

// The files of one process. All of them are opened through the directory, so they belong to the one
// process the directory was opened for, and a PID reused later is never read through them.
struct ProcFiles {
  UniqueFd dir;
  UniqueFd stat;
  UniqueFd io;
  UniqueFd status;

  std::size_t count() const {
    return std::size_t{dir.valid()} + stat.valid() + io.valid() + status.valid();
  }
  void clear() { *this = ProcFiles{}; }
};

// What an exec changes: the program's text and stack are mapped anew, and the name is the new
// program's.
struct ExecMarks {
  std::uint64_t startCode = 0;
  std::uint64_t endCode = 0;
  std::uint64_t startStack = 0;
  std::string comm;

  bool operator==(const ExecMarks&) const = default;
};

// What is remembered of one listed process from pass to pass, whether or not its files are kept.
struct KnownProcess {
  bool seen = false;                 // a pass has read it: the fields below describe it
  std::uint64_t startTimeTicks = 0;  // with the PID, which process this is
  ExecMarks marks;                   // as they were when path was read
  std::string path;                  // exe as read after the last exec; empty when unreadable
  ProcFiles files;                   // open while kept
  std::uint64_t openedInPass = 0;    // when files were opened, so that rotation closes the oldest
  std::uint64_t closedInPass = 0;    // when kept files were last closed, so that rotation opens the
                                     // ones that waited longest
};

// Everything read about one process in one pass.
struct ProcRecord {
  bool statRead = false;  // bsd and task are filled
  BsdInfo bsd;
  TaskInfo task;
  bool usageRead = false;  // usage is filled
  RusageInfo usage;
  std::int64_t countersReadNs = 0;  // when its CPU time was read, on the monotonic clock
  const std::string* path = nullptr;  // the executable, or null when unreadable
};

// How a pass treats the files of one process.
enum class FileUse : std::uint8_t {
  kept = 0,       // kept open from an earlier pass and read again
  evicted = 1,    // kept so far, read and then closed, to make room for one kept less often
  openKept = 2,   // opened now and kept
  transient = 3,  // opened, read and closed: no room to keep it
};

// One process of a pass, in the order the readers take them.
struct PassItem {
  std::size_t index = 0;  // into the pass's records
  std::int32_t pid = 0;
  KnownProcess* known = nullptr;
  FileUse use = FileUse::transient;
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
    // Not root, or no taskstats: CPU time comes from stat.
    std::string whyNot = "not asked for";
    if (options.useTaskstats) {
      if (auto client = TaskstatsClient::open()) {
        taskstats_ = std::move(*client);
      } else {
        whyNot = client.error().message;
      }
    }
    if (options.countersUsed != nullptr) {
      *options.countersUsed = taskstats_ ? "CPU time to the nanosecond and wake-ups from taskstats"
                                         : "CPU time in clock ticks and no wake-ups, taskstats " + whyNot;
    }
  }

  ~ProcProcessSource() override {
    // Closes the kept files and gives their share of the budget back.
    known_.clear();
    if (keep_) settleKeptCount();
  }
  ProcProcessSource(const ProcProcessSource&) = delete;
  ProcProcessSource& operator=(const ProcProcessSource&) = delete;

  Result<std::vector<std::int32_t>> listPids() override {
    // A new sample begins: what the last pass read must not answer for it.
    dropPass();
    std::vector<std::int32_t> pids;
    if (Status read = readPidList(pids); !read) return read.error();
    return pids;
  }

  Result<std::vector<ProcessRecord>> readAll() override {
    readAt_.reset();
    Result<std::vector<std::int32_t>> listed = listPids();
    if (!listed) return listed.error();
    // The pass's moment, after the listing (whose length varies with the load): each record says
    // how long after it that process's counters were read, so that its rate runs between its own two
    // reads however far into each pass they came.
    readAt_ = now();
    readAtNs_ = monotonicNanoseconds();
    prepare(*listed);
    // The pass read each listed process once, in listing order (which names each PID once).
    std::vector<ProcessRecord> out;
    out.reserve(records_.size());
    for (std::size_t i = 0; i < records_.size(); ++i) {
      ProcRecord& read = records_[i];
      if (!read.statRead) continue;
      ProcessRecord& record = out.emplace_back();
      record.pid = passPids_[i];
      record.bsd = read.bsd;
      record.task = read.task;
      if (read.usageRead) record.usage = read.usage;
      if (read.path != nullptr) record.path = *read.path;
      // On now()'s clock: the pass's moment and how long after it this process's counters were read.
      record.countersReadAt =
          Date{readAt_->timeIntervalSinceReferenceDate + static_cast<double>(read.countersReadNs - readAtNs_) / 1e9};
    }
    finish();
    return out;
  }

  void prepare(std::span<const std::int32_t> pids) override {
    dropPass();
    ++pass_;
    context_.bootNanoseconds = bootInstant_.sample();

    std::vector<std::int32_t> unique;
    unique.reserve(pids.size());
    cache_.reserve(pids.size());
    for (const std::int32_t pid : pids) {
      if (pid <= 0) continue;
      if (cache_.try_emplace(pid, unique.size()).second) unique.push_back(pid);
    }
    // Forget the processes no longer listed (closing their files), then make room for the new
    // ones, so that no reader thread changes the map.
    std::erase_if(known_, [&](const auto& entry) { return cache_.count(entry.first) == 0; });
    const std::size_t count = unique.size();
    std::vector<PassItem> items(count);
    for (std::size_t i = 0; i < count; ++i) items[i] = PassItem{i, unique[i], &known_[unique[i]], FileUse::transient};
    planFileUse(items);

    records_.assign(count, ProcRecord{});
    const bool exact = taskstats_ != nullptr;
    std::vector<std::int32_t> order(exact ? count : 0);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = items[i].pid;
    std::vector<Result<ThreadGroupCounters>> counters(order.size(), Result<ThreadGroupCounters>::failure(""));
    // When each batch of taskstats answers was read: between the end of the batch before and the
    // end of its own, taken as the middle.
    std::vector<std::int64_t> countersReadNs(order.size());
    std::atomic<std::size_t> nextRead{0};
    std::atomic<bool> shortage{false};
    // The kernel serves taskstats queries one at a time under a lock of its own, so one reader asks
    // for every process, in batches, while the others read /proc; then it joins them.
    pool_.run(pool_.size(), [&](unsigned, std::size_t job) {
      if (exact && job == 0) {
        std::size_t batchStart = 0;
        std::int64_t batchStartNs = monotonicNanoseconds();
        taskstats_->queryMany(order, counters, [&](std::size_t answered) {
          const std::int64_t doneNs = monotonicNanoseconds();
          const std::int64_t middle = batchStartNs + (doneNs - batchStartNs) / 2;
          std::fill(countersReadNs.begin() + static_cast<std::ptrdiff_t>(batchStart),
                    countersReadNs.begin() + static_cast<std::ptrdiff_t>(answered), middle);
          batchStart = answered;
          batchStartNs = doneNs;
        });
      }
      bool shortOfDescriptors = false;
      for (std::size_t i; (i = nextRead.fetch_add(1)) < count;) {
        records_[items[i].index] = readProcess(items[i], shortOfDescriptors);
      }
      if (shortOfDescriptors) shortage.store(true, std::memory_order_relaxed);
    });
    for (std::size_t i = 0; i < counters.size(); ++i) {
      applyCounters(records_[items[i].index], counters[i], countersReadNs[i]);
    }
    passPids_ = std::move(unique);
    if (shortage.load()) {
      relieveDescriptorShortage();
    } else if (keep_) {
      settleKeptCount();
    }
  }

  void finish() override {
    // The records are asked for between prepare() and here only; the memory of a large pass goes
    // back rather than waiting for the next one.
    dropPass();
    records_.shrink_to_fit();
    passPids_.shrink_to_fit();
    cache_ = {};
  }

  Result<std::vector<std::int32_t>> forgetEnded() override {
    std::vector<std::int32_t> live;
    if (Status read = readPidList(live); !read) {
      forgetPass();
      return read.error();
    }
    std::vector<std::int32_t> sorted = live;
    std::sort(sorted.begin(), sorted.end());
    keepOnly(sorted);
    return live;
  }

  void keepOnly(std::span<const std::int32_t> sorted) override {
    forgetPass();
    const auto lives = [&](std::int32_t pid) { return std::binary_search(sorted.begin(), sorted.end(), pid); };
    std::size_t remaining = 0;
    for (const auto& entry : known_) remaining += lives(entry.first) ? 1 : 0;
    // A new table rather than erasing from the old one, whose bucket array would stay sized for
    // the largest pass. A PID that lives on may name another process by now: the next pass tells
    // by the start time, as it does for a PID reused between two passes.
    std::unordered_map<std::int32_t, KnownProcess> kept;
    kept.reserve(remaining);
    for (auto& [pid, known] : known_) {
      if (!lives(pid)) continue;
      KnownProcess& moved = kept.emplace(pid, std::move(known)).first->second;
      // Copied, so that the survivors do not hold on to pages among those of the ended.
      std::string(moved.path).swap(moved.path);
      std::string(moved.marks.comm).swap(moved.marks.comm);
    }
    // The old table goes with the files of the ended processes.
    known_ = std::move(kept);
    if (keep_) settleKeptCount();
  }

  Result<BsdInfo> bsdInfo(std::int32_t pid) override {
    const ProcRecord& read = lookup(pid);
    if (!read.statRead) return unreadable();
    return read.bsd;
  }

  Result<TaskInfo> taskInfo(std::int32_t pid) override {
    const ProcRecord& read = lookup(pid);
    if (!read.statRead) return unreadable();
    return read.task;
  }

  Result<RusageInfo> rusage(std::int32_t pid) override {
    const ProcRecord& read = lookup(pid);
    if (!read.usageRead) return unreadable();
    return read.usage;
  }

  Result<std::string_view> executablePath(std::int32_t pid) override {
    const ProcRecord& read = lookup(pid);
    if (read.path == nullptr) return unreadable();
    if (read.path->empty()) return Error{ENOENT, "no executable"};
    return std::string_view(*read.path);
  }

  std::optional<std::string> userName(std::uint32_t uid) override { return lookUpUserName(uid); }

  Timebase timebase() override { return Timebase{1, 1}; }

  Date now() override {
    timespec real{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    return Date::fromTimeIntervalSince1970(static_cast<double>(real.tv_sec) + static_cast<double>(real.tv_nsec) / 1e9);
  }

  std::optional<Date> countersReadAt() override { return readAt_; }

 private:
  // Lets go of what the last pass read, and of its room: sized for that pass, which may have been
  // far larger than the next. (Assigning {} would only clear them, keeping their room.)
  void forgetPass() {
    finish();
    decltype(cache_)().swap(cache_);
    direct_ = ProcRecord{};
    directKnown_ = KnownProcess{};
  }

  // The failure of a query whose process could not be read (gone, or its stat closed to us).
  static Error unreadable() { return Error{ESRCH, "not readable"}; }

  // The numeric entries of /proc, in directory order; a failure when /proc cannot be read.
  static Status readPidList(std::vector<std::int32_t>& pids) {
    pids.clear();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return systemError("opendir /proc");
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(proc);
      if (entry == nullptr) break;
      if (const auto pid = parsePidEntry(entry->d_name)) pids.push_back(*pid);
    }
    const int error = errno;
    ::closedir(proc);
    if (error != 0) return systemError("readdir /proc", error);
    return success();
  }

  void dropPass() {
    cache_.clear();
    records_.clear();
    passPids_.clear();
  }

  // The record of pid from the last pass, or read now when that pass did not list it.
  const ProcRecord& lookup(std::int32_t pid) {
    const auto it = cache_.find(pid);
    if (it != cache_.end()) return records_[it->second];
    direct_ = readDirect(pid);
    return direct_;
  }

  // A process that prepare() did not list, read on the caller's thread without keeping its files
  // or remembering it.
  ProcRecord readDirect(std::int32_t pid) {
    if (pid <= 0) return ProcRecord{};
    context_.bootNanoseconds = bootInstant_.sample();
    directKnown_ = KnownProcess{};
    bool shortage = false;
    ProcRecord record = readProcess(PassItem{0, pid, &directKnown_, FileUse::transient}, shortage);
    if (taskstats_) applyCounters(record, taskstats_->query(pid), monotonicNanoseconds());
    return record;
  }

  // Puts the exact CPU time and voluntary switches of taskstats into the record, where it answered.
  // A zombie's threads are all gone and taskstats counts live threads only (plus exited ones when
  // the group had several), so a zombie keeps the whole total that stat gives. readNs is when the
  // answer was read.
  static void applyCounters(ProcRecord& record, const Result<ThreadGroupCounters>& counters, std::int64_t readNs) {
    if (!counters || !record.statRead || record.bsd.pbi_status == kStatusZombie) return;
    record.countersReadNs = readNs;
    record.usage.ri_user_time = counters->cpuNanoseconds;
    record.usage.ri_system_time = 0;
    record.usage.ri_pkg_idle_wkups = counters->voluntarySwitches;
  }

  // Decides which processes of the pass keep their files: those that have them already, then, while
  // the budget lasts, those that have waited longest. When it does not last, the ones kept longest
  // are closed after this pass's read and as many others kept instead, so that over passes every
  // process takes its turn at being reopened. Orders items so that the closes come first and the
  // opens last.
  void planFileUse(std::vector<PassItem>& items) {
    if (!keep_) return;
    settleKeptCount();
    KeptDescriptors::shared().refresh();
    const std::size_t perProcess = 4;
    std::vector<PassItem*> kept;
    std::vector<PassItem*> waiting;
    for (PassItem& item : items) {
      if (item.known->files.dir) {
        item.use = FileUse::kept;
        kept.push_back(&item);
      } else {
        waiting.push_back(&item);
      }
    }
    // Free room (kept processes that exited, a raised limit) goes to those that waited longest,
    // as the turns do: handed out in the listing's order it would go back to the lowest pids,
    // whose turn may just have ended, while others never get one.
    std::size_t room = 0;
    while (room < waiting.size() && KeptDescriptors::shared().reserve(perProcess)) {
      ++room;
      counted_ += perProcess;
    }
    const std::size_t turns = std::min(kept.size(), waiting.size() - room);
    const auto openedEarlier = [](const PassItem* a, const PassItem* b) {
      return a->known->openedInPass < b->known->openedInPass;
    };
    const auto waitedLonger = [](const PassItem* a, const PassItem* b) {
      return a->known->closedInPass < b->known->closedInPass;
    };
    std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(turns), kept.end(), openedEarlier);
    const auto opened = static_cast<std::ptrdiff_t>(room + turns);
    std::nth_element(waiting.begin(), waiting.begin() + opened, waiting.end(), waitedLonger);
    for (std::size_t i = 0; i < turns; ++i) kept[i]->use = FileUse::evicted;
    for (std::size_t i = 0; i < room + turns; ++i) waiting[i]->use = FileUse::openKept;
    std::stable_sort(items.begin(), items.end(), [](const PassItem& a, const PassItem& b) {
      const auto rank = [](FileUse use) { return use == FileUse::evicted ? 0 : use == FileUse::openKept ? 2 : 1; };
      return rank(a.use) < rank(b.use);
    });
  }

  // Brings the shared count in line with the files this source holds open.
  void settleKeptCount() {
    std::size_t actual = 0;
    for (const auto& [pid, known] : known_) actual += known.files.count();
    KeptDescriptors::shared().adjust(counted_, actual);
    counted_ = actual;
  }

  // Some open failed for want of descriptors: give back what is kept and keep less from now on.
  void relieveDescriptorShortage() {
    for (auto& [pid, known] : known_) known.files.clear();
    settleKeptCount();
    KeptDescriptors::shared().halveBudget();
  }

  // Opens the files of pid into files; false when the process is gone (or cannot be opened).
  bool openFiles(std::int32_t pid, ProcFiles& files, bool& shortage) const {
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
    openOptional(files.io, "io");
    openOptional(files.status, "status");
    return true;
  }

  // Reads every record of one process through the files its use says.
  ProcRecord readProcess(const PassItem& item, bool& shortage) const {
    ProcRecord record;
    KnownProcess& known = *item.known;
    ProcFiles transient;
    const bool keeping = item.use != FileUse::transient;
    ProcFiles& files = keeping ? known.files : transient;
    std::optional<std::string_view> text;

    bool fresh = false;
    if (!files.dir) {
      if (!openFiles(item.pid, files, shortage)) {
        known.seen = false;
        return record;
      }
      fresh = true;
      known.openedInPass = pass_;
    }
    record.countersReadNs = monotonicNanoseconds();
    text = readWhole(files.stat.get());
    if (!text) {
      // ESRCH: the kept files belong to a process that has exited, and the PID may now name a new
      // one. Open it afresh once.
      known.seen = false;
      if (fresh || !openFiles(item.pid, files, shortage)) return record;
      known.openedInPass = pass_;
      record.countersReadNs = monotonicNanoseconds();
      text = readWhole(files.stat.get());
      if (!text) {
        files.clear();
        return record;
      }
    }
    auto stat = parseProcStat(*text);
    if (!stat) {
      known.seen = false;
      return record;
    }
    // Another start time: the PID names a process that is not the one remembered.
    if (known.seen && known.startTimeTicks != stat->startTimeTicks) known.seen = false;

    ExecMarks marks{stat->startCode, stat->endCode, stat->startStack, stat->comm};
    if (!known.seen || marks != known.marks) {
      // New to us, or it has run another program: its executable, and maybe (set-user-ID) its
      // owner, are new. A kernel thread has no executable; "exe" cannot be read then, nor in some
      // containers even by root. Either way the path is empty, as it is for an executable that
      // names no file.
      char path[kPathBufferSize];
      const ssize_t length = ::readlinkat(files.dir.get(), "exe", path, sizeof path);
      if (length > 0 && static_cast<std::size_t>(length) < sizeof path) {
        known.path = executablePathFromLink(std::string_view(path, static_cast<std::size_t>(length)));
      } else {
        known.path.clear();
      }
    }
    known.marks = std::move(marks);
    known.startTimeTicks = stat->startTimeTicks;

    BsdInfo& bsd = record.bsd;
    RusageInfo& usage = record.usage;
    fillFromStat(*stat, context_, bsd, record.task, usage);

    // Usage counts as available when the CPU time and the private memory are known: both come from
    // files every user may read, so on Linux a process whose stat was read never lacks both task and
    // usage records. Disk bytes need /proc/PID/io, which only a user who may trace the process (or
    // root) may read; without it they stay 0 rather than hiding the CPU time too.
    // Status gives the owner's ids, which decide who may trace it, and the private memory with its
    // swapped-out part.
    bool footprintRead = false;
    if (!files.status) files.status.reset(openAt(files.dir.get(), "status"));
    std::optional<ProcStatus> status;
    if (files.status && (text = readWhole(files.status.get()))) status = parseProcStatus(*text);
    if (!status) {
      known.seen = false;
      return record;
    }
    fillFromStatus(*status, bsd, usage);
    footprintRead = true;
    // The files of a process that is not dumpable, or has no memory of its own, belong to root
    // (task_dump_owner), those of any other to its effective ids. Root's own processes look
    // dumpable either way, which makes no difference: only root may trace them.
    struct stat owner {};
    if (::fstat(files.stat.get(), &owner) == 0 && owner.st_uid == status->effectiveUid &&
        owner.st_gid == status->effectiveGid) {
      bsd.pbi_flags |= kProcessDumpable;
    }
    record.statRead = true;
    if (files.io && (text = readWhole(files.io.get()))) fillFromIo(parseProcIo(*text), usage);
    record.usageRead = footprintRead;
    record.path = &known.path;
    known.seen = true;
    if (item.use == FileUse::evicted) {
      files.clear();
      known.closedInPass = pass_;
    }
    return record;
  }

  const bool keep_;
  PassContext context_;
  BootInstant bootInstant_;
  std::unique_ptr<TaskstatsClient> taskstats_;  // null when taskstats does not answer
  std::size_t counted_ = 0;                     // kept descriptors in the shared count
  std::uint64_t pass_ = 0;                      // passes so far
  std::unordered_map<std::int32_t, KnownProcess> known_;
  // The last pass: PID to its index in records_.
  std::unordered_map<std::int32_t, std::size_t> cache_;
  std::vector<ProcRecord> records_;
  std::vector<std::int32_t> passPids_;  // the PID of each of records_
  std::optional<Date> readAt_;          // when the last readAll() started reading, after its listing
  std::int64_t readAtNs_ = 0;           // the same moment on the monotonic clock
  // A process read outside a pass, with what its record points to.
  KnownProcess directKnown_;
  ProcRecord direct_;
  // Last, so that its threads stop before anything they use goes.
  ReaderPool pool_;
};

}  // namespace

std::unique_ptr<ProcessSource> makeProcessSource() { return makeProcessSource(ProcessSourceOptions{}); }

std::unique_ptr<ProcessSource> makeProcessSource(const ProcessSourceOptions& options) {
  return std::make_unique<ProcProcessSource>(options);
}

}  // namespace pelio::platform
