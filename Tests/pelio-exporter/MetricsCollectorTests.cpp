// Scrapes that arrive together share one snapshot; a failed snapshot is counted and said.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pelio-exporter/MetricsCollector.h"

namespace pelio {
namespace {

// A snapshot source that holds each snapshot until the test lets it go.
class GatedSnapshots {
 public:
  Result<std::vector<ProcessRow>> take() {
    std::unique_lock lock(mutex_);
    ++taken_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= taken_; });
    if (fail_) return Error{5, "helper gone"};
    ProcessRow row;
    row.pid = 10;
    row.name = "web";
    row.cpuTimeSeconds = static_cast<double>(taken_);
    return std::vector<ProcessRow>{row};
  }
  void waitUntilTaken(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return taken_ >= count; });
  }
  void release(bool fail = false) {
    std::lock_guard lock(mutex_);
    ++released_;
    fail_ = fail;
    changed_.notify_all();
  }
  int taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int taken_ = 0;
  int released_ = 0;
  bool fail_ = false;
};

MetricsCollector makeCollector(GatedSnapshots& source) {
  return MetricsCollector([&source] { return source.take(); }, ProcessGroups(Grouping::name, 10, 300),
                          UnitCache([](std::int32_t) -> Result<std::string> { return std::string(); }, 60),
                          [] { return 0.0; }, ExporterFigures{});
}

TEST(MetricsCollector, ScrapesThatComeDuringASnapshotShareIt) {
  GatedSnapshots source;
  MetricsCollector collector = makeCollector(source);
  std::vector<MetricsPage> pages(4);
  std::vector<std::thread> scrapes;
  scrapes.emplace_back([&] { pages[0] = collector.collect(); });
  source.waitUntilTaken(1);
  for (int i = 1; i < 4; ++i) scrapes.emplace_back([&, i] { pages[i] = collector.collect(); });
  // The late scrapes wait on the snapshot in flight rather than taking their own.
  while (collector.waitingScrapes() < 3) std::this_thread::yield();
  source.release();
  for (std::thread& scrape : scrapes) scrape.join();
  EXPECT_EQ(source.taken(), 1);
  for (const MetricsPage& page : pages) {
    ASSERT_NE(page.groups, nullptr);
    EXPECT_EQ(page.groups, pages[0].groups) << "one table, shared";
    EXPECT_EQ(page.self.snapshotsTotal, 1u);
  }
}

TEST(MetricsCollector, AScrapeAfterASnapshotTakesANewOne) {
  GatedSnapshots source;
  MetricsCollector collector = makeCollector(source);
  source.release();
  collector.collect();
  source.release();
  MetricsPage second = collector.collect();
  EXPECT_EQ(source.taken(), 2);
  EXPECT_EQ(second.self.snapshotsTotal, 2u);
  EXPECT_DOUBLE_EQ(second.groups->groups[0].cpuSecondsTotal, 2);
}

TEST(MetricsCollector, AFailedSnapshotIsCountedAndGivesNoGroups) {
  GatedSnapshots source;
  MetricsCollector collector = makeCollector(source);
  source.release(true);
  MetricsPage failed = collector.collect();
  EXPECT_FALSE(failed.self.helperUp);
  EXPECT_EQ(failed.self.helperErrorsTotal, 1u);
  EXPECT_EQ(failed.groups, nullptr);
  source.release(false);
  MetricsPage recovered = collector.collect();
  EXPECT_TRUE(recovered.self.helperUp);
  EXPECT_EQ(recovered.self.helperErrorsTotal, 1u);
  ASSERT_NE(recovered.groups, nullptr);
}

}  // namespace
}  // namespace pelio
