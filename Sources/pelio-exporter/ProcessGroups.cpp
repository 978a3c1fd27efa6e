// Gathers process rows into groups and keeps their counters monotonic.
#include "pelio-exporter/ProcessGroups.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>

namespace pelio {
namespace {

std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

ProcessState stateOf(const ProcessRow& row) {
  if (row.status == "Running") return ProcessState::running;
  if (row.status == "Stopped" || row.isStopped) return ProcessState::stopped;
  if (row.status == "Zombie") return ProcessState::zombie;
  return ProcessState::sleeping;
}

// A start time is the helper's boot instant plus the start in clock ticks. The helper keeps that
// instant from sample to sample, but a helper started again reads it anew (off by microseconds, more
// when it was preempted between its two clocks), and a wall clock slewed or set by up to 10 ms moves
// it. Within this it is the same process: a pid is given to another process only once the pids have
// wrapped, far later.
constexpr double kSameStartSeconds = 0.05;

bool sameStart(double a, double b) { return std::abs(a - b) <= kSameStartSeconds; }

}  // namespace

std::size_t GroupKeyHash::operator()(const GroupKey& key) const noexcept {
  std::hash<std::string> text;
  std::size_t seed = text(key.name);
  seed = combine(seed, text(key.user));
  seed = combine(seed, text(key.unit));
  return combine(seed, std::hash<std::int32_t>{}(key.pid));
}

// The helper marks a row that withholds anything with noAccess; one listed only has no status
// either (docs/authorization.md).
bool diskFiguresWithheld(const ProcessRow& row) { return row.noAccess; }
bool usageFiguresWithheld(const ProcessRow& row) { return row.noAccess && row.status.empty(); }

ProcessGroups::ProcessGroups(Grouping grouping, std::size_t maxProcessSeries, double emptyGroupRetentionSeconds)
    : grouping_(grouping), maxProcessSeries_(maxProcessSeries), emptyGroupRetention_(emptyGroupRetentionSeconds) {}

GroupTable ProcessGroups::add(const std::vector<ProcessRow>& rows, const UnitOf& unitOf, double nowSeconds) {
  GroupTable table;
  std::unordered_map<GroupKey, std::size_t, GroupKeyHash> index;
  std::unordered_map<std::int32_t, LastSeen> seen;
  seen.reserve(rows.size());

  // Per process, the lowest pids are published: a cap that keeps the same series from one scrape
  // to the next rather than following whichever processes happen to be busiest.
  std::vector<const ProcessRow*> ordered;
  ordered.reserve(rows.size());
  for (const ProcessRow& row : rows) ordered.push_back(&row);
  if (grouping_ == Grouping::process) {
    std::sort(ordered.begin(), ordered.end(), [](const ProcessRow* a, const ProcessRow* b) { return a->pid < b->pid; });
    if (ordered.size() > maxProcessSeries_) {
      table.processesLeftOut = ordered.size() - maxProcessSeries_;
      ordered.resize(maxProcessSeries_);
    }
  }

  for (const ProcessRow* row : ordered) {
    GroupKey key;
    key.name = row->name;
    if (grouping_ != Grouping::name) {
      key.user = row->user;
      key.unit = unitOf ? unitOf(*row) : std::string();
    }
    if (grouping_ == Grouping::process) key.pid = row->pid;

    auto [slot, added] = index.try_emplace(key, table.groups.size());
    if (added) {
      table.groups.emplace_back().key = std::move(key);
    }
    GroupFigures& group = table.groups[slot->second];
    GroupState& state = groups_[group.key];
    state.lastMemberSeen = nowSeconds;
    group.processes += 1;
    if (usageFiguresWithheld(*row)) {
      group.usageWithheld += 1;
      group.diskWithheld += 1;
      continue;
    }
    group.usageReported += 1;

    // Only what the process used since it was last seen is added, so the counter never falls: not
    // when a member exits, nor when a sample reads a little less than the one before.
    const double started = row->started.timeIntervalSinceReferenceDate;
    double cpu = std::max(row->cpuTimeSeconds, 0.0);
    auto last = lastCpu_.find(row->pid);
    if (last == lastCpu_.end() || !sameStart(started, last->second.started)) {
      state.cpuSecondsTotal += cpu;
    } else {
      if (cpu > last->second.cpuSeconds) state.cpuSecondsTotal += cpu - last->second.cpuSeconds;
      cpu = std::max(cpu, last->second.cpuSeconds);
    }
    seen[row->pid] = LastSeen{started, cpu};

    group.byState[static_cast<std::size_t>(stateOf(*row))] += 1;
    group.memoryBytes += row->memory;
    group.threads += static_cast<std::uint64_t>(std::max(row->threads, 0));
    group.wakeupsPerSecond += row->wakeupsPerSec;
    if (diskFiguresWithheld(*row)) {
      group.diskWithheld += 1;
    } else {
      group.diskReported += 1;
      group.diskReadBytesPerSecond += row->diskReadPerSec;
      group.diskWriteBytesPerSecond += row->diskWritePerSec;
    }
  }
  lastCpu_ = std::move(seen);

  // Groups whose members have all gone stay for a while with their counters; a process's own
  // series goes with it.
  for (auto it = groups_.begin(); it != groups_.end();) {
    const bool present = index.contains(it->first);
    const bool expired = grouping_ == Grouping::process || nowSeconds - it->second.lastMemberSeen > emptyGroupRetention_;
    if (!present && expired) {
      it = groups_.erase(it);
      continue;
    }
    if (!present) table.groups.emplace_back().key = it->first;
    ++it;
  }
  for (GroupFigures& group : table.groups) group.cpuSecondsTotal = groups_[group.key].cpuSecondsTotal;

  std::sort(table.groups.begin(), table.groups.end(), [](const GroupFigures& a, const GroupFigures& b) {
    return std::tie(a.key.name, a.key.user, a.key.unit, a.key.pid) < std::tie(b.key.name, b.key.user, b.key.unit, b.key.pid);
  });
  return table;
}

}  // namespace pelio
