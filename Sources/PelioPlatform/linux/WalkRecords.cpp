// Orders the walk's records by pid and turns one into the BSD record a sample asks for.
#include "PelioPlatform/linux/WalkRecords.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "PelioPlatform/linux/ProcParsers.h"
#include "PelioPlatform/linux/ProcessRecords.h"

namespace pelio::platform {
namespace {

// At most this many ascending runs of pids in a walk are merged; more are sorted.
constexpr std::size_t kMergedRuns = 16;

bool before(const WalkEntry& a, const WalkEntry& b) { return a.pid != b.pid ? a.pid < b.pid : a.record < b.record; }

// Bits of the pid each counting pass of the sort below orders by: 2,048 counters, which stay in
// the first-level cache, and two passes for every pid below 2^22, the kernel's largest pid_max.
constexpr unsigned kDigitBits = 11;

// Sorts entries whose records ascend by pid, equal pids keeping that order: one counting pass per
// 11 bits of the largest pid, each stable. A comparison sort takes tens of steps an entry where
// processes of many wraps of the pid numbers live together, as on any machine up for long.
void sortByPidKeepingWalkOrder(std::vector<WalkEntry>& entries) {
  std::uint32_t largest = 0;
  for (const WalkEntry& entry : entries) largest = std::max(largest, static_cast<std::uint32_t>(entry.pid));
  std::vector<WalkEntry> sorted(entries.size());
  std::array<std::uint32_t, std::size_t{1} << kDigitBits> starts{};
  constexpr std::uint32_t kMask = (1u << kDigitBits) - 1;
  for (unsigned shift = 0; shift < 32 && (largest >> shift) != 0; shift += kDigitBits) {
    starts.fill(0);
    for (const WalkEntry& entry : entries) ++starts[(static_cast<std::uint32_t>(entry.pid) >> shift) & kMask];
    std::uint32_t start = 0;
    for (std::uint32_t& count : starts) start += std::exchange(count, start);
    for (const WalkEntry& entry : entries) sorted[starts[(static_cast<std::uint32_t>(entry.pid) >> shift) & kMask]++] = entry;
    entries.swap(sorted);
  }
}

}  // namespace

void orderWalkEntries(std::vector<WalkEntry>& entries) {
  std::erase_if(entries, [](const WalkEntry& entry) { return entry.pid <= 0; });
  // Ordered by pid and then record, so the entry kept of a pid is the same whichever way the order
  // was reached.
  std::vector<std::size_t> runs;
  for (std::size_t i = 1; i < entries.size() && runs.size() <= kMergedRuns; ++i) {
    if (before(entries[i], entries[i - 1])) runs.push_back(i);
  }
  if (runs.size() > kMergedRuns) {
    const bool recordsAscend = std::is_sorted(entries.begin(), entries.end(), [](const WalkEntry& a, const WalkEntry& b) {
      return a.record < b.record;
    });
    if (recordsAscend) {
      sortByPidKeepingWalkOrder(entries);
    } else {
      std::sort(entries.begin(), entries.end(), before);
    }
  } else {
    runs.push_back(entries.size());
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
      const auto begin = entries.begin();
      std::inplace_merge(begin, begin + static_cast<std::ptrdiff_t>(runs[i]), begin + static_cast<std::ptrdiff_t>(runs[i + 1]),
                         before);
    }
  }
  entries.erase(std::unique(entries.begin(), entries.end(), [](const WalkEntry& a, const WalkEntry& b) { return a.pid == b.pid; }),
                entries.end());
}

char walkStateLetter(const pelio_walk_record& record) {
  constexpr std::uint32_t kReported = 0x7f;  // running, sleeping, disk, stopped, traced, dead, zombie, parked
  const std::uint32_t bits = record.state & kReported;
  if (bits == 0) return 'R';
  if (bits & (0x10 | 0x20)) return 'Z';  // X, Z
  if (bits & (0x04 | 0x08)) return 'T';  // T, t
  return 'S';                            // S, D, P, I
}

void walkBsdInfo(const pelio_walk_record& record, std::int64_t bootNanoseconds, std::uint64_t ticksPerSecond,
                 BsdInfo& bsd) {
  bsd.pbi_status = statusFromState(walkStateLetter(record));
  bsd.pbi_ppid = static_cast<std::uint32_t>(std::max(record.ppid, 0));
  setOwner(bsd, OwnerIds{record.uid, record.euid, record.suid, record.gid, record.egid, record.sgid});
  bsd.pbi_flags = record.dumpable != 0 ? kProcessDumpable : 0;
  copyName(std::string_view(record.comm, strnlen(record.comm, sizeof record.comm)), bsd.pbi_name, sizeof bsd.pbi_name);
  const std::uint64_t ticks = record.start_boottime_ns / (static_cast<std::uint64_t>(kNanosecondsPerSecond) / ticksPerSecond);
  const WallTime start = startTimeFromTicks(bootNanoseconds, ticks, ticksPerSecond);
  bsd.pbi_start_tvsec = start.seconds;
  bsd.pbi_start_tvusec = start.microseconds;
}

}  // namespace pelio::platform
