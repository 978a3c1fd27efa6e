// Process rows gathered into the groups the exporter publishes, with counters kept across snapshots.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "PelioShared/ProcessRow.h"

namespace pelio {

// How processes are gathered into series.
enum class Grouping : std::uint8_t {
  // One group per process name, user and systemd unit: what operators of process exporters expect.
  nameUserUnit = 0,
  // One group per process name.
  name = 1,
  // One series per process (pid, name, user, unit), up to a cap.
  process = 2,
};

// The states a group counts its processes by, in the order of GroupFigures::byState.
enum class ProcessState : std::uint8_t { running = 0, sleeping = 1, stopped = 2, zombie = 3 };
inline constexpr std::array<std::string_view, 4> kProcessStateNames{"running", "sleeping", "stopped", "zombie"};

// What identifies a group: the fields its grouping uses, the others empty (pid 0).
struct GroupKey {
  std::string name;
  std::string user;
  std::string unit;
  std::int32_t pid = 0;
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& key) const noexcept;
};

// One group's figures in one snapshot.
struct GroupFigures {
  GroupKey key;
  // CPU seconds of every process seen in the group while the exporter ran, ended members included:
  // never falls while the group is kept.
  double cpuSecondsTotal = 0;
  std::uint64_t processes = 0;
  // Members whose usage (CPU, memory, threads, state, wake-ups) the helper gave, and those it
  // listed only (hidepid=noaccess in the exporter's view): a group of listed-only members has no
  // usage figures to publish, not zeros.
  std::uint64_t usageReported = 0;
  std::uint64_t usageWithheld = 0;
  std::array<std::uint64_t, 4> byState{};
  std::uint64_t memoryBytes = 0;
  std::uint64_t threads = 0;
  double wakeupsPerSecond = 0;
  // Over the members whose disk figures the helper gave; diskWithheld counts the others. When no
  // member has them, there is no figure to publish (diskReported false), not a zero.
  double diskReadBytesPerSecond = 0;
  double diskWriteBytesPerSecond = 0;
  std::uint64_t diskReported = 0;
  std::uint64_t diskWithheld = 0;
};

// The groups of one snapshot, ordered by key, and what the per-process cap left out.
struct GroupTable {
  std::vector<GroupFigures> groups;
  // Processes not published because per-process series reached the cap.
  std::uint64_t processesLeftOut = 0;
};

// True when the helper withheld the row's disk figures from this client (it may not trace the
// process): a withheld figure is left out, never published as a zero.
bool diskFiguresWithheld(const ProcessRow& row);
// True when the helper listed the process only: every figure but pid, uid and user is withheld.
bool usageFiguresWithheld(const ProcessRow& row);

// Whether a group's usage figures are published: it has a member whose usage the helper gave, or
// no members at all (a group kept after its members ended, whose figures are true zeros).
inline bool usageKnown(const GroupFigures& group) { return group.processes == 0 || group.usageReported > 0; }

// Gathers snapshots into groups. Counters add each process's CPU time since it was last seen (its
// whole CPU time when first seen), so a member that exits takes nothing away. A group with no
// members is still published, with its counter, for `emptyGroupRetention` snapshots' worth of
// seconds; per-process series go with their process. Not thread-safe: one snapshot at a time.
class ProcessGroups {
 public:
  // The unit of a row; called only when the grouping uses units.
  using UnitOf = std::function<std::string(const ProcessRow&)>;

  ProcessGroups(Grouping grouping, std::size_t maxProcessSeries, double emptyGroupRetentionSeconds);

  // Adds one snapshot taken at `nowSeconds` (any monotonic clock) and returns the groups to publish.
  GroupTable add(const std::vector<ProcessRow>& rows, const UnitOf& unitOf, double nowSeconds);

  Grouping grouping() const { return grouping_; }

 private:
  struct GroupState {
    double cpuSecondsTotal = 0;
    double lastMemberSeen = 0;
  };

  Grouping grouping_;
  std::size_t maxProcessSeries_;
  double emptyGroupRetention_;
  // Each process as last seen: its start, and the CPU time it had then.
  struct LastSeen {
    double started = 0;
    double cpuSeconds = 0;
  };
  std::unordered_map<std::int32_t, LastSeen> lastCpu_;
  std::unordered_map<GroupKey, GroupState, GroupKeyHash> groups_;
};

}  // namespace pelio
