// Shares snapshots between concurrent scrapes.
#include "pelio-exporter/MetricsCollector.h"

namespace pelio {

MetricsCollector::MetricsCollector(TakeSnapshot take, ProcessGroups groups, UnitCache units, Clock clock,
                                   ExporterFigures self, ConnectionCount connections)
    : take_(std::move(take)),
      clock_(std::move(clock)),
      connections_(std::move(connections)),
      groups_(std::move(groups)),
      units_(std::move(units)) {
  latest_.self = std::move(self);
  latest_.self.grouping = groups_.grouping();
}

std::size_t MetricsCollector::waitingScrapes() {
  std::lock_guard lock(mutex_);
  return waiting_;
}

MetricsPage MetricsCollector::collect() {
  std::unique_lock lock(mutex_);
  if (taking_) {
    const std::uint64_t waitingFor = generation_ + 1;
    ++waiting_;
    done_.wait(lock, [&] { return generation_ >= waitingFor; });
    --waiting_;
    return latest_;
  }
  taking_ = true;
  ExporterFigures self = latest_.self;
  lock.unlock();

  const double start = clock_();
  Result<std::vector<ProcessRow>> rows = take_();
  std::shared_ptr<const GroupTable> groups;
  if (rows.ok()) {
    ProcessGroups::UnitOf unitOf;
    if (groups_.grouping() != Grouping::name) {
      unitOf = [this, start](const ProcessRow& row) { return units_.unitOf(row, start); };
    }
    groups = std::make_shared<const GroupTable>(groups_.add(*rows, unitOf, start));
    units_.forgetUnused();
    self.helperUp = true;
    self.snapshotsTotal += 1;
    self.processesLeftOut = groups->processesLeftOut;
  } else {
    self.helperUp = false;
    self.helperErrorsTotal += 1;
    self.processesLeftOut = 0;
  }
  self.scrapeDurationSeconds = clock_() - start;
  if (connections_) self.helperConnectionsTotal = connections_();

  lock.lock();
  latest_.groups = std::move(groups);
  latest_.self = std::move(self);
  generation_ += 1;
  taking_ = false;
  done_.notify_all();
  return latest_;
}

}  // namespace pelio
