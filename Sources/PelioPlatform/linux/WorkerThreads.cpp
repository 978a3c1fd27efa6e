// The kept threads of the endpoint's connections: a job each, then a wait for the next.
#include "WorkerThreads.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace pelio::platform {

WorkerThreads::WorkerThreads(std::size_t maxIdle, std::chrono::steady_clock::duration idleLifetime)
    : maxIdle_(maxIdle), idleLifetime_(std::max(idleLifetime, std::chrono::steady_clock::duration::zero())) {}

WorkerThreads::~WorkerThreads() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  // A job handed over before the stop is still run: nothing given to run() is dropped.
  for (auto& thread : threads) thread.join();
}

bool WorkerThreads::run(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  joinEnded(lock);
  if (idle_ > 0) {
    --idle_;
    jobs_.push_back(std::move(job));
    // Woken after the lock is let go, so the waiting thread does not wake only to wait for it.
    lock.unlock();
    wake_.notify_one();
    return true;
  }
  try {
    threads_.emplace_back([this, first = std::move(job)]() mutable { work(std::move(first)); });
  } catch (const std::system_error&) {
    return false;
  }
  ++started_;
  return true;
}

std::size_t WorkerThreads::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size() - ended_.size();
}

std::size_t WorkerThreads::idle() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

std::size_t WorkerThreads::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void WorkerThreads::work(std::function<void()> job) {
  for (;;) {
    job();
    // Whatever the job holds goes before the thread waits, not when the next job replaces it.
    job = nullptr;
    std::unique_lock lock(mutex_);
    if (!stopping_ && idle_ < maxIdle_ && idleLifetime_ != std::chrono::steady_clock::duration::zero()) {
      ++idle_;
      // A job handed over is taken even when the stop or the end of the wait comes with it: run()
      // has already counted this thread as taking it.
      wake_.wait_for(lock, idleLifetime_, [this] { return !jobs_.empty() || stopping_; });
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
        continue;
      }
      --idle_;
    }
    // Under the lock: the thread's entry is joined by the next run(), or by the destructor.
    ended_.push_back(std::this_thread::get_id());
    return;
  }
}

void WorkerThreads::joinEnded(std::unique_lock<std::mutex>&) {
  for (std::thread::id id : ended_) {
    auto found = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
    if (found == threads_.end()) continue;
    // The thread has left its loop and holds nothing: the join waits only for its exit.
    found->join();
    threads_.erase(found);
  }
  ended_.clear();
}

}  // namespace pelio::platform
