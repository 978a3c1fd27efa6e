// The kept threads connections are served on: reuse, the bound on waiting threads, their end.
#include "PelioPlatform/linux/WorkerThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

namespace pelio::platform {
namespace {

using namespace std::chrono_literals;

// Waits (as a guard against hanging only) until check holds.
bool eventually(const std::function<bool()>& check) {
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (check()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return check();
}

TEST(WorkerThreadsTest, JobsOneAfterAnotherRunOnTheSameKeptThread) {
  WorkerThreads workers(4, 1h);
  std::mutex mutex;
  std::set<std::thread::id> ran;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(workers.run([&] {
      std::lock_guard lock(mutex);
      ran.insert(std::this_thread::get_id());
    }));
    ASSERT_TRUE(eventually([&] { return workers.idle() == 1; }));
  }
  EXPECT_EQ(workers.started(), 1u);
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran.count(std::this_thread::get_id()), 0u) << "never on the caller's thread";
  EXPECT_EQ(workers.threads(), 1u);
}

TEST(WorkerThreadsTest, JobsAtOnceEachHaveAThreadAndAtMostTheBoundStaysWaiting) {
  WorkerThreads workers(2, 1h);
  std::latch running(5);
  std::latch release(1);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(workers.run([&] {
      running.count_down();
      release.wait();
    }));
  }
  running.wait();
  EXPECT_EQ(workers.started(), 5u);
  EXPECT_EQ(workers.threads(), 5u);
  release.count_down();
  ASSERT_TRUE(eventually([&] { return workers.threads() == 2; }));
  EXPECT_EQ(workers.idle(), 2u);
  // The three that ended are joined by the next run, which goes to a waiting thread.
  std::atomic<int> ranAfter{0};
  ASSERT_TRUE(workers.run([&] { ++ranAfter; }));
  ASSERT_TRUE(eventually([&] { return ranAfter == 1 && workers.idle() == 2; }));
  EXPECT_EQ(workers.started(), 5u);
}

TEST(WorkerThreadsTest, AThreadThatWaitsPastItsLifetimeOrHasNoneEnds) {
  for (auto lifetime : {std::chrono::steady_clock::duration::zero(), std::chrono::steady_clock::duration(1ms)}) {
    WorkerThreads workers(4, lifetime);
    std::atomic<int> ran{0};
    ASSERT_TRUE(workers.run([&] { ++ran; }));
    ASSERT_TRUE(eventually([&] { return ran == 1 && workers.threads() == 0; }));
    EXPECT_EQ(workers.idle(), 0u);
    // A new job after that gets a new thread.
    ASSERT_TRUE(workers.run([&] { ++ran; }));
    ASSERT_TRUE(eventually([&] { return ran == 2; }));
    EXPECT_EQ(workers.started(), 2u);
  }
}

TEST(WorkerThreadsTest, TheEndWaitsForEveryJobHandedOverAndRunsNoMore) {
  std::atomic<int> done{0};
  {
    WorkerThreads workers(4, 1h);
    for (int round = 0; round < 50; ++round) {
      ASSERT_TRUE(workers.run([&] {
        std::this_thread::sleep_for(100us);
        ++done;
      }));
    }
  }
  EXPECT_EQ(done, 50) << "a job handed to a waiting thread just before the end is still run";
}

TEST(WorkerThreadsTest, WhatAJobHoldsGoesWhenItHasRunNotWhenTheNextComes) {
  WorkerThreads workers(4, 1h);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  ASSERT_TRUE(workers.run([held = std::move(held)] {}));
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

}  // namespace
}  // namespace pelio::platform
