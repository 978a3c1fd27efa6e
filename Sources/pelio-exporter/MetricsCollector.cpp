// Shares snapshots between concurrent scrapes; one thread of its own takes them.
#include "pelio-exporter/MetricsCollector.h"

namespace pelio {

MetricsCollector::MetricsCollector(TakeSnapshot take, ProcessGroups groups, UnitCache units, Clock clock,
                                   ExporterFigures self, ConnectionCount connections, AfterSnapshot after)
    : take_(std::move(take)),
      clock_(std::move(clock)),
      connections_(std::move(connections)),
      after_(std::move(after)),
      groups_(std::move(groups)),
      units_(std::move(units)) {
  latest_.self = std::move(self);
  latest_.self.grouping = groups_.grouping();
  worker_ = std::thread([this] { work(); });
}

MetricsCollector::~MetricsCollector() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

std::size_t MetricsCollector::waitingScrapes() {
  std::lock_guard lock(mutex_);
  return waiting_;
}

MetricsPage MetricsCollector::collect() {
  std::unique_lock lock(mutex_);
  // The snapshot in flight, or else the next one, which this scrape asks for.
  const std::uint64_t waitingFor = generation_ + 1;
  if (!taking_ && !requested_) {
    requested_ = true;
    wake_.notify_all();
  } else {
    ++waiting_;
  }
  done_.wait(lock, [&] { return generation_ >= waitingFor; });
  return latest_;
}

void MetricsCollector::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return requested_ || stopping_; });
    if (stopping_) return;
    requested_ = false;
    taking_ = true;
    ExporterFigures self = latest_.self;
    lock.unlock();

    // Each snapshot on a thread of its own that ends with it: the document reader keeps its
    // buffers per thread (several times the document's size), which an exporter scraped every
    // few seconds should not hold between scrapes.
    MetricsPage page;
    std::thread([&] { page = takeOne(std::move(self)); }).join();

    lock.lock();
    latest_ = std::move(page);
    generation_ += 1;
    taking_ = false;
    waiting_ = 0;
    done_.notify_all();
  }
}

MetricsPage MetricsCollector::takeOne(ExporterFigures self) {
  const double start = clock_();
  std::shared_ptr<const GroupTable> groups;
  {
    Result<std::vector<ProcessRow>> rows = take_();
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
  }
  self.scrapeDurationSeconds = clock_() - start;
  if (connections_) self.helperConnectionsTotal = connections_();
  // The rows and the document are gone by now: what they took can go back to the system.
  if (after_) after_();
  return MetricsPage{std::move(groups), std::move(self)};
}

}  // namespace pelio
