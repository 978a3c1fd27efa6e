// The serial queue: one worker, submission order, drained on destruction.
#include "PelioHelper/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace pelio {
namespace {

TEST(SerialQueueTest, RunsItemsOneAtATimeInOrderOffTheCallingThread) {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> running{0};
  bool overlapped = false;
  bool currentInside = true;
  {
    SerialQueue queue("pelio.test");
    EXPECT_EQ(queue.label(), "pelio.test");
    EXPECT_FALSE(queue.isCurrent());
    // Submitted from several threads at once; each thread's items keep their order.
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          queue.async([&, value = t * 1000 + i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            std::lock_guard lock(mutex);
            order.push_back(value);
            threads.push_back(std::this_thread::get_id());
            currentInside = currentInside && queue.isCurrent();
            running.fetch_sub(1);
          });
        }
      });
    }
    for (auto& submitter : submitters) submitter.join();
  }  // the destructor runs what is queued

  ASSERT_EQ(order.size(), 200u);
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(currentInside);
  for (const auto& thread : threads) {
    EXPECT_EQ(thread, threads.front());
    EXPECT_NE(thread, std::this_thread::get_id());
  }
  std::vector<int> last(4, -1);
  for (const int value : order) {
    EXPECT_GT(value % 1000, last[value / 1000]) << "out of order within submitter " << value / 1000;
    last[value / 1000] = value % 1000;
  }
}

TEST(SerialQueueTest, DestructionRunsPendingItemsFirst) {
  std::promise<void> release;
  auto released = release.get_future().share();
  int ran = 0;
  {
    SerialQueue queue("pelio.test");
    queue.async([released] { released.wait(); });
    for (int i = 0; i < 5; ++i) queue.async([&ran] { ++ran; });
    release.set_value();
  }
  EXPECT_EQ(ran, 5);
}

}  // namespace
}  // namespace pelio
