// Takes snapshots of every process and measures rates against the previous snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ProcessRow.h"
#include "ProcessSource.h"

namespace pelio {

// Not thread-safe: every call must come from one serial context.
class ProcessSampler {
 public:
  // Reads the timebase and the current time from the source, which the sampler then owns.
  explicit ProcessSampler(std::unique_ptr<ProcessSource> source);

  // One row per readable listed process, in list order; never fails.
  std::vector<ProcessRow> sample();

  // The current PID list as the source gives it, at most n + 64 entries; empty on failure.
  std::vector<std::int32_t> allPIDs();
  // The executable path, or the empty string.
  std::string path(std::int32_t pid);
  // The user name of uid through the cache; the uid in decimal when it has no entry.
  std::string userName(std::uint32_t uid);
  // The last component of path, else pbi_name.
  static std::string shortName(const BsdInfo& bsd, const std::string& path);

 private:
  struct Prev {
    std::uint64_t cpuTime = 0;  // nanoseconds
    std::uint64_t read = 0;
    std::uint64_t write = 0;
    std::uint64_t energy = 0;  // nanojoules
    std::uint64_t wakeups = 0;
  };

  std::unique_ptr<ProcessSource> source_;
  std::unordered_map<std::int32_t, Prev> previous;
  Date lastTime;
  std::unordered_map<std::uint32_t, std::string> userCache;
  double timebase = 0;
};

}  // namespace pelio
