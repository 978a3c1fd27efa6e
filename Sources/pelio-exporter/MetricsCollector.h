// One snapshot for the scrapes that arrive together, grouped once and shared by all of them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// Takes snapshots for scrapes on a thread of its own, so that one thread holds the helper's
// connection, the groups and the reader's buffers. A scrape that comes while a snapshot is being
// taken (or asked for) waits for that one and shares it; the next scrape after it asks for a new
// one. Safe to call from many threads.
class MetricsCollector {
 public:
  // The rows of one snapshot, or why there are none.
  using TakeSnapshot = std::function<Result<std::vector<ProcessRow>>()>;
  // Seconds on a monotonic clock.
  using Clock = std::function<double()>;
  // How many connections to the helper were made so far.
  using ConnectionCount = std::function<std::uint64_t()>;

  // Called after each snapshot, once its document and rows are freed.
  using AfterSnapshot = std::function<void()>;

  MetricsCollector(TakeSnapshot take, ProcessGroups groups, UnitCache units, Clock clock, ExporterFigures self,
                   ConnectionCount connections = {}, AfterSnapshot after = {});
  // Waits for the snapshot in flight, if any, and ends the thread.
  ~MetricsCollector();
  MetricsCollector(const MetricsCollector&) = delete;
  MetricsCollector& operator=(const MetricsCollector&) = delete;

  MetricsPage collect();

  // How many scrapes wait for a snapshot that another scrape asked for.
  std::size_t waitingScrapes();

 private:
  void work();
  MetricsPage takeOne(ExporterFigures self);

  TakeSnapshot take_;
  Clock clock_;
  ConnectionCount connections_;
  AfterSnapshot after_;

  // Touched only by the worker.
  ProcessGroups groups_;
  UnitCache units_;

  std::mutex mutex_;
  std::condition_variable done_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  bool taking_ = false;
  std::size_t waiting_ = 0;
  std::uint64_t generation_ = 0;
  MetricsPage latest_;
  std::thread worker_;
};

}  // namespace pelio
