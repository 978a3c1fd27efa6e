// Takes snapshots of every process and measures rates against the previous snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ProcessRow.h"
#include "ProcessSource.h"

namespace pelio {

// What decides who may see the process of a row, beside the row itself: the ids a ptrace check
// compares, whether the process is dumpable, and the name the kernel keeps for it.
struct ProcessAccess {
  std::uint32_t realUid = 0;
  std::uint32_t effectiveUid = 0;
  std::uint32_t savedUid = 0;
  std::uint32_t realGid = 0;
  std::uint32_t effectiveGid = 0;
  std::uint32_t savedGid = 0;
  bool dumpable = false;
  // pbi_name up to its first NUL, decoded as UTF-8: what every user reads in /proc/PID/stat.
  std::string processName;
};

// Not thread-safe: every call must come from one serial context.
class ProcessSampler {
 public:
  // Reads the current time (the start of the first interval) and the timebase from the source,
  // which the sampler then owns; source must not be null.
  explicit ProcessSampler(std::unique_ptr<ProcessSource> source);

  // One row per record of the source's readEach() (readAll()'s records), in its order (a PID listed
  // twice gives two rows); rates are measured against the previous call over at least 0.001 s: over
  // the interval between the two moments a process's counters were read where both its records give
  // one, else over the sample's interval (lastInterval()); and
  // a failing query gives fall-back values, never an error. A failed listing gives no rows and makes
  // every process first seen next time. Counter sums above 2^64 - 1 saturate; CPU nanoseconds at or
  // above 2^64 (an x/0 timebase) saturate and a NaN product (0/0) gives 0; a parent PID above
  // 2^31 - 1 is reported as 0.
  std::vector<ProcessRow> sample();
  // Gives back rows a sample() returned, once they are no longer needed, so that the next sample
  // writes into their room and their texts' rather than allocating all anew. The idle clean-up
  // (forgetEndedProcesses) lets go of them.
  void recycle(std::vector<ProcessRow> rows);
  // The seconds the last sample's rates were measured over (0.001 s at least); 0 before the first.
  double lastInterval() const { return lastInterval_; }

  // Between samples: forgets the counters of processes that have ended and has the source forget
  // them too, and gives back the room a larger sample left. A live process keeps its counters, so
  // its next rates are what they would have been without the call. Who lives comes from the
  // source's own listing, else from allPIDs(); when neither lists any process, nothing is forgotten.
  void forgetEndedProcesses();
  // How many processes' counters are kept for the next sample's rates.
  std::size_t rememberedProcesses() const { return previous.size(); }

  // The access facts of each row of the last sample(), in row order.
  const std::vector<ProcessAccess>& access() const { return access_; }

  // The current PID list as the source gives it, unfiltered; empty when the listing fails.
  std::vector<std::int32_t> allPIDs();
  // The executable path decoded as UTF-8 (ill-formed bytes become U+FFFD), or the empty string when
  // the query fails or gives kPathBufferSize bytes or more (a path that may have been cut off).
  std::string path(std::int32_t pid);
  // The user name of uid through the cache (one lookup per uid for the sampler's life); the uid in
  // decimal when it has no entry or an empty name, cached the same way.
  std::string userName(std::uint32_t uid);
  // The last component of path (trailing slashes ignored; slashes alone give "/"), else pbi_name up
  // to its first NUL decoded as UTF-8, which may be empty.
  static std::string shortName(const BsdInfo& bsd, const std::string& path);

 private:
  // path up to its first NUL decoded as UTF-8, or the empty string when that is kPathBufferSize
  // bytes or longer.
  static std::string usablePath(std::string path);
  // userName(), without a copy: valid while the sampler lives.
  const std::string& cachedUserName(std::uint32_t uid);

  struct Prev {
    std::uint64_t cpuTime = 0;  // nanoseconds
    std::uint64_t read = 0;
    std::uint64_t write = 0;
    std::uint64_t energy = 0;  // nanojoules
    std::uint64_t wakeups = 0;
    // The process's start, seconds since 1970: a PID whose start has moved names another process.
    double started = 0;
    // When its counters were read (seconds since the reference date), from its record; NaN when the
    // record gave no moment.
    double countersRead = 0;
  };

  std::unique_ptr<ProcessSource> source_;
  // The counters of every process that produced a row in the last sample, by PID (one entry each),
  // replaced whole each time and thinned by forgetEndedProcesses().
  std::vector<std::pair<std::int32_t, Prev>> previous;
  // The room of the table before it, and rows given back, for the next sample to write over.
  std::vector<std::pair<std::int32_t, Prev>> spareCounters_;
  std::vector<ProcessRow> spareRows_;
  Date lastTime;  // when the last sample's counters were read
  double lastInterval_ = 0;
  std::unordered_map<std::uint32_t, std::string> userCache;
  // The last entry of userCache asked for, and its uid.
  const std::string* lastUser_ = nullptr;
  std::uint32_t lastUserUid_ = 0;
  std::vector<ProcessAccess> access_;
  double timebase = 0;  // timebase units to nanoseconds, fixed at construction
};

}  // namespace pelio
