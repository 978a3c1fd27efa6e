// A timer over one thread that waits for the deadline of its one piece of work.
#include "PelioHelper/Timer.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace pelio {
namespace {

class ThreadTimer final : public Timer {
 public:
  ThreadTimer() : thread_([this] { wait(); }) {}
  ~ThreadTimer() override { stop(); }
  ThreadTimer(const ThreadTimer&) = delete;
  ThreadTimer& operator=(const ThreadTimer&) = delete;

  void schedule(std::chrono::milliseconds delay, std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      work_ = std::move(work);
      deadline_ = std::chrono::steady_clock::now() + delay;
    }
    wake_.notify_one();
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      work_.reset();
    }
    wake_.notify_one();
    std::lock_guard joining(joinMutex_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void wait() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!work_) {
        wake_.wait(lock);
      } else if (std::chrono::steady_clock::now() < deadline_) {
        // Also woken early, by schedule() or stop(): the loop looks again.
        wake_.wait_until(lock, deadline_);
      } else {
        std::function<void()> work = std::move(*work_);
        work_.reset();
        lock.unlock();
        work();
        lock.lock();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::function<void()>> work_;
  std::chrono::steady_clock::time_point deadline_;
  bool stopping_ = false;
  std::mutex joinMutex_;  // two threads stopping at once join once
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Timer> makeThreadTimer() { return std::make_unique<ThreadTimer>(); }

}  // namespace pelio
