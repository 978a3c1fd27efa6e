// One snapshot for the scrapes that arrive together, grouped once and shared by all of them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PelioShared/ProcessRow.h"
#include "PelioShared/Result.h"
#include "pelio-exporter/Exposition.h"
#include "pelio-exporter/ProcessGroups.h"
#include "pelio-exporter/UnitCache.h"

namespace pelio {

// What one snapshot gave: its groups (none when the helper failed) and the exporter's figures.
struct MetricsPage {
  std::shared_ptr<const GroupTable> groups;
  ExporterFigures self;
};

// Takes snapshots for scrapes. A scrape that comes while a snapshot is being taken waits for that
// one and shares it; the next scrape after it takes a new one. Safe to call from many threads.
class MetricsCollector {
 public:
  // The rows of one snapshot, or why there are none.
  using TakeSnapshot = std::function<Result<std::vector<ProcessRow>>()>;
  // Seconds on a monotonic clock.
  using Clock = std::function<double()>;
  // How many connections to the helper were made so far.
  using ConnectionCount = std::function<std::uint64_t()>;

  MetricsCollector(TakeSnapshot take, ProcessGroups groups, UnitCache units, Clock clock, ExporterFigures self,
                   ConnectionCount connections = {});

  MetricsPage collect();

  // How many scrapes wait for the snapshot in flight.
  std::size_t waitingScrapes();

 private:
  TakeSnapshot take_;
  Clock clock_;
  ConnectionCount connections_;

  // Touched only by the one thread taking a snapshot.
  ProcessGroups groups_;
  UnitCache units_;

  std::mutex mutex_;
  std::condition_variable done_;
  bool taking_ = false;
  std::size_t waiting_ = 0;
  std::uint64_t generation_ = 0;
  MetricsPage latest_;
};

}  // namespace pelio
