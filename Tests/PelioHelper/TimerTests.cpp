// The thread timer: one piece of work, run once its delay has passed, replaced or dropped before.
#include "PelioHelper/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelio {
namespace {

using namespace std::chrono_literals;

// Guards against a hang only; no test measures time.
constexpr auto kDeadline = std::chrono::seconds(30);
// Far longer than any test runs: work with this delay must never run.
constexpr std::chrono::milliseconds kNever = std::chrono::hours(1);

TEST(ThreadTimerTest, RunsTheWorkOnceOnItsOwnThread) {
  auto timer = makeThreadTimer();
  std::promise<std::thread::id> ran;
  std::atomic<int> runs{0};
  timer->schedule(0ms, [&] {
    if (++runs == 1) ran.set_value(std::this_thread::get_id());
  });
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
  timer->stop();
  EXPECT_EQ(runs, 1);
}

TEST(ThreadTimerTest, WorkScheduledLaterReplacesWorkNotYetRun) {
  auto timer = makeThreadTimer();
  std::atomic<bool> replacedRan{false};
  std::promise<void> ran;
  timer->schedule(kNever, [&] { replacedRan = true; });
  timer->schedule(0ms, [&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(kDeadline), std::future_status::ready);
  timer->stop();
  EXPECT_FALSE(replacedRan);
}

TEST(ThreadTimerTest, StopDropsTheWaitingWorkAndRefusesMore) {
  auto timer = makeThreadTimer();
  std::atomic<int> runs{0};
  timer->schedule(kNever, [&] { ++runs; });
  timer->stop();
  timer->schedule(0ms, [&] { ++runs; });
  // The thread has been joined: nothing can run any more.
  timer->stop();
  EXPECT_EQ(runs, 0);
}

TEST(ThreadTimerTest, StopWaitsForWorkThatHasStarted) {
  auto timer = makeThreadTimer();
  std::mutex mutex;
  std::vector<std::string> events;
  const auto record = [&](const char* event) {
    std::lock_guard lock(mutex);
    events.emplace_back(event);
  };
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future();
  timer->schedule(0ms, [&] {
    started.set_value();
    released.wait();
    record("work done");
  });
  ASSERT_EQ(started.get_future().wait_for(kDeadline), std::future_status::ready);
  std::thread stopper([&] {
    timer->stop();
    record("stopped");
  });
  release.set_value();
  stopper.join();
  EXPECT_EQ(events, (std::vector<std::string>{"work done", "stopped"}));
}

}  // namespace
}  // namespace pelio
