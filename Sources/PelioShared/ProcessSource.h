// The per-process records the sampler reads, and the interface of whatever supplies them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ProcessRow.h"
#include "Result.h"

namespace pelio {

// Identity and state of a process. Only the fields the sampler uses.
struct BsdInfo {
  std::uint32_t pbi_status = 0;  // 4 stopped, 5 zombie, 2 running, 3 sleeping
  std::uint32_t pbi_ppid = 0;
  std::uint32_t pbi_uid = 0;    // effective uid
  std::uint32_t pbi_ruid = 0;   // real uid
  std::uint32_t pbi_svuid = 0;  // saved uid
  std::uint32_t pbi_gid = 0;    // effective gid
  std::uint32_t pbi_rgid = 0;   // real gid
  std::uint32_t pbi_svgid = 0;  // saved gid
  std::uint32_t pbi_flags = 0;  // kProcessDumpable
  char pbi_name[32] = {};  // NUL-terminated
  std::uint64_t pbi_start_tvsec = 0;   // whole seconds since 1970-01-01 00:00 UTC
  std::uint64_t pbi_start_tvusec = 0;  // microseconds within that second
};

inline constexpr std::uint32_t kStatusStopped = 4;
inline constexpr std::uint32_t kStatusZombie = 5;
// pbi_flags: the process has a memory of its own and is dumpable, so that a user with all its uids
// and gids may trace it. Left out (the zero fill) it may be traced by root alone.
inline constexpr std::uint32_t kProcessDumpable = 1;

// Resident memory and thread count.
struct TaskInfo {
  std::uint64_t pti_resident_size = 0;  // bytes
  std::int32_t pti_threadnum = 0;
};

// Cumulative resource usage.
struct RusageInfo {
  std::uint64_t ri_user_time = 0;  // timebase units
  std::uint64_t ri_system_time = 0;
  std::uint64_t ri_pkg_idle_wkups = 0;
  std::uint64_t ri_interrupt_wkups = 0;
  std::uint64_t ri_phys_footprint = 0;  // bytes
  std::uint64_t ri_diskio_bytesread = 0;
  std::uint64_t ri_diskio_byteswritten = 0;
  std::uint64_t ri_billed_energy = 0;  // nanojoules
};

// What one sample gives of one process: its identity and state, and what else could be read.
struct ProcessRecord {
  std::int32_t pid = 0;
  BsdInfo bsd;
  std::optional<TaskInfo> task;     // none when it could not be read
  std::optional<RusageInfo> usage;  // none when it could not be read
  std::string path;                 // the executable's; empty when it has none or it could not be read
  // When this process's counters were read, on now()'s clock, for a source that reads processes one
  // after another: the sampler measures its rates between two such moments. None when the source
  // does not know it (or reads every process's at the one moment countersReadAt() gives).
  std::optional<Date> countersReadAt;
};

// Timebase units x numer / denom are nanoseconds.
struct Timebase {
  std::uint32_t numer = 0;
  std::uint32_t denom = 0;
};

// The longest executable path a source gives, its NUL included: a longer one is not read.
inline constexpr std::uint32_t kPathBufferSize = 4096;

// Where process records come from. A query that fails says why; the sampler then falls back to what
// the row can show without that record.
class ProcessSource {
 public:
  virtual ~ProcessSource() = default;

  // One sample in one call: a record of every listed process above PID 0 whose identity could be
  // read, in listing order (a PID listed twice gives two records); a failure when the listing could
  // not be read. The default lists, prepares, asks the queries below of each process and finishes;
  // a source that reads every process in one pass gives its records straight from it.
  virtual Result<std::vector<ProcessRecord>> readAll();
  // As readAll(), a record at a time: take is called with each record readAll() would give, in
  // its order, and may move from it; the record lasts only for the call. A failure, with no call,
  // when the listing could not be read. The default hands over readAll()'s records; a source that
  // reads every process in one pass gives each straight from it, with no table of them all.
  virtual Status readEach(const std::function<void(ProcessRecord&)>& take);

  // The PIDs of every process, in the order the source lists them; a failure when the listing
  // could not be read.
  virtual Result<std::vector<std::int32_t>> listPids() = 0;

  // Called once a sample with the listed PIDs, before any query of them, so a source can read
  // every process at once (in parallel, say). Queries still decide success one by one.
  virtual void prepare(std::span<const std::int32_t> pids) { (void)pids; }
  // Called once a sample has asked all its queries, so a source can let go of what it read for
  // them. A query after it is answered afresh.
  virtual void finish() {}
  // Called between samples, once none has been asked for a while: forgets what the source keeps
  // of processes that have ended, keeps what it knows of live ones (so the next sample reads them
  // as if nothing had happened between), and gives back memory that a larger pass left. Gives the
  // PIDs that exist now, in any order, from a listing cheaper than a sample's. A failure when the
  // source has no such listing or it could not be read; it then forgets nothing.
  virtual Result<std::vector<std::int32_t>> forgetEnded() {
    return Result<std::vector<std::int32_t>>::failure("no listing of its own between samples");
  }
  // As forgetEnded(), but who lives is given, in ascending order, by a caller that has listed the
  // processes itself (a source that answers for what another one's listing missed).
  virtual void keepOnly(std::span<const std::int32_t> live) { (void)live; }

  // Identity and state; a process without it has no row.
  virtual Result<BsdInfo> bsdInfo(std::int32_t pid) = 0;
  virtual Result<TaskInfo> taskInfo(std::int32_t pid) = 0;
  virtual Result<RusageInfo> rusage(std::int32_t pid) = 0;
  // The executable's absolute path, shorter than kPathBufferSize bytes, valid until the next call
  // to the source or its end. A failure for a process without one (a kernel thread) or one that
  // cannot be read.
  virtual Result<std::string_view> executablePath(std::int32_t pid) = 0;

  // The password-database name of uid, copied; none when there is no entry (or it has no name).
  virtual std::optional<std::string> userName(std::uint32_t uid) = 0;
  virtual Timebase timebase() = 0;
  // The current wall-clock time.
  virtual Date now() = 0;
  // When the last readAll() or readEach() read its counters, on now()'s clock, for a source that
  // reads every process's at one moment: what a rate over two samples is measured between. Known
  // from readEach()'s first record on. None when it has no such moment (or the last read failed);
  // the sampler then takes the time before the read.
  virtual std::optional<Date> countersReadAt() { return std::nullopt; }

 protected:
  // Asks the queries of pid and adds its record to records; nothing when pid is 0 or below or its
  // identity cannot be read.
  void appendRecord(std::int32_t pid, std::vector<ProcessRecord>& records);
};

}  // namespace pelio
