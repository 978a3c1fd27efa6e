// Reads process records from one pass of an in-kernel task walk (a BPF task iterator).
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/types.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "PelioPlatform/client/Memory.h"
#include "PelioPlatform/ProcessSources.h"
#include "PelioPlatform/client/UniqueFd.h"
#include "PelioPlatform/linux/ProcParsers.h"
#include "PelioPlatform/linux/ProcessRecords.h"
#include "PelioPlatform/linux/WalkRecords.h"
#include "TaskWalkRecord.h"
#include "pelio_task_walk.skel.h"

namespace pelio::platform {
namespace {

// The leader's task flag of a kernel thread, which has no executable.
constexpr std::uint32_t kKernelThreadFlag = 0x00200000;

// libbpf explains every refusal at length on standard error; the helper says once, itself, why
// it reads /proc instead.
int quietLibbpf(enum libbpf_print_level, const char*, va_list) { return 0; }

// The loaded program, its iterator and the map its records land in.
class WalkProgram {
 public:
  // Loads the program with room for capacity records.
  static Result<std::unique_ptr<WalkProgram>> load(std::size_t capacity) {
    // With the log of ended processes first; a kernel that refuses that part (no such tracepoint,
    // say) walks without it, and the idle clean-up walks to learn who ended.
    auto program = load(capacity, true);
    if (!program) program = load(capacity, false);
    return program;
  }

  static Result<std::unique_ptr<WalkProgram>> load(std::size_t capacity, bool logExits) {
    pelio_task_walk* skeleton = pelio_task_walk__open();
    if (skeleton == nullptr) return Error{errno, std::string("opening the task walk: ") + std::strerror(errno)};
    std::unique_ptr<WalkProgram> program(new WalkProgram(skeleton, capacity));
    for (bpf_map* map : {skeleton->maps.records, skeleton->maps.pids}) {
      if (const int error = bpf_map__set_max_entries(map, static_cast<__u32>(capacity)); error != 0) {
        return Error{-error, std::string("sizing the task walk: ") + std::strerror(-error)};
      }
    }
    if (!logExits) bpf_program__set_autoload(skeleton->progs.note_exit, false);
    if (const int error = pelio_task_walk__load(skeleton); error != 0) {
      return Error{-error, std::string("the kernel refused the task walk: ") + std::strerror(-error)};
    }
    if (logExits) {
      program->exitLink_ = bpf_program__attach(skeleton->progs.note_exit);
      if (program->exitLink_ == nullptr) {
        const int error = errno;
        return Error{error, std::string("attaching the log of ended processes: ") + std::strerror(error)};
      }
    }
    // The iterator visits one task, the reading process's main thread, for the program to run once
    // and walk every process itself.
    DECLARE_LIBBPF_OPTS(bpf_iter_attach_opts, options);
    union bpf_iter_link_info info {};
    info.task.tid = static_cast<__u32>(::getpid());
    options.link_info = &info;
    options.link_info_len = sizeof info;
    program->link_ = bpf_program__attach_iter(skeleton->progs.walk_processes, &options);
    if (program->link_ == nullptr) {
      const int error = errno;
      return Error{error, std::string("attaching the task walk: ") + std::strerror(error)};
    }
    return program;
  }

  ~WalkProgram() {
    release();
    if (mappedPids_ != nullptr) ::munmap(const_cast<std::int32_t*>(mappedPids_), mappedPidsBytes_);
    bpf_link__destroy(exitLink_);
    bpf_link__destroy(link_);
    pelio_task_walk__destroy(skeleton_);
  }
  WalkProgram(const WalkProgram&) = delete;
  WalkProgram& operator=(const WalkProgram&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Gives the walk maps with room for capacity processes in place of the ones it has, without
  // loading it again; the records of the last run are let go.
  Status resize(std::size_t capacity) {
    LIBBPF_OPTS(bpf_map_create_opts, options, .map_flags = BPF_F_MMAPABLE | BPF_F_INNER_MAP);
    const auto maxEntries = static_cast<__u32>(capacity);
    UniqueFd records(::bpf_map_create(BPF_MAP_TYPE_ARRAY, "records", sizeof(__u32), sizeof(pelio_walk_record),
                                      maxEntries, &options));
    if (!records) return systemError("making the task walk's records");
    UniqueFd pids(::bpf_map_create(BPF_MAP_TYPE_ARRAY, "pids", sizeof(__u32), sizeof(__s32), maxEntries, &options));
    if (!pids) return systemError("making the task walk's pids");
    const __u32 slot = 0;
    int recordsFd = records.get();
    int pidsFd = pids.get();
    if (::bpf_map_update_elem(bpf_map__fd(skeleton_->maps.records_slot), &slot, &recordsFd, BPF_ANY) != 0 ||
        ::bpf_map_update_elem(bpf_map__fd(skeleton_->maps.pids_slot), &slot, &pidsFd, BPF_ANY) != 0) {
      const int error = errno;
      // The slots may now hold one new map and one old: the first of them is put back.
      int first = records_ ? records_.get() : bpf_map__fd(skeleton_->maps.records);
      ::bpf_map_update_elem(bpf_map__fd(skeleton_->maps.records_slot), &slot, &first, BPF_ANY);
      return Error{error, std::string("giving the task walk larger maps: ") + std::strerror(error)};
    }
    release();
    if (mappedPids_ != nullptr) ::munmap(const_cast<std::int32_t*>(mappedPids_), mappedPidsBytes_);
    mappedPids_ = nullptr;
    mappedPidsBytes_ = 0;
    records_ = std::move(records);
    pids_ = std::move(pids);
    capacity_ = capacity;
    return success();
  }

  // Runs the walk once; fails when the kernel would not. Then written() records lie in records(),
  // of seen() processes the walk found; with pidsOnly, written() pids lie in pid() and no record.
  Status run(bool pidsOnly = false) {
    written_ = 0;
    pidsOnly_ = pidsOnly;
    skeleton_->bss->pids_only = pidsOnly ? 1 : 0;
    // Set again by the program; a walk that does not run (the iterator found no task to visit)
    // leaves them at zero rather than at the last walk's.
    skeleton_->bss->written = 0;
    skeleton_->bss->seen = 0;
    UniqueFd iterator(::bpf_iter_create(bpf_link__fd(link_)));
    if (!iterator) return systemError("starting the task walk");
    // Given up and at once taken again (on an idle machine), the processor charges the reader and
    // starts its slice now: the walk reads the scheduler's clock from that start.
    ::sched_yield();
    // The moment the walk's counters are as of: that start, a few microseconds before the program
    // reads the scheduler's clock, whatever the wait for the processor before it.
    ::clock_gettime(CLOCK_REALTIME, &startedAt_);
    char ignored[64];
    for (;;) {
      const ssize_t n = ::read(iterator.get(), ignored, sizeof ignored);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return systemError("reading the task walk");
      if (n == 0) break;
    }
    const std::size_t written = std::min<std::size_t>(skeleton_->bss->written, capacity_);
    seen_ = skeleton_->bss->seen;
    if (written == 0) return Error{ESRCH, "the task walk wrote no record"};
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (pidsOnly) {
      // A few bytes a process, mapped for as long as the program lives. (An array map lays out its
      // values 8 bytes apart.)
      if (mappedPids_ == nullptr) {
        const std::size_t bytes = (capacity_ * kPidStride + page - 1) / page * page;
        void* mapped = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, pids_ ? pids_.get() : bpf_map__fd(skeleton_->maps.pids), 0);
        if (mapped == MAP_FAILED) return systemError("mapping the task walk's pids");
        mappedPids_ = static_cast<const std::int32_t*>(mapped);
        mappedPidsBytes_ = bytes;
      }
      written_ = written;
      return success();
    }
    // The whole map, once: mapping it anew for each walk, and unmapping it after, cost every
    // snapshot the setting up and tearing down of its pages. It stays until release().
    if (mapped_ == nullptr) {
      const std::size_t bytes = (capacity_ * sizeof(pelio_walk_record) + page - 1) / page * page;
      void* mapped =
          ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, records_ ? records_.get() : bpf_map__fd(skeleton_->maps.records), 0);
      if (mapped == MAP_FAILED) return systemError("mapping the task walk's records");
      mapped_ = static_cast<const pelio_walk_record*>(mapped);
      mappedBytes_ = bytes;
    }
    written_ = written;
    return success();
  }

  std::size_t written() const { return written_; }
  std::size_t seen() const { return seen_; }
  // The wall-clock time the last run started walking at.
  const timespec& startedAt() const { return startedAt_; }

  // Whether the program logs the processes that end, for a reader in the initial pid namespace
  // (as of the last walk).
  bool logsExits() const { return exitLink_ != nullptr && skeleton_->bss->reader_level == 0; }
  // How many processes have ended since the program was loaded.
  std::uint64_t exits() const { return __atomic_load_n(&skeleton_->bss->exits, __ATOMIC_ACQUIRE); }
  // The process that ended as number `exit` (counted from 0), of the last kExitLogSize ended.
  const pelio_exit& exit(std::uint64_t exit) const { return skeleton_->bss->exit_log[exit % kExitLogSize]; }
  static constexpr std::uint64_t kExitLogSize = PELIO_EXIT_LOG_SIZE;
  const pelio_walk_record& record(std::size_t i) const { return mapped_[i]; }
  // The pid of the i-th process of the walk: its record's, or that of a walk of pids alone.
  std::int32_t pid(std::size_t i) const {
    return pidsOnly_ ? mappedPids_[i * (kPidStride / sizeof(std::int32_t))] : mapped_[i].tgid;
  }

  // Unmaps the records, which after a large walk hold megabytes; the next run maps them again.
  void release() {
    if (mapped_ != nullptr) ::munmap(const_cast<pelio_walk_record*>(mapped_), mappedBytes_);
    mapped_ = nullptr;
    mappedBytes_ = 0;
    written_ = 0;
  }

 private:
  WalkProgram(pelio_task_walk* skeleton, std::size_t capacity) : skeleton_(skeleton), capacity_(capacity) {}

  pelio_task_walk* skeleton_;
  bpf_link* link_ = nullptr;
  bpf_link* exitLink_ = nullptr;  // the log of ended processes; none where the kernel refused it
  std::size_t capacity_;
  static constexpr std::size_t kPidStride = 8;

  // The maps the walk writes into once resize() has given it larger ones than it was loaded with.
  UniqueFd records_;
  UniqueFd pids_;

  const pelio_walk_record* mapped_ = nullptr;
  std::size_t mappedBytes_ = 0;
  const std::int32_t* mappedPids_ = nullptr;
  std::size_t mappedPidsBytes_ = 0;
  bool pidsOnly_ = false;
  std::size_t written_ = 0;
  std::size_t seen_ = 0;
  timespec startedAt_{};
};

// Room for this many processes at first: the first walk finds how many there are, and the map is
// made again to fit them.
constexpr std::size_t kInitialCapacity = 64;

// The room for a walk that saw this many processes: a quarter more, for those still to come.
std::size_t capacityFor(std::size_t seen) { return seen + seen / 4 + 256; }

// Walks in one sample, each with a larger map than the last, before /proc lists the processes.
constexpr int kWalkAttempts = 8;

// What a walk reads of each process.
enum class WalkKind : bool { records, pidsOnly };

// A listed process: its pid and where its record lies.
using Entry = WalkEntry;
// The record of a process listed without one.
constexpr std::uint32_t kNotWalked = std::numeric_limits<std::uint32_t>::max();

// What is kept of a process from one walk to the next, so its executable is read again only when it
// may have changed: a new process, or one that has exec'd since.
struct KnownExecutable {
  std::int32_t pid = 0;
  bool read = false;
  std::uint64_t startNanoseconds = 0;
  std::uint64_t execId = 0;
  char comm[16] = {};
  std::string path;
};

class KernelWalkSource final : public ProcessSource {
 public:
  KernelWalkSource(std::unique_ptr<WalkProgram> program, std::unique_ptr<ProcessSource> fallback)
      : program_(std::move(program)), fallback_(std::move(fallback)) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (page > 0) pageSize_ = static_cast<std::uint64_t>(page);
    if (ticks > 0) ticksPerSecond_ = static_cast<std::uint64_t>(ticks);
  }

  // Walks once to see that the program runs and what it gives.
  Status check() {
    if (Status walked = walk(); !walked) {
      // Processes that kept appearing faster than the map grew: the kernel ran the program all the
      // same, and the next sample sizes the map from where this one stopped.
      if (walked.error().code != EAGAIN) return walked.error();
    } else if (entries_.empty()) {
      return Error{ESRCH, "the task walk listed no process"};
    }
    // Its records answer no query: a PID it saw may name another process by the time one is asked.
    finish();
    return success();
  }

  Result<std::vector<std::int32_t>> listPids() override {
    // Where the kernel would not walk, /proc lists the processes (and so answers for them).
    if (!walk()) return fallback_->listPids();
    return livePids();
  }

  Result<std::vector<ProcessRecord>> readAll() override {
    std::vector<ProcessRecord> records;
    Status read = readEach([&](ProcessRecord& record) { records.push_back(std::move(record)); });
    if (!read) return read.error();
    return records;
  }

  Status readEach(const std::function<void(ProcessRecord&)>& take) override {
    // Where the kernel would not walk, /proc reads the processes.
    if (!walk()) {
      walkedAt_.reset();
      return fallback_->readEach(take);
    }
    const timespec& started = program_->startedAt();
    walkedAt_ = Date::fromTimeIntervalSince1970(static_cast<double>(started.tv_sec) +
                                                static_cast<double>(started.tv_nsec) / 1e9);
    // What the walk did not visit is read from /proc, all at once.
    std::vector<std::int32_t> missing;
    for (const Entry& entry : entries_) {
      if (entry.record == kNotWalked) missing.push_back(entry.pid);
    }
    if (!missing.empty()) fallback_->prepare(missing);
    // One record, filled anew for each process: its path keeps its room from one to the next.
    ProcessRecord record;
    std::vector<ProcessRecord> unwalked;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      found_ = i;
      const Entry& entry = entries_[i];
      if (entry.record == kNotWalked) {
        unwalked.clear();
        appendRecord(entry.pid, unwalked);
        for (ProcessRecord& one : unwalked) take(one);
        continue;
      }
      // Straight from the walk's record, as the queries below would answer (orderWalkEntries has
      // left no pid of 0 or below).
      const pelio_walk_record& walked = program_->record(entry.record);
      record.pid = entry.pid;
      record.bsd = BsdInfo{};
      walkBsdInfo(walked, bootNanoseconds_, ticksPerSecond_, record.bsd);
      record.task = taskInfoOf(walked);
      record.usage = usageOf(walked);
      if (const std::string* path = knownPath(walked, entry.pid)) {
        record.path.assign(*path);
      } else {
        record.path.clear();
      }
      take(record);
    }
    finish();
    return success();
  }

  void prepare(std::span<const std::int32_t> pids) override {
    // Whatever the walk did not visit is read from /proc, all at once.
    std::vector<std::int32_t> missing;
    for (const std::int32_t pid : pids) {
      if (pid > 0 && find(pid) == nullptr) missing.push_back(pid);
    }
    if (!missing.empty()) fallback_->prepare(missing);
  }

  void finish() override {
    // The sample has asked for everything. The listing and the mapped records keep their room for
    // the next sample, while samples keep coming; forgetEnded() gives it back.
    entries_.clear();
    found_ = 0;
    executableFiles_.clear();
    fallback_->finish();
  }

  Result<std::vector<std::int32_t>> forgetEnded() override {
    finish();
    mostKnown_ = std::max(mostKnown_, known_.size());
    // While the kernel's count of threads and its last pid handed out are as they were before the
    // last walk, no process was made and none ended: that walk's list, which known_ holds, is who
    // lives. Else who lives comes from a walk of the pids alone, which reads a line or two of each
    // process in place of a snapshot's whole records: the walk also moves the known executables of
    // the living to their places and leaves those of the ended behind.
    Result<std::vector<std::int32_t>> live = std::vector<std::int32_t>();
    std::optional<ProcessCounts> counts;
    if (forgetLoggedExits()) {
      // The kernel logged who ended since the last look: those are gone from known_, which now
      // holds who lives of the processes the sampler may remember.
      live->reserve(known_.size());
      for (const KnownExecutable& known : known_) live->push_back(known.pid);
      fallback_->keepOnly(*live);
    } else if ((counts = readProcessCounts()) && countsBeforeWalk_ == counts && !known_.empty()) {
      live->reserve(known_.size());
      for (const KnownExecutable& known : known_) live->push_back(known.pid);
      fallback_->keepOnly(*live);
    } else if (walk(WalkKind::pidsOnly)) {
      live = livePids();
      // The /proc source keeps the files of the few processes it answered for.
      fallback_->keepOnly(*live);
    } else {
      live = fallback_->forgetEnded();
    }
    // Given back: the room of the listing and of the mapped records, sized for the last walk,
    // which may have been far larger than the next.
    std::vector<Entry>().swap(entries_);
    found_ = 0;
    program_->release();
    decltype(executableFiles_)().swap(executableFiles_);
    // Once half the processes known at most have ended, the survivors' paths are copied together,
    // so that they do not hold on to pages among the room of the ended. (The walk has already
    // made the table itself to fit.) Fewer ended leave little room, not worth a copy each look.
    if (known_.size() < mostKnown_ / 2) {
      std::vector<KnownExecutable> kept(known_.begin(), known_.end());
      known_ = std::move(kept);
      mostKnown_ = known_.size();
    }
    return live;
  }

  Result<BsdInfo> bsdInfo(std::int32_t pid) override {
    const pelio_walk_record* record = find(pid);
    if (record == nullptr) return fallback_->bsdInfo(pid);
    BsdInfo bsd;
    walkBsdInfo(*record, bootNanoseconds_, ticksPerSecond_, bsd);
    return bsd;
  }

  Result<TaskInfo> taskInfo(std::int32_t pid) override {
    const pelio_walk_record* record = find(pid);
    if (record == nullptr) return fallback_->taskInfo(pid);
    return taskInfoOf(*record);
  }

  Result<RusageInfo> rusage(std::int32_t pid) override {
    const pelio_walk_record* record = find(pid);
    if (record == nullptr) return fallback_->rusage(pid);
    return usageOf(*record);
  }

  Result<std::string_view> executablePath(std::int32_t pid) override {
    const pelio_walk_record* record = find(pid);
    if (record == nullptr) return fallback_->executablePath(pid);
    if ((record->flags & kKernelThreadFlag) != 0) return Error{ENOENT, "kernel thread"};
    const std::string* path = knownPath(*record, pid);
    if (path == nullptr) return Error{ENOENT, "no executable"};
    return std::string_view(*path);
  }

  std::optional<std::string> userName(std::uint32_t uid) override { return fallback_->userName(uid); }
  Timebase timebase() override { return Timebase{1, 1}; }
  Date now() override { return fallback_->now(); }
  // The walk's start, or what /proc says where it read in the walk's place. (The few processes
  // /proc answers for beside a walk are read just after it.)
  std::optional<Date> countersReadAt() override { return walkedAt_ ? walkedAt_ : fallback_->countersReadAt(); }

 private:
  TaskInfo taskInfoOf(const pelio_walk_record& record) const {
    TaskInfo task;
    task.pti_resident_size = (record.anon_pages + record.other_pages) * pageSize_;
    task.pti_threadnum = record.threads;
    return task;
  }

  RusageInfo usageOf(const pelio_walk_record& record) const {
    RusageInfo usage;
    usage.ri_user_time = record.runtime_ns;
    usage.ri_pkg_idle_wkups = record.voluntary_switches;
    usage.ri_diskio_bytesread = record.read_bytes;
    usage.ri_diskio_byteswritten = record.write_bytes;
    usage.ri_phys_footprint = (record.anon_pages + (swap_ ? record.swap_entries : 0)) * pageSize_;
    return usage;
  }

  // The executable path of the process of entry found_, whose walk record is record: the one known
  // from the last walk while the process has neither been replaced nor exec'd since, else read
  // anew. Null for a kernel thread or a process whose path could not be read.
  const std::string* knownPath(const pelio_walk_record& record, std::int32_t pid) {
    if ((record.flags & kKernelThreadFlag) != 0) return nullptr;
    KnownExecutable& known = known_[found_];
    const bool same = known.read && known.startNanoseconds == record.start_boottime_ns &&
                      known.execId == record.exec_id && std::memcmp(known.comm, record.comm, sizeof known.comm) == 0;
    if (!same) {
      known.startNanoseconds = record.start_boottime_ns;
      known.execId = record.exec_id;
      std::memcpy(known.comm, record.comm, sizeof known.comm);
      known.path = executablePath(pid, record);
      known.read = true;
    }
    return known.path.empty() ? nullptr : &known.path;
  }

  // The PIDs of the current walk.
  std::vector<std::int32_t> livePids() const {
    std::vector<std::int32_t> pids;
    pids.reserve(entries_.size());
    for (const Entry& entry : entries_) pids.push_back(entry.pid);
    return pids;
  }

  // The record of pid in the current walk, or null; found_ is then its place in entries_. The
  // sampler asks for the listed processes in order, several queries each: the same or the next
  // entry is tried before a search.
  const pelio_walk_record* find(std::int32_t pid) {
    std::size_t at = found_;
    if (at >= entries_.size() || entries_[at].pid != pid) {
      if (at + 1 < entries_.size() && entries_[at + 1].pid == pid) {
        ++at;
      } else {
        const auto it = std::lower_bound(entries_.begin(), entries_.end(), pid,
                                         [](const Entry& entry, std::int32_t value) { return entry.pid < value; });
        if (it == entries_.end() || it->pid != pid) return nullptr;
        at = static_cast<std::size_t>(it - entries_.begin());
      }
    }
    found_ = at;
    return entries_[at].record == kNotWalked ? nullptr : &program_->record(entries_[at].record);
  }

  // The path of a process new to the walk, or that has exec'd since. Processes forked without an
  // exec share their executable's open file (20,000 children of one server, say), which no two
  // files alive in one walk share: the path read for one of them in this sample is theirs too.
  std::string executablePath(std::int32_t pid, const pelio_walk_record& record) {
    if (record.exe_file == 0) return readExecutablePath(pid);
    if (const auto it = executableFiles_.find(record.exe_file); it != executableFiles_.end()) return it->second;
    std::string path = readExecutablePath(pid);
    // Shared only while the process still runs the file the walk saw: one that exec'd another
    // file since would otherwise lend its new path to every process of the old one, for good
    // (their own paths are read again only after an exec of theirs).
    if (!path.empty() && runsFile(pid, record)) executableFiles_.emplace(record.exe_file, path);
    return path;
  }

  // Whether the executable that pid runs now is the walk's file of record (same inode and device).
  static bool runsFile(std::int32_t pid, const pelio_walk_record& record) {
    struct stat file {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    if (::stat(link.c_str(), &file) != 0) return false;
    // The kernel's device number holds the major number above 20 bits of minor.
    const dev_t device = ::makedev(static_cast<unsigned>(record.exe_device >> 20),
                                   static_cast<unsigned>(record.exe_device & 0xfffff));
    return file.st_ino == record.exe_inode && file.st_dev == device;
  }

  // Forgets the known processes that the program's log says have ended since the last look, each
  // by its pid and its start (so that a pid taken again by a process the last walk saw stays);
  // false, forgetting nothing, where there is no log, nothing is known, or more ended than the log
  // keeps: a walk then tells who lives.
  bool forgetLoggedExits() {
    if (!program_->logsExits() || !exitsLooked_ || known_.empty()) return false;
    const std::uint64_t exits = program_->exits();
    if (exits - *exitsLooked_ > WalkProgram::kExitLogSize) return false;
    std::vector<std::pair<std::int32_t, std::uint64_t>> ended;
    ended.reserve(exits - *exitsLooked_);
    for (std::uint64_t exit = *exitsLooked_; exit < exits; ++exit) {
      const pelio_exit& entry = program_->exit(exit);
      ended.emplace_back(entry.tgid, entry.start_boottime_ns);
    }
    // Read again: an entry overwritten while it was read (the log went round meanwhile) is lost.
    if (program_->exits() - *exitsLooked_ > WalkProgram::kExitLogSize) return false;
    exitsLooked_ = exits;
    // Few end between looks, against all that are known: each ended one is looked up in known_
    // (in pid order), and known_ changes only when one of them is found there.
    std::vector<std::size_t> forgotten;
    for (const auto& [pid, start] : ended) {
      const auto at = std::lower_bound(known_.begin(), known_.end(), pid,
                                       [](const KnownExecutable& known, std::int32_t value) { return known.pid < value; });
      // One whose path was never read holds nothing a new process could take for its own.
      if (at == known_.end() || at->pid != pid || (at->read && at->startNanoseconds != start)) continue;
      forgotten.push_back(static_cast<std::size_t>(at - known_.begin()));
    }
    if (forgotten.empty()) return true;
    // Taken out together once all are found, so that each search above sees known_ in pid order.
    std::sort(forgotten.begin(), forgotten.end());
    std::size_t kept = 0;
    auto next = forgotten.begin();
    for (std::size_t i = 0; i < known_.size(); ++i) {
      if (next != forgotten.end() && *next == i) {
        while (next != forgotten.end() && *next == i) ++next;
        continue;
      }
      if (kept != i) known_[kept] = std::move(known_[i]);
      ++kept;
    }
    known_.resize(kept);
    return true;
  }

  // The kernel's counts of threads and pids, from /proc/loadavg; none when it cannot be read.
  static std::optional<ProcessCounts> readProcessCounts() {
    UniqueFd file(::open("/proc/loadavg", O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    char text[256];
    ssize_t length;
    do {
      length = ::read(file.get(), text, sizeof text - 1);
    } while (length < 0 && errno == EINTR);
    if (length <= 0) return std::nullopt;
    return parseLoadavgCounts(std::string_view(text, static_cast<std::size_t>(length)));
  }

  static std::string readExecutablePath(std::int32_t pid) {
    char path[kPathBufferSize];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(link.c_str(), path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return {};
    return executablePathFromLink(std::string_view(path, static_cast<std::size_t>(length)));
  }

  // Runs the program, given a larger map first when the last walk did not fit. Fails when the kernel
  // would not walk, or (EAGAIN) when processes kept appearing faster than the map grew.
  Status runProgram(WalkKind kind) {
    // Shrunk, once the load has gone, from what the last complete walk found: before this walk and
    // never in place of it, so a count that rises and falls quickly costs no failed walk.
    if (lastSeen_ > 0 && program_->capacity() > 4 * capacityFor(lastSeen_)) {
      // Failing, the larger maps stay.
      (void)program_->resize(capacityFor(lastSeen_));
    }
    for (int attempt = 0; attempt < kWalkAttempts; ++attempt) {
      if (Status ran = program_->run(kind == WalkKind::pidsOnly); !ran) return ran;
      if (program_->seen() <= program_->written()) {
        lastSeen_ = program_->seen();
        return success();
      }
      // At least twice as large, so that a load rising in steps is not followed by a new program
      // for each.
      // Too small would leave processes out, so /proc lists them.
      if (Status grown = program_->resize(std::max(capacityFor(program_->seen()), 2 * program_->capacity())); !grown) {
        return grown;
      }
    }
    return Error{EAGAIN, "the task walk: processes appeared faster than its map grew"};
  }

  // A walk that lists the processes with their records, or (pidsOnly) their pids alone, whose
  // entries have no record and so answer no query.
  Status walk(WalkKind kind = WalkKind::records) {
    entries_.clear();
    found_ = 0;
    // Read before the walk, so that whatever changes after it is told by the next reading.
    countsBeforeWalk_ = readProcessCounts();
    // Whoever ends from here on is in the log. (Whoever ended before is in this walk only until it
    // is reaped, and then stays known until a walk.)
    const std::uint64_t exitsBefore = program_->exits();
    if (Status ran = runProgram(kind); !ran) {
      countsBeforeWalk_.reset();
      exitsLooked_.reset();
      return ran;
    }
    exitsLooked_ = exitsBefore;
    bootNanoseconds_ = bootInstant_.sample();
    struct sysinfo info {};
    swap_ = ::sysinfo(&info) != 0 || info.totalswap > 0;

    const std::size_t count = program_->written();
    entries_.reserve(count);
    const bool records = kind == WalkKind::records;
    for (std::size_t i = 0; i < count; ++i) {
      entries_.push_back({program_->pid(i), records ? static_cast<std::uint32_t>(i) : kNotWalked});
    }
    orderWalkEntries(entries_);
    // The walk has been seen to pass over the initial namespace's first process (pid 1); a process
    // that /proc shows is never left out for that, and /proc answers for it.
    if ((entries_.empty() || entries_.front().pid != 1) && ::access("/proc/1/stat", F_OK) == 0) {
      entries_.insert(entries_.begin(), Entry{1, kNotWalked});
    }

    // The executables known from the last walk, moved to the places of their processes in this one
    // (where the same processes are listed, they are in place already).
    const bool same = known_.size() == entries_.size() &&
                      std::equal(entries_.begin(), entries_.end(), known_.begin(),
                                 [](const Entry& entry, const KnownExecutable& known) { return entry.pid == known.pid; });
    if (same) return success();
    std::vector<KnownExecutable> known(entries_.size());
    std::size_t old = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const std::int32_t pid = entries_[i].pid;
      while (old < known_.size() && known_[old].pid < pid) ++old;
      if (old < known_.size() && known_[old].pid == pid) known[i] = std::move(known_[old]);
      known[i].pid = pid;
    }
    known_ = std::move(known);
    return success();
  }

  std::unique_ptr<WalkProgram> program_;
  std::size_t lastSeen_ = 0;  // processes the last complete walk found
  std::unique_ptr<ProcessSource> fallback_;  // for processes the walk did not visit, and user names
  std::uint64_t pageSize_ = 4096;
  std::uint64_t ticksPerSecond_ = 100;
  std::int64_t bootNanoseconds_ = 0;
  BootInstant bootInstant_;
  bool swap_ = true;
  std::vector<Entry> entries_;  // by pid
  std::size_t found_ = 0;
  std::vector<KnownExecutable> known_;  // in the places of entries_
  std::optional<ProcessCounts> countsBeforeWalk_;  // read just before the last walk that ran
  std::optional<Date> walkedAt_;  // when the last readEach()'s walk started; none when /proc read
  // How many processes had ended when the last walk started or the last look at the log was taken:
  // those logged from there on ended since. None before a walk.
  std::optional<std::uint64_t> exitsLooked_;
  std::size_t mostKnown_ = 0;  // the most processes known_ held since its paths were last copied
  // The paths read in this sample, by the open file (its address in the kernel) they were read for.
  std::unordered_map<std::uint64_t, std::string> executableFiles_;
};

}  // namespace

Result<std::unique_ptr<ProcessSource>> makeKernelWalkProcessSource() {
  libbpf_set_print(quietLibbpf);
  auto program = WalkProgram::load(kInitialCapacity);
  if (!program) return program.error();
  // The /proc source answers for what the walk does not visit, one process at a time, which is all
  // it is asked for. It keeps the files of those few, and so it also raises the descriptor limit,
  // which the helper's connections need whichever source reads the processes.
  ProcessSourceOptions options;
  options.readerThreads = 1;
  auto source = std::make_unique<KernelWalkSource>(std::move(*program), makeProcessSource(options));
  if (auto checked = source->check(); !checked) return checked.error();
  releaseFreeMemory();
  return std::unique_ptr<ProcessSource>(std::move(source));
}

}  // namespace pelio::platform
